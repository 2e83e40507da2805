#pragma once
// A fresh CURVE key pair in ZeroMQ's Z85 text, for tests of authenticated sockets.

#include <zmq.h>

#include <string>

struct CurveKeyPair
{
    CurveKeyPair()
    {
        char p[41], s[41];
        zmq_curve_keypair (p, s);
        publicKey = p;
        secretKey = s;
    }
    std::string publicKey, secretKey;
};
