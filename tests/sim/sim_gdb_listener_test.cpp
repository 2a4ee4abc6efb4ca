// The debugger stub's port: on 127.0.0.1 only, one debugger at a time, a
// port in use reported, and the protocol over a real socket.
#include "sim/atmega32/gdb_listener.h"
#include "sim/fake_gdb_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace sim::gdb {
namespace {

using testing::FakeTarget;
using testing::Frame;
using Clock = std::chrono::steady_clock;

// A blocking connect to `ip`:`port`; not Ok (errno set) when refused.
common::UniqueFd Connect(const char* ip, std::uint16_t port)
{
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return common::UniqueFd();
    ::fcntl(fd.Get(), F_SETFL, O_NONBLOCK);
    return fd;
}

void Send(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What waits on `fd`; `closed` set when the other end has closed it.
std::string Drain(int fd, bool* closed = nullptr)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (closed != nullptr && (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)))
            *closed = true;
        return out;
    }
}

// Serves `server` until `done` says so; false after 10 s (a shared machine).
bool Serve(Server& server, const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        pollfd fds[2];
        server.PollFds(fds);
        ::poll(fds, 2, 10);
        server.Service(fds);
    }
    return true;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        Listener listener = Listener::Open(0, &error);
        ASSERT_TRUE(listener.Ok()) << error;
        port = listener.Port();
        server = std::make_unique<Server>(std::move(listener), target);
    }

    // Sends `bytes` from `client` and serves until `expected` has arrived there.
    std::string Converse(int client, const std::string& bytes, const std::string& expected)
    {
        Send(client, bytes);
        std::string got;
        Serve(*server, [&] {
            got += Drain(client);
            return got.size() >= expected.size();
        });
        EXPECT_EQ(got, expected);
        return got;
    }

    FakeTarget target;
    std::uint16_t port = 0;
    std::unique_ptr<Server> server;
};

