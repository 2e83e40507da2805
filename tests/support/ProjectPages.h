#pragma once
// The pages the suite holds to the programs, the README and every page of docs/, and the rows of
// their tables: a test reads a table wherever it lives, so that moving it between pages changes
// no test.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef VANTOREL_SOURCE_DIR
 #error "VANTOREL_SOURCE_DIR names the repository the pages are read from"
#endif

namespace ProjectPages
{
    /** The README first, then docs/ in name order. */
    inline std::vector<std::filesystem::path> all()
    {
        const std::filesystem::path repository { VANTOREL_SOURCE_DIR };
        std::vector<std::filesystem::path> pages;
        for (const auto& entry : std::filesystem::directory_iterator (repository / "docs"))
            if (entry.path().extension() == ".md")
                pages.push_back (entry.path());
        std::sort (pages.begin(), pages.end());
        pages.insert (pages.begin(), repository / "README.md");
        return pages;
    }

    /** The body rows, line by line, of every table of the pages whose header row begins with
        header (such as "| `cmd` |"). */
    inline std::vector<std::string> tableRows (const std::string& header)
    {
        std::vector<std::string> rows;
        for (const auto& page : all())
        {
            std::ifstream in (page);
            bool inTable = false;
            for (std::string line; std::getline (in, line);)
            {
                if (line.rfind (header, 0) == 0)
                    inTable = true;
                else if (line.rfind ("|", 0) != 0)
                    inTable = false;
                else if (inTable && line.rfind ("|---", 0) != 0)
                    rows.push_back (line);
            }
        }
        return rows;
    }
}
