#pragma once
// Small shared helpers: integer parsing and JSON string quoting. Any thread but the audio
// thread (they allocate).

#include <juce_core/juce_core.h>

#include <ostream>
#include <string>
#include <string_view>

namespace vantorel
{

/** Empty text gives the default; otherwise the text's leading integer (no digits gives 0). */
int stringToInt (const juce::String& text, int defaultValue);

/** JSON string form: quotes, backslashes and control characters escaped, other bytes as they are. */
void quote (std::ostream& out, std::string_view text);
std::string quote (std::string_view text);

} // namespace vantorel
