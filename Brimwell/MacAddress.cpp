// The primary MAC address: the Ethernet-type interface carrying the IPv4 default route, else the
// first non-loopback Ethernet-type interface. Interfaces are listed and queried through the
// kernel (netlink and ioctl), never through sysfs, whose view belongs to the network namespace
// that mounted it rather than to this process. Stateless; any thread.

#include "Brimwell.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr unsigned routeUp = 0x0001; // RTF_UP

// One default route as read from the kernel table. An interface with several default routes
// appears once for each of them.
struct DefaultRoute
{
    std::string interfaceName;
    long metric;
};

// Default routes (destination and mask 0.0.0.0, up) from this namespace's routing table, best
// metric first; the table's own order breaks ties.
std::vector<DefaultRoute> readDefaultRoutes()
{
    // When the table cannot be opened the reads below fail at once and the result is empty, which
    // sends the caller on to its plain interface list.
    std::vector<DefaultRoute> routes;
    std::ifstream table ("/proc/net/route");
    std::string line;
    std::getline (table, line); // header

    while (std::getline (table, line))
    {
        std::istringstream fields (line);
        std::string name, destination, gateway, mask;
        unsigned flags = 0;
        long refCount = 0, use = 0, metric = 0;
        // Only the flags column is hexadecimal, so the stream goes back to decimal before the
        // metric: flags text 0003 gives 3, metric text 100 gives 100. Gateway, refCount and use
        // are read just to reach the columns behind them.
        fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refCount >> use >> metric >> mask;

        // A short or malformed line leaves the stream failed and is skipped. Destination and mask
        // must both be zero; a zero destination with a non-zero mask is an ordinary network route.
        if (fields && (flags & routeUp) != 0 && std::strtoul (destination.c_str(), nullptr, 16) == 0
            && std::strtoul (mask.c_str(), nullptr, 16) == 0)
            routes.push_back ({ name, metric });
    }

    // Metrics 100, 50, 100 come out as 50, then the two 100s in table order; a plain sort could
    // swap those two.
    std::stable_sort (routes.begin(), routes.end(),
                      [] (const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
    return routes;
}

// The bytes count only when error is 0 and ethernet is true. A loopback or non-Ethernet interface
// is a successful query with ethernet false, not an error.
struct HardwareAddress
{
    int error = 0; // errno of the failed query, 0 when it worked
    bool ethernet = false;
    unsigned char bytes[6] {};
};

HardwareAddress queryHardwareAddress (int socketFd, const std::string& name)
{
    HardwareAddress result;
    // IFNAMSIZ includes the terminating zero, so this check also bounds the copy of size() + 1
    // bytes below.
    if (name.size() >= IFNAMSIZ)
    {
        result.error = ENAMETOOLONG;
        return result;
    }

    ifreq request {};
    std::memcpy (request.ifr_name, name.c_str(), name.size() + 1);

    if (ioctl (socketFd, SIOCGIFFLAGS, &request) != 0)
    {
        result.error = errno;
        return result;
    }
    // Taken out now because flags and hardware address share one union in ifreq; the next ioctl
    // overwrites the flags.
    const bool loopback = (request.ifr_flags & IFF_LOOPBACK) != 0;

    if (ioctl (socketFd, SIOCGIFHWADDR, &request) != 0)
    {
        result.error = errno;
        return result;
    }

    result.ethernet = ! loopback && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
    std::memcpy (result.bytes, request.ifr_hwaddr.sa_data, sizeof result.bytes);
    return result;
}

int openQuerySocket()
{
    // Any socket serves the interface ioctls; IPv4 may be missing from the kernel.
    for (int family : { AF_INET, AF_UNIX })
    {
        const int fd = socket (family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// Returns the names in kernel order. An empty result is a failure only when error is non-zero.
std::vector<std::string> listInterfaces (int& error)
{
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr)
    {
        error = errno;
        return names;
    }

    for (const struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name != nullptr; ++entry)
        names.emplace_back (entry->if_name);

    // Frees the name strings too, so the loop above had to copy them first.
    if_freenameindex (list);
    error = 0;
    return names;
}

// The value is the digit that opens the error text.
enum class Failure : char { listing = '1', noInterface = '2' };

void writeFailure (char* out, Failure kind, unsigned code)
{
    std::snprintf (out, BRIMWELL_MAC_ADDRESS_SIZE, "%c error 0x%08x", char (kind), code);
}
} // namespace

extern "C" int get_primary_mac_address (char* out)
{
    if (out == nullptr)
        return 0;

    const int fd = openQuerySocket();
    if (fd < 0)
    {
        // Saved before printf, which may change errno.
        const int error = errno;
        std::printf ("socket returned 0x%08x\n", unsigned (error));
        writeFailure (out, Failure::listing, unsigned (error));
        return 0;
    }

    int listError = 0;
    const std::vector<std::string> interfaces = listInterfaces (listError);
    if (listError != 0)
    {
        std::printf ("if_nameindex returned 0x%08x\n", unsigned (listError));
        writeFailure (out, Failure::listing, unsigned (listError));
        close (fd);
        return 0;
    }

    std::optional<HardwareAddress> chosen;
    // The first failed query of a route's interface, reported only if no interface is found in the
    // end.
    int routeInterfaceError = 0;

    // Best metric first. A route over a loopback or non-Ethernet interface is passed over and the
    // next one is tried.
    for (const DefaultRoute& route : readDefaultRoutes())
    {
        const HardwareAddress address = queryHardwareAddress (fd, route.interfaceName);
        if (address.error != 0 && routeInterfaceError == 0)
        {
            std::printf ("SIOCGIFHWADDR returned 0x%08x\n", unsigned (address.error));
            routeInterfaceError = address.error;
        }
        if (address.error == 0 && address.ethernet)
        {
            chosen = address;
            break;
        }
    }

    // Runs only when no route gave an address. Failed queries are skipped without being recorded,
    // so an interface that vanished since the listing does no harm.
    for (size_t i = 0; ! chosen && i < interfaces.size(); ++i)
    {
        const HardwareAddress address = queryHardwareAddress (fd, interfaces[i]);
        if (address.error == 0 && address.ethernet)
            chosen = address;
    }

    close (fd);

    if (! chosen)
    {
        // If the route's interface failed with errno 19, the text is "2 error 0x00000013"; without
        // such an error the code is 5.
        writeFailure (out, Failure::noInterface, routeInterfaceError != 0 ? unsigned (routeInterfaceError) : 5u);
        return 0;
    }

    const unsigned char* b = chosen->bytes;
    std::snprintf (out, BRIMWELL_MAC_ADDRESS_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return 1;
}
