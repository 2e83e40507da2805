#pragma once
// The configuration of an in-process engine that binds real sockets without meeting another.

#include "Ports.h"
#include "util/Configuration.h"

using namespace vantorel;

/** No synths (nothing to load), both sockets on loopback ports nothing listens on. */
inline Configuration onFreePorts()
{
    Configuration config;
    config.synths.clearQuick();
    config.publisherPort = freeTcpPort();
    config.responderPort = freeTcpPort();
    return config;
}
