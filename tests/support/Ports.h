#pragma once
// Ports for tests that bind real sockets on loopback.

/** A TCP port on loopback that nothing listens on right now. */
int freeTcpPort();
