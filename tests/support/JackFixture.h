#pragma once
// Base of end-to-end test fixtures whose engine plays on the shared JACK dummy server.

#include "JackServer.h"

#include <gtest/gtest.h>

class OnJackServer : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (JackServer::shared().isRunning()) << "jackd with the dummy driver"; }
};
