#include "bridge/port_probe.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <vector>

namespace bridge {
namespace {

class PortProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        for (SOCKET s : listeners_) {
            if (s != INVALID_SOCKET)
                ::closesocket(s);
        }
        ::WSACleanup();
    }

    // Listens on 127.0.0.1 at port (0: any free port); returns the port, or 0.
    int Listen(int port) {
        const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET)
            return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = ::htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(s, 4) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::closesocket(s);
            return 0;
        }
        listeners_.push_back(s);
        return ::ntohs(address.sin_port);
    }

    // Occupies `count` consecutive ports and returns the first.
    int OccupyConsecutive(int count) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int first = Listen(0);
            int taken = 1;
            while (first != 0 && taken < count && Listen(first + taken) != 0)
                ++taken;
            if (taken == count)
                return first;
            for (SOCKET s : listeners_)
                ::closesocket(s);
            listeners_.clear();
        }
        return 0;
    }

    std::vector<SOCKET> listeners_;
};

TEST_F(PortProbeTest, ProbesFrom9090To9199AndFallsBackTo9500) {
    EXPECT_EQ(kFirstProbedPort, 9090);
    EXPECT_EQ(kLastProbedPort, 9199);
    EXPECT_EQ(kFallbackPort, 9500);
}

// The probe's range is given here as five ports that this test holds (the fixed range
// may be in use by other programs on this machine): each case frees some of them.
TEST_F(PortProbeTest, TakesTheFirstPortOfTheRangeWhereNothingListens) {
    struct Case {
        const char* what;
        std::vector<int> freed;  // offsets into the range
        int chosen;              // offset of the port chosen; -1: the fallback
    };
    const Case cases[] = {
        {"only the first is free", {0}, 0},
        {"the first two are taken", {2, 4}, 2},
        {"only the last is free", {4}, 4},
        {"every port is taken", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int first = OccupyConsecutive(5);
        ASSERT_NE(first, 0);
        for (int offset : c.freed) {
            ::closesocket(listeners_[offset]);
            listeners_[offset] = INVALID_SOCKET;
        }
        EXPECT_EQ(ChooseLoopbackPort(first, first + 4), c.chosen < 0 ? 9500 : first + c.chosen);
        for (SOCKET s : listeners_) {
            if (s != INVALID_SOCKET)
                ::closesocket(s);
        }
        listeners_.clear();
    }
}

}  // namespace
}  // namespace bridge
