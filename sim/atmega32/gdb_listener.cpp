/*
 * Carries a debugger's byte stream between a loopback TCP port and the protocol object, inside a
 * loop that polls and then calls in. After a poll the server serves the connection it has before
 * it looks at the listener. A connection reads a chunk into the protocol, whose replies gather in
 * one output string, and sends as much of it as the socket takes; what is left makes it ask for
 * POLLOUT next time. When a connection is over it lets the target go and closes the socket, and
 * the false it returns tells the server to drop it.
 */
#include "sim/atmega32/gdb_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace sim::gdb {

namespace {

// Input is read only while less than this waits to be sent: a debugger
// that sends and never reads is not answered into memory without end.
constexpr std::size_t kOutputHigh = 64 * 1024;
// Bytes read at a time; a read's replies stay within a few hundred KB.
constexpr std::size_t kReadChunk = 1024;

} // namespace

// Listener

Listener::Listener(common::UniqueFd fd) : fd_(std::move(fd)) {}

Listener Listener::Open(std::uint16_t port, std::string* error)
{
    const std::string where = "127.0.0.1:" + std::to_string(port);
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Ok()) {
        if (error != nullptr)
            *error = "cannot open a socket for " + where + ": " + std::strerror(errno);
        return Listener();
    }
    // Without this a restart could find the port in use while old connections on it sit in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr) {
            *error = errno == EADDRINUSE ? where + " is in use"
                                         : "cannot listen on " + where + ": " + std::strerror(errno);
        }
        return Listener();
    }
    if (::listen(fd.Get(), 4) != 0) {
        if (error != nullptr)
            *error = "cannot listen on " + where + ": " + std::strerror(errno);
        return Listener();
    }
    return Listener(std::move(fd));
}

// Asks the kernel instead of keeping a number, so a port the system picked and a socket handed
// over both give the real one; 0 when there is no socket.
std::uint16_t Listener::Port() const
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (!fd_.Ok() || ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

common::UniqueFd Listener::Accept() const
{
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's flags, so both are asked for
        // here.
        const int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return common::UniqueFd(fd);
        // A connection that went before it was taken: try the next.
        if (errno != EINTR && errno != ECONNABORTED)
            return common::UniqueFd();
    }
}

common::UniqueFd Listener::TakeWaiting(bool attached) const
{
    common::UniqueFd taken;
    // Goes on until none waits: a refused connection left in the queue would wake every later
    // poll.
    for (;;) {
        common::UniqueFd incoming = Accept();
        if (!incoming.Ok())
            return taken;
        if (!attached && !taken.Ok())
            taken = std::move(incoming);
        // Else closed here.
    }
}

// Connection

Connection::Connection(common::UniqueFd socket, Target& target)
    : socket_(std::move(socket)), target_(target), protocol_(target)
{
    // Packets are small and answered one by one.
    const int on = 1;
    ::setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Building protocol_ may already queue a stop reply. Nothing is sent here; Events asks for POLLOUT
// while output waits, so it goes after the next poll.
Connection::Connection(common::UniqueFd socket, Target& target, const SessionState& state)
    : socket_(std::move(socket)), target_(target), protocol_(target, state)
{
    const int on = 1;
    ::setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A socket handed over may block; this end never waits on it.
    const int flags = ::fcntl(socket_.Get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(socket_.Get(), F_SETFL, flags | O_NONBLOCK);
}

short Connection::Events() const
{
    short events = 0;
    if (protocol_.Output().size() < kOutputHigh && !protocol_.Finished())
        events |= POLLIN;
    if (!protocol_.Output().empty())
        events |= POLLOUT;
    return events;
}

bool Connection::Service(short revents)
{
    if (ended_)
        return false;
    if ((revents & POLLNVAL) != 0) {
        End();
        return false;
    }
    // A hang-up or error also goes through recv: bytes may still wait ahead of it, and recv then
    // gives the 0 or the error that ends the connection.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && protocol_.Output().size() < kOutputHigh &&
        !protocol_.Finished()) {
        std::array<std::uint8_t, kReadChunk> buffer{};
        const ssize_t got = ::recv(socket_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            End();
            return false;
        }
        if (got > 0)
            protocol_.Receive(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    // Tried without waiting for POLLOUT, so replies to what was just read leave in the same round.
    if (!Flush()) {
        End();
        return false;
    }
    // Finished alone is not enough: the OK to a detach must be out before the socket closes.
    if (protocol_.Finished() && protocol_.Output().empty()) {
        End();
        return false;
    }
    return true;
}

bool Connection::ReportStop(const StopEvent& stop)
{
    if (ended_)
        return false;
    protocol_.ReportStop(stop);
    if (Flush())
        return true;
    End();
    return false;
}

bool Connection::Flush()
{
    std::string& output = protocol_.Output();
    while (!output.empty()) {
        const ssize_t sent = ::send(socket_.Get(), output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            output.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // A full socket is no failure. Of 300 bytes, if 200 are taken, 100 stay in the output for
        // the next POLLOUT; any other error ends the connection.
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void Connection::End()
{
    if (ended_)
        return;
    ended_ = true;
    // A debugger that went without detaching leaves the part running, as
    // one that detached would.
    if (!protocol_.Finished())
        target_.Detach();
    socket_.Reset();
}

// Server

Server::Server(Listener listener, Target& target) : listener_(std::move(listener)), target_(target) {}

void Server::PollFds(pollfd (&fds)[2]) const
{
    fds[0] = {listener_.Fd(), POLLIN, 0};
    // poll skips an entry with a negative descriptor, so the array has two entries with or without
    // a debugger.
    fds[1] = {client_ != nullptr ? client_->Fd() : -1, client_ != nullptr ? client_->Events() : short{0}, 0};
}

void Server::Service(const pollfd (&fds)[2])
{
    // The descriptor is compared because the array may have been filled for an earlier connection.
    // Serving this one first frees the place for a debugger that waits in the same round.
    if (client_ != nullptr && fds[1].fd == client_->Fd() && fds[1].revents != 0 && !client_->Service(fds[1].revents))
        client_.reset();
    if ((fds[0].revents & POLLIN) == 0)
        return;
    if (common::UniqueFd incoming = listener_.TakeWaiting(client_ != nullptr); incoming.Ok())
        client_ = std::make_unique<Connection>(std::move(incoming), target_);
}

void Server::ReportStop(const StopEvent& stop)
{
    if (client_ != nullptr && !client_->ReportStop(stop))
        client_.reset();
}

} // namespace sim::gdb
