// Choice of the loopback server's port: the first port of a range at which nothing
// on 127.0.0.1 accepts a connection.
#pragma once

namespace bridge {

constexpr int kFirstProbedPort = 9090;
constexpr int kLastProbedPort = 9199;
constexpr int kFallbackPort = 9500;

// Tries to connect to 127.0.0.1 at each port from firstPort to lastPort in order and
// returns the first one that refuses. kFallbackPort when every port accepted or the
// socket layer is unavailable.
int ChooseLoopbackPort(int firstPort = kFirstProbedPort, int lastPort = kLastProbedPort);

}  // namespace bridge
