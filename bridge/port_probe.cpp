#include "bridge/port_probe.h"

#include <winsock2.h>

namespace bridge {
namespace {

class WinsockSession {
  public:
    WinsockSession() {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
    }
    ~WinsockSession() {
        if (started_)
            ::WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    bool started() const { return started_; }

  private:
    bool started_ = false;
};

// Whether something on 127.0.0.1 accepts a connection at a port.
enum class ProbeResult { kTaken, kFree, kNoSocket };

ProbeResult ProbePort(int port) {
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET)
        return ProbeResult::kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::closesocket(probe);
    // Any failed connect counts as free, not only a refusal.
    return connected ? ProbeResult::kTaken : ProbeResult::kFree;
}

}  // namespace

int ChooseLoopbackPort(int firstPort, int lastPort) {
    WinsockSession winsock;
    if (!winsock.started())
        return kFallbackPort;
    // With 9090 taken and 9091 free, the loop returns 9091.
    for (int port = firstPort; port <= lastPort; ++port) {
        switch (ProbePort(port)) {
            case ProbeResult::kFree:
                return port;
            case ProbeResult::kNoSocket:
                // A socket that can't be created stops the scan instead of skipping the port.
                return kFallbackPort;
            case ProbeResult::kTaken:
                break;
        }
    }
    return kFallbackPort;
}

}  // namespace bridge
