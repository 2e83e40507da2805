#pragma once
// The engine's one command dispatch: command name to handler. The facade registers its engine
// commands; the main component registers its device commands into the same table, and those are
// served ahead of the engine's. Filled during construction on the message thread, before the
// responder thread starts; afterwards only read, on the responder thread.

#include "util/JsonValue.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorel
{

class CommandTable
{
public:
    /** Who serves a command: device commands are looked up first. */
    enum class Section { device, engine };

    using Handler = std::function<std::string (const JsonValue& request)>;

    CommandTable() = default;

    void add (Section section, std::string name, Handler handler)
    {
        handlers[index (section)].insert_or_assign (std::move (name), std::move (handler));
    }

    bool contains (Section section, const std::string& name) const
    {
        return handlers[index (section)].count (name) != 0;
    }

    /** Every command the section serves, in no particular order. */
    std::vector<std::string> names (Section section) const
    {
        std::vector<std::string> result;
        for (const auto& entry : handlers[index (section)])
            result.push_back (entry.first);
        return result;
    }

    /** The reply of the section's handler for the name, or nothing when the section has none.
        Throws whatever the handler throws. */
    std::optional<std::string> serve (Section section, const std::string& name, const JsonValue& request) const
    {
        const auto& table = handlers[index (section)];
        const auto found = table.find (name);
        if (found == table.end())
            return std::nullopt;
        return found->second (request);
    }

private:
    static size_t index (Section section) noexcept { return section == Section::device ? 0 : 1; }

    std::unordered_map<std::string, Handler> handlers[2];

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CommandTable)
};

} // namespace vantorel
