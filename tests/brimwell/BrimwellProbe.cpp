// Runs one Brimwell identity function in a process of its own, so tests can put it into network,
// UTS and mount namespaces or starve it of file descriptors. Prints "RESULT ..." lines.
//
//   brimwell_probe mac [--no-descriptors]
//   brimwell_probe name [--hostname NAME] [--hide-etc] [--machine-info TEXT]
//
// --hide-etc and --machine-info mount an empty tmpfs over /etc in a private mount namespace
// (the probe is already loaded by then); --hostname needs a UTS namespace of its own.

#include "Brimwell.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
int fail (const char* what)
{
    std::fprintf (stderr, "%s: %s\n", what, std::strerror (errno));
    return 2;
}

int probeMac (bool noDescriptors)
{
    if (noDescriptors)
    {
        const rlimit none { 0, 0 };
        if (setrlimit (RLIMIT_NOFILE, &none) != 0)
            return fail ("setrlimit");
    }

    char out[64];
    std::memset (out, 0x7f, sizeof out);
    const int result = get_primary_mac_address (out);
    std::printf ("RESULT %d %s\n", result, out);
    std::printf ("UNTOUCHED %s\n", out[BRIMWELL_MAC_ADDRESS_SIZE] == 0x7f ? "yes" : "no");
    return 0;
}

int hideEtc (const char* machineInfo)
{
    if (unshare (CLONE_NEWNS) != 0)
        return fail ("unshare");
    if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail ("mount --make-rprivate /");
    if (mount ("none", "/etc", "tmpfs", 0, "size=1m") != 0)
        return fail ("mount tmpfs /etc");
    if (machineInfo != nullptr)
    {
        std::ofstream file ("/etc/machine-info", std::ios::binary);
        file << machineInfo;
        if (! file)
            return fail ("write /etc/machine-info");
    }
    return 0;
}

int probeName (int argc, char** argv)
{
    bool hide = false;
    const char* machineInfo = nullptr;
    const char* hostname = nullptr;

    for (int i = 2; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--hide-etc")
            hide = true;
        else if (option == "--machine-info" && i + 1 < argc)
            machineInfo = argv[++i];
        else if (option == "--hostname" && i + 1 < argc)
            hostname = argv[++i];
        else
        {
            std::fprintf (stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    if (hide || machineInfo != nullptr)
        if (const int failed = hideEtc (machineInfo))
            return failed;

    if (hostname != nullptr && sethostname (hostname, std::strlen (hostname)) != 0)
        return fail ("sethostname");

    // Room for the cut name plus a fence that must stay untouched.
    char out[BRIMWELL_COMPUTER_NAME_SIZE + 64];
    std::memset (out, 0x7f, sizeof out);
    const char* returned = get_computer_name (out);

    bool fenceIntact = true;
    for (size_t i = BRIMWELL_COMPUTER_NAME_SIZE; i < sizeof out; ++i)
        fenceIntact = fenceIntact && out[i] == 0x7f;

    std::printf ("RESULT %s\n", out);
    std::printf ("RETURNED_OUT %s\n", returned == out ? "yes" : "no");
    std::printf ("FENCE %s\n", fenceIntact ? "intact" : "broken");
    std::printf ("CLASS %s\n", ComputerInfo::computerName().c_str());
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc >= 2 && std::strcmp (argv[1], "mac") == 0)
        return probeMac (argc >= 3 && std::strcmp (argv[2], "--no-descriptors") == 0);
    if (argc >= 2 && std::strcmp (argv[1], "name") == 0)
        return probeName (argc, argv);

    std::fprintf (stderr, "usage: %s mac [--no-descriptors] | name [options]\n", argv[0]);
    return 2;
}
