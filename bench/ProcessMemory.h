#pragma once
// The resident memory of a running process, as the kernel counts it.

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
