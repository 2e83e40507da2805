#pragma once
// The resident memory of a running process, as the kernel counts it, and the part of it that
// is the JACK server's: every JACK client maps the server's shared segments (/dev/shm/jack-*,
// about 100 MB on a dummy server), which a process that opens no JACK client does not have.

#include <cstdlib>
#include <fstream>
#include <string>

/** VmRSS of process pid in kB; -1 when it cannot be read (the process is gone). */
inline long residentKilobytes (int pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::strtol (line.c_str() + 6, nullptr, 10);
    return -1;
}

/** A mapping's first line in smaps, "start-end perms offset dev inode path", against a field
    line such as "Rss:    4 kB", whose first word ends with a colon. */
inline bool isMappingLine (const std::string& line)
{
    const auto firstWord = line.substr (0, line.find (' '));
    return firstWord.find ('-') != std::string::npos && firstWord.find (':') == std::string::npos;
}

/** The resident kB of process pid's mappings of the JACK server's shared segments; -1 when
    its mappings cannot be read. */
inline long jackSharedKilobytes (int pid)
{
    std::ifstream maps ("/proc/" + std::to_string (pid) + "/smaps");
    if (! maps)
        return -1;
    std::string line;
    bool inJackSegment = false;
    long total = 0;
    while (std::getline (maps, line))
    {
        if (line.rfind ("Rss:", 0) == 0)
        {
            if (inJackSegment)
                total += std::strtol (line.c_str() + 4, nullptr, 10);
        }
        else if (isMappingLine (line))
        {
            inJackSegment = line.find (" /dev/shm/jack") != std::string::npos;
        }
    }
    return total;
}
