#pragma once
// Names for the cases of parameterized tests, so that the test output and ctest say which case
// ran ("Kinds/ScheduledEventReader.ReadsTheRecordBitForBit/type_gain_slot_1_value_2_5") instead
// of its index or its bytes. GoogleTest refuses a name twice in one instantiation, so a table
// whose texts repeat says so when the tests are listed.

#include <string>

namespace TestNames
{
    /** The text as a test name: ASCII letters and digits stay, every run of anything else becomes
        one underscore; a leading digit gets an underscore before it, nothing at all is "empty". */
    inline std::string fromText (const std::string& text)
    {
        std::string name;
        for (const char c : text)
        {
            const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (letterOrDigit)
                name += c;
            else if (! name.empty() && name.back() != '_')
                name += '_';
        }
        while (! name.empty() && name.back() == '_')
            name.pop_back();
        if (name.empty())
            return "empty";
        if (name.front() >= '0' && name.front() <= '9')
            name.insert (0, "_");
        return name;
    }

    /** The name generator that names each case after one of its text members. */
    template <auto member>
    struct ByField
    {
        template <typename Info>
        std::string operator() (const Info& info) const { return fromText (info.param.*member); }
    };

    template <auto member>
    inline constexpr ByField<member> byField {};
}
