/*
 * Opens a UDP socket bound to the broadcast group address on one port and joins that group. Next
 * then returns one datagram per call with its sender's port. Setup failures are reported as test
 * expectation failures rather than exceptions, so the object still exists even when its socket
 * never receives anything.
 */
#include "support/multicast_receiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kor::test {

constexpr const char* kGroup = "231.10.5.84";

// SO_REUSEADDR lets several receivers bind the same group and port, and the 8 MiB receive buffer
// (8 << 20) holds bursts that arrive while the test is not reading. The membership leaves the
// interface at zero, so the kernel chooses it.
MulticastReceiver::MulticastReceiver(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int buffer = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, kGroup, &local.sin_addr);
    ip_mreq join{};
    inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << "run inside scripts/netns-run";
}

MulticastReceiver::~MulticastReceiver() { close(fd_); }

std::optional<MulticastReceiver::Datagram> MulticastReceiver::Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // Zero from poll means the wait ran out, and a negative value an error; both give nothing.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // 70000 bytes exceeds the largest UDP payload, so no datagram is cut short.
    char buffer[70000];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
}

}  // namespace kor::test