TEST(GdbListener, ListensOnLoopbackOnly)
{
    std::string error;
    const Listener listener = Listener::Open(0, &error);
    ASSERT_TRUE(listener.Ok()) << error;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), listener.Port());
    EXPECT_NE(listener.Port(), 0);

    EXPECT_TRUE(Connect("127.0.0.1", listener.Port()).Ok());
    // Another address of this machine that a listener on every address
    // would answer on: refused. (The loopback range stands in for the
    // machine's network addresses, which no test here may connect to.)
    errno = 0;
    EXPECT_FALSE(Connect("127.0.0.2", listener.Port()).Ok());
    EXPECT_EQ(errno, ECONNREFUSED);

    // Non-blocking, so that the core's loop never waits on it.
    EXPECT_NE(::fcntl(listener.Fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(listener.Fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(GdbListener, PortInUseIsReported)
{
    std::string error;
    const Listener first = Listener::Open(0, &error);
    ASSERT_TRUE(first.Ok()) << error;
    const Listener second = Listener::Open(first.Port(), &error);
    EXPECT_FALSE(second.Ok());
    EXPECT_EQ(error, "127.0.0.1:" + std::to_string(first.Port()) + " is in use");

    // A port some other program listens on (without SO_REUSEADDR).
    common::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other.Get(), 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(other.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    error.clear();
    EXPECT_FALSE(Listener::Open(ntohs(address.sin_port), &error).Ok());
    EXPECT_EQ(error, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " is in use");
    // And nothing to accept on a listener that failed.
    EXPECT_FALSE(second.Accept().Ok());
}

TEST_F(ServerTest, OneDebuggerAtATime)
{
    const common::UniqueFd first = Connect("127.0.0.1", port);
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(Serve(*server, [&] { return server->Attached(); }));
    EXPECT_EQ(target.halts, 1);
    Converse(first.Get(), Frame("?"), "+" + Frame("T05"));

    // A second debugger gets in and is shut out at once; the first goes on.
    const common::UniqueFd second = Connect("127.0.0.1", port);
    ASSERT_TRUE(second.Ok());
    bool secondClosed = false;
    std::string toSecond;
    EXPECT_TRUE(Serve(*server, [&] {
        toSecond += Drain(second.Get(), &secondClosed);
        return secondClosed;
    }));
    EXPECT_EQ(toSecond, "");
    EXPECT_EQ(target.halts, 1);
    Converse(first.Get(), Frame("m810000,2"), "+" + Frame("fffe"));

    // The first leaves without a word: the part runs on, and the port takes
    // the next debugger.
    ::shutdown(first.Get(), SHUT_RDWR);
    ASSERT_TRUE(Serve(*server, [&] { return !server->Attached(); }));
    EXPECT_EQ(target.detaches, 1);
    EXPECT_TRUE(target.running);

    const common::UniqueFd third = Connect("127.0.0.1", port);
    ASSERT_TRUE(third.Ok());
    ASSERT_TRUE(Serve(*server, [&] { return server->Attached(); }));
    EXPECT_EQ(target.halts, 2);
    Converse(third.Get(), Frame("qC"), "+" + Frame("QC1"));
}

TEST_F(ServerTest, ContinueInterruptAndDetachOverTheSocket)
{
    const common::UniqueFd client = Connect("127.0.0.1", port);
    ASSERT_TRUE(client.Ok());
    Converse(client.Get(), Frame("QStartNoAckMode"), "+" + Frame("OK"));
    Converse(client.Get(), Frame("Z0,60,2"), Frame("OK"));

    Send(client.Get(), Frame("c"));
    ASSERT_TRUE(Serve(*server, [&] { return server->Running(); }));
    // The loop runs the part and reports its stop.
    server->ReportStop(*target.RunToBreakpoint(1000));
    std::string got;
    ASSERT_TRUE(Serve(*server, [&] { return !(got += Drain(client.Get())).empty(); }));
    EXPECT_EQ(got, Frame("T05"));
    EXPECT_EQ(target.pc, 0x60u);

    Send(client.Get(), Frame("c"));
    ASSERT_TRUE(Serve(*server, [&] { return server->Running(); }));
    Converse(client.Get(), "\x03", Frame("T02"));
    EXPECT_FALSE(server->Running());
    EXPECT_FALSE(target.running);

    // Detach: OK, then the connection ends and the part runs on.
    Converse(client.Get(), Frame("D"), Frame("OK"));
    bool closed = false;
    EXPECT_TRUE(Serve(*server, [&] {
        Drain(client.Get(), &closed);
        return closed && !server->Attached();
    }));
    EXPECT_EQ(target.detaches, 1);
    EXPECT_TRUE(target.running);
    EXPECT_TRUE(target.points.Points().empty());
}

TEST_F(ServerTest, ADebuggerThatDoesNotReadIsAnsweredInFullLater)
{
    const common::UniqueFd client = Connect("127.0.0.1", port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(Serve(*server, [&] { return server->Attached(); }));
    // Many large reads sent at once, nothing read for a while: the server
    // neither blocks nor loses a reply.
    constexpr int kReads = 200;
    std::string burst;
    for (int i = 0; i < kReads; ++i)
        burst += Frame("m0,800");
    Send(client.Get(), burst);
    for (int i = 0; i < 200; ++i) {
        pollfd fds[2];
        server->PollFds(fds);
        ::poll(fds, 2, 1);
        server->Service(fds);
    }
    EXPECT_TRUE(server->Attached());

    std::string flashHex;
    char pair[3];
    for (std::size_t i = 0; i < 0x800; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", target.flash[i]);
        flashHex += pair;
    }
    const std::string reply = "+" + Frame(flashHex);
    std::string expected;
    for (int i = 0; i < kReads; ++i)
        expected += reply;
    std::string got;
    ASSERT_TRUE(Serve(*server, [&] {
        got += Drain(client.Get());
        return got.size() >= expected.size();
    }));
    EXPECT_TRUE(got == expected) << got.size() << " bytes, " << expected.size() << " expected";
}

} // namespace
} // namespace sim::gdb
