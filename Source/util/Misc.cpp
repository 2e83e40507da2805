/*
 * Reads integers from text and writes text as quoted JSON strings; the quote that returns a string
 * only runs the stream one into a buffer, so both escape alike.
 */
#include "util/Misc.h"

#include <sstream>

namespace vantorel
{

int stringToInt (const juce::String& text, int defaultValue)
{
    if (text.isEmpty())
        return defaultValue;

    return text.getIntValue();
}

void quote (std::ostream& out, std::string_view text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out << '"';
    for (const char c : text)
    {
        switch (c)
        {
            case '"':  out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            case '\b': out << "\\b"; break;
            case '\f': out << "\\f"; break;
            default:
                if (static_cast<unsigned char> (c) < 0x20)
                    out << "\\u00" << hexDigits[(c >> 4) & 0xf] << hexDigits[c & 0xf];
                else
                    out << c;
        }
    }
    out << '"';
}

std::string quote (std::string_view text)
{
    std::ostringstream out;
    quote (out, text);
    return out.str();
}

} // namespace vantorel
