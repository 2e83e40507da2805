#pragma once
// Makes itself the current juce::Logger for its lifetime and keeps every line written,
// from any thread.

#include <juce_core/juce_core.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

struct LogCapture : juce::Logger
{
    LogCapture() { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> guard (mutex);
        lines.add (message);
    }

    juce::StringArray snapshot() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return lines;
    }

    bool hasLine (const juce::String& text) const { return snapshot().contains (text); }

    /** Every line with the time it begins with ("YYYY-MM-DD HH:MM:SS  ") cut off; a line
        without one is kept whole, so that comparing shows it. */
    juce::StringArray texts() const
    {
        static const std::regex stamp ("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  ");
        juce::StringArray cut;
        for (const auto& line : snapshot())
            cut.add (std::regex_search (line.toStdString(), stamp) ? line.substring (21) : line);
        return cut;
    }

    bool contains (const juce::String& text) const
    {
        for (const auto& line : snapshot())
            if (line.contains (text))
                return true;
        return false;
    }

    bool hasLineEndingWith (const juce::String& text) const
    {
        for (const auto& line : snapshot())
            if (line.endsWith (text))
                return true;
        return false;
    }

    int countStartingWith (const juce::String& prefix) const
    {
        int count = 0;
        for (const auto& line : snapshot())
            count += line.startsWith (prefix) ? 1 : 0;
        return count;
    }

    /** Lines that contain the text, with the "YYYY-MM-DD HH:MM:SS  " prefix cut off. */
    std::vector<std::string> linesWith (const std::string& text) const
    {
        std::vector<std::string> found;
        for (const auto& line : snapshot())
        {
            const auto s = line.toStdString();
            if (s.find (text) != std::string::npos)
                found.push_back (s.size() > 21 ? s.substr (21) : s);
        }
        return found;
    }

    mutable std::mutex mutex;
    /** Read it directly only when no other thread can be logging. */
    juce::StringArray lines;
};
