// MAC address and computer name, on this machine and inside namespaces built for each case
// (unshare -n for interfaces and routes, unshare -u plus a private /etc for names).

#include "Brimwell.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <unistd.h>

namespace
{
using brimwell::test::lineValue;
using brimwell::test::readFile;
using brimwell::test::runProcess;

// The path comes from the build. The probe is a separate program so that a case can run it inside
// a namespace or with special options, and its output is read back by key, such as RESULT.
const std::string probe = BRIMWELL_PROBE_PATH;

// Strips trailing newlines and spaces, as files under /proc and /sys end with a newline; leading
// blanks stay.
std::string trimmed (std::string text)
{
    while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The default-route interface by the routing table, if it is Ethernet-type.
std::string defaultRouteEthernetInterface()
{
    std::ifstream table ("/proc/net/route");
    std::string line, name, destination, gateway, flags, refCount, use, metric, mask;
    // Discards the header row of the table.
    std::getline (table, line);
    std::string best;
    long bestMetric = 0;
    while (std::getline (table, line))
    {
        std::istringstream fields (line);
        fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask;
        // A default route has both destination and mask zero, written as eight hexadecimal digits;
        // checking the destination alone would not be enough.
        if (destination != "00000000" || mask != "00000000")
            continue;
        // Leaves out routes over interfaces of another link type, such as tunnels, which have no
        // Ethernet address to compare with.
        if (trimmed (readFile ("/sys/class/net/" + name + "/type")) != "1")
            continue;
        // The lowest metric wins, and on a tie the row listed first stays. With metric 20 followed
        // by 10, the second row replaces the first.
        if (best.empty() || std::stol (metric) < bestMetric)
        {
            best = name;
            bestMetric = std::stol (metric);
        }
    }
    return best;
}

struct MacOutcome
{
    // Neither 0 nor 1, so a probe that printed an empty result is not mistaken for one that
    // reported failure.
    int result = -1;
    std::string text;
};

MacOutcome macInNetworkNamespace (const std::string& setup)
{
    // The argument after the script becomes $0 in sh -c, which hands over the probe's path without
    // quoting it into the script. set -e stops at the first setup command that fails, so the probe
    // does not run in a half-built namespace, and exec makes the probe's exit code the one seen
    // here.
    const auto run = runProcess ({ "unshare", "-n", "sh", "-c", "set -e\n" + setup + "\nexec \"$0\" mac", probe });
    EXPECT_EQ (run.exitCode, 0) << "setup: " << setup << "\n" << run.err;
    std::istringstream value (lineValue (run.out, "RESULT"));
    MacOutcome outcome;
    // Splits a value such as "0 2 error 0x00000005" into the number 0 and the text "2 error
    // 0x00000005". std::ws drops the blank between them, and getline keeps the blanks inside the
    // text.
    value >> outcome.result >> std::ws;
    std::getline (value, outcome.text);
    return outcome;
}

bool isRoot()
{
    return geteuid() == 0;
}
} // namespace

TEST (PrimaryMacAddress, IsTheAddressOfTheDefaultRouteInterface)
{
    // The expected interface is worked out here from the kernel's own tables, so the library's
    // choice is checked against a separate calculation.
    const std::string interface = defaultRouteEthernetInterface();
    if (interface.empty())
        GTEST_SKIP() << "this machine has no Ethernet-type interface carrying the default route";

    char out[BRIMWELL_MAC_ADDRESS_SIZE];
    ASSERT_EQ (get_primary_mac_address (out), 1);
    EXPECT_EQ (out, trimmed (readFile ("/sys/class/net/" + interface + "/address")));
    EXPECT_TRUE (std::regex_match (out, std::regex ("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << out;
}

TEST (PrimaryMacAddress, FollowsRoutesAndInterfaceTypesInANetworkNamespace)
{
    if (! isRoot())
        GTEST_SKIP() << "network namespaces need root";

    // Bridges count as Ethernet-type, need no hardware and accept a fixed address. b1 is created
    // first, so it is the one expected wherever the first such interface is chosen.
    const std::string twoBridges = "ip link add b1 type bridge\n"
                                   "ip link set b1 address 02:00:00:00:00:b1\n"
                                   "ip link add b2 type bridge\n"
                                   "ip link set b2 address 02:00:00:00:00:b2\n";
    // A tun device carries IP packets without an Ethernet header, so it can hold the default route
    // yet offer no MAC address.
    const std::string tunnel = "ip tuntap add dev t0 mode tun\nip link set t0 up\n";

    struct Case
    {
        const char* name;
        std::string setup;
        int result;
        const char* text;
    };
    // In the metric case b1 comes first but has metric 20 against 10 for b2, so b2's address is
    // expected. With the route on t0, the route gives no usable interface and the choice falls
    // back to b1.
    const Case cases[] = {
        { "no interfaces at all", "", 0, "2 error 0x00000005" },
        { "loopback only", "ip link set lo up", 0, "2 error 0x00000005" },
        { "no route: first Ethernet-type interface", twoBridges, 1, "02:00:00:00:00:b1" },
        { "default route decides", twoBridges + "ip link set b2 up\nip route add default dev b2", 1, "02:00:00:00:00:b2" },
        { "best metric decides",
          twoBridges + "ip link set b1 up\nip link set b2 up\nip route add default dev b1 metric 20\n"
                       "ip route add default dev b2 metric 10",
          1, "02:00:00:00:00:b2" },
        { "route through a tunnel falls back to the first Ethernet-type interface",
          twoBridges + tunnel + "ip route add default dev t0", 1, "02:00:00:00:00:b1" },
        { "tunnel only", tunnel + "ip route add default dev t0", 0, "2 error 0x00000005" },
    };

    for (const Case& c : cases)
    {
        // Every case gets a new namespace, so the interfaces and routes of one cannot affect the
        // next.
        const MacOutcome outcome = macInNetworkNamespace (c.setup);
        EXPECT_EQ (outcome.result, c.result) << c.name;
        EXPECT_EQ (outcome.text, c.text) << c.name;
    }
}

TEST (PrimaryMacAddress, ReportsAFailedInterfaceListingAsError1)
{
    // Without file descriptors no socket can be opened: EMFILE is 24.
    const auto run = runProcess ({ probe, "mac", "--no-descriptors" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    // The leading 0 is the function's result and the rest is the text; 0x18 is 24, the errno named
    // above.
    EXPECT_EQ (lineValue (run.out, "RESULT"), "0 1 error 0x00000018");
    EXPECT_EQ (lineValue (run.out, "UNTOUCHED"), "yes");
}

TEST (PrimaryMacAddress, RefusesAMissingBuffer)
{
    EXPECT_EQ (get_primary_mac_address (nullptr), 0);
}

TEST (ComputerName, IsThePrettyHostnameElseTheHostName)
{
    // The shell reads /etc/machine-info the way its format is defined.
    const auto pretty = runProcess ({ "sh", "-c", "[ -r /etc/machine-info ] && . /etc/machine-info; "
                                                  "printf %s \"$PRETTY_HOSTNAME\"" });
    // The expected name follows the order pretty name, kernel host name, then the fixed text "not
    // set", each used when the one before is empty.
    std::string expected = pretty.out;
    if (expected.empty())
        expected = trimmed (readFile ("/proc/sys/kernel/hostname"));
    if (expected.empty())
        expected = "not set";

    char out[BRIMWELL_COMPUTER_NAME_SIZE];
    // The function returns the very buffer it was given, and null when given null.
    EXPECT_EQ (get_computer_name (out), out);
    EXPECT_EQ (std::string (out), expected);
    EXPECT_EQ (get_computer_name (nullptr), nullptr);
}

TEST (ComputerName, ReadsMachineInfoAndHostNameInAUtsNamespace)
{
    if (! isRoot())
        GTEST_SKIP() << "UTS and mount namespaces need root";

    struct Case
    {
        const char* name;
        const char* hostname;
        const char* machineInfo; // nullptr: no /etc/machine-info at all
        const char* expected;
        const char* fromClass;
    };
    // Where "not set" is expected, the CLASS value is expected to be empty, so the placeholder
    // belongs to the RESULT side alone. In the single-quoted case the quote is closed, an escaped
    // apostrophe follows and the quote opens again, which is how a shell writes an apostrophe
    // there.
    const Case cases[] = {
        { "empty host name, no machine-info", "", nullptr, "not set", "" },
        { "host name only", "studio-7", nullptr, "studio-7", "studio-7" },
        { "pretty name in double quotes", "studio-7", "PRETTY_HOSTNAME=\"Ada's \\\"Studio\\\"\"\n",
          "Ada's \"Studio\"", "Ada's \"Studio\"" },
        { "pretty name in single quotes, UTF-8", "", "PRETTY_HOSTNAME='Zo\xc3\xab'\\''s Mac'\n", "Zo\xc3\xab's Mac",
          "Zo\xc3\xab's Mac" },
        { "escaped blank, trailing blanks dropped", "", "PRETTY_HOSTNAME=Plain\\ Name   \n", "Plain Name", "Plain Name" },
        { "comments and other keys around it", "studio-7",
          "# written by hostnamectl\nICON_NAME=computer-laptop\nPRETTY_HOSTNAME=\"Tour Rig\"\nCHASSIS=laptop\n",
          "Tour Rig", "Tour Rig" },
        { "the last assignment wins", "", "PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second", "second" },
        { "empty pretty name falls back", "studio-7", "PRETTY_HOSTNAME=\n", "studio-7", "studio-7" },
        { "other keys only, empty host name", "", "ICON_NAME=computer\n", "not set", "" },
    };

    for (const Case& c : cases)
    {
        std::vector<std::string> argv { "unshare", "-u", probe, "name", "--hostname", c.hostname };
        // A null pointer means that the file is absent, which differs from a file that exists but
        // sets no pretty name, so it takes another option.
        if (c.machineInfo != nullptr)
            argv.insert (argv.end(), { "--machine-info", c.machineInfo });
        else
            argv.push_back ("--hide-etc");

        const auto run = runProcess (argv);
        ASSERT_EQ (run.exitCode, 0) << c.name << "\n" << run.err;
        EXPECT_EQ (lineValue (run.out, "RESULT"), c.expected) << c.name;
        EXPECT_EQ (lineValue (run.out, "CLASS"), c.fromClass) << c.name;
        EXPECT_EQ (lineValue (run.out, "RETURNED_OUT"), "yes") << c.name;
    }
}

TEST (ComputerName, CutsAnOverlongNameAtACharacterBoundary)
{
    if (! isRoot())
        GTEST_SKIP() << "UTS and mount namespaces need root";

    // 300 characters of two bytes each make 600 bytes, far more than the 254 expected back.
    std::string longName;
    for (int i = 0; i < 300; ++i)
        longName += "\xc3\xa9"; // é, two bytes

    const auto run = runProcess ({ "unshare", "-u", probe, "name", "--hostname", "studio-7", "--machine-info",
                                   "PRETTY_HOSTNAME=" + longName + "\n" });
    ASSERT_EQ (run.exitCode, 0) << run.err;

    const std::string written = lineValue (run.out, "RESULT");
    EXPECT_EQ (written.size(), 254u); // 255 bytes would split the 128th é
    // 254 bytes are 127 whole characters, and they must be the start of the name unchanged.
    EXPECT_EQ (written, longName.substr (0, 254));
    EXPECT_EQ (lineValue (run.out, "FENCE"), "intact");
    // The CLASS value still has all 600 bytes, so the cut applies to the copy into the fixed
    // buffer and not to the name itself.
    EXPECT_EQ (lineValue (run.out, "CLASS"), longName);
}
