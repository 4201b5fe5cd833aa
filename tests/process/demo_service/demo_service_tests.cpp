// The demo service as the README starts it: a second one on a port already served says so and
// ends, instead of reporting itself running while the first one answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "harness/child_process.hpp"

namespace mirastel::test {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port nothing listens on at the moment.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

TEST(DemoService, ASecondServiceOnAPortInUseSaysSoAndEnds) {
    const int port = free_port();
    ChildProcess first({MIRASTEL_DEMO_SERVICE, std::to_string(port)});
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
        std::this_thread::sleep_for(25ms);
        listening = accepts_connections(port);
    }
    ASSERT_TRUE(listening) << first.stderr_text();

    ChildProcess second({MIRASTEL_DEMO_SERVICE, std::to_string(port)});
    const auto status = second.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the second service runs beside the first";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(second.stderr_text(), "The demo service could not listen on 127.0.0.1:" + std::to_string(port) +
                                        ": the port is already in use (is another demo service running?). Stop "
                                        "it, or give another port.\n");
    // The first one serves on.
    EXPECT_FALSE(first.wait(0ms).has_value());
    EXPECT_TRUE(accepts_connections(port));
}

}  // namespace
}  // namespace mirastel::test
