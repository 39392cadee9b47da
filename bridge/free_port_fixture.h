// Test support: a loopback port that nothing listens on right now (the system's choice
// for an ephemeral bind), as a base for tests that start servers on ports of their own.
#pragma once

#include <winsock2.h>

inline int FreeLoopbackPort() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(s);
    return ::ntohs(address.sin_port);
}
