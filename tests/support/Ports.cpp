/*
 * Finds an unused loopback port by binding a temporary socket to port 0, which makes the kernel
 * choose one.
 */
#include "Ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int freeTcpPort()
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = 0;
    bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    socklen_t length = sizeof (address);
    // Replaces the 0 with the chosen port, in network byte order.
    getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    close (fd);
    return ntohs (address.sin_port);
}
