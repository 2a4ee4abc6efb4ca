// The debugger's way in: a TCP port on 127.0.0.1 only (never another
// address: a board on a laptop must not be open to the network it is on),
// one debugger at a time, every socket non-blocking so that the loop that
// runs the part serves it between slices.
//
// The loop polls the descriptors PollFds gives, passes what poll returned
// to Service, and tells the server when the part stops by itself (a
// breakpoint, a halt) with ReportStop.
#pragma once

#include "common/unique_fd.h"
#include "sim/atmega32/gdb_remote.h"

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sim::gdb {

class Listener {
public:
    // Listens on 127.0.0.1:`port` (0: a port the system picks). When it
    // cannot, the listener is not Ok and `error` says why, in words for
    // the person who asked for the port.
    static Listener Open(std::uint16_t port, std::string* error);
    // Takes over a listening socket (one handed down by another process).
    explicit Listener(common::UniqueFd fd);
    Listener() = default;

    bool Ok() const { return fd_.Ok(); }
    int Fd() const { return fd_.Get(); }
    // The port it listens on.
    std::uint16_t Port() const;
    // The next connection waiting, non-blocking; none (not Ok) when none waits.
    common::UniqueFd Accept() const;
    // Takes every connection waiting: one debugger at a time, so the first
    // is returned only when none is `attached`; the others are let in and
    // closed at once.
    common::UniqueFd TakeWaiting(bool attached) const;

private:
    common::UniqueFd fd_;
};

// One debugger's connection: the protocol over a non-blocking socket.
class Connection {
public:
    // A debugger that connects: the part stops.
    Connection(common::UniqueFd socket, Target& target);
    // A session another process had on this socket, going on (Protocol).
    Connection(common::UniqueFd socket, Target& target, const SessionState& state);

    int Fd() const { return socket_.Get(); }
    // What to poll the socket for.
    short Events() const;
    // After poll: reads what is waiting, answers it and sends what the
    // socket takes. False once the connection is over (the debugger went,
    // detached or misbehaved); the target has been let go then.
    bool Service(short revents);
    // The part stopped by itself while the debugger waited for it. False
    // when the connection ended on sending it.
    bool ReportStop(const StopEvent& stop);
    // The part runs for the debugger: the loop runs it and watches for its stops.
    bool Running() const { return protocol_.Running(); }
    // What the session would need to go on elsewhere.
    SessionState State() const { return protocol_.State(); }

private:
    bool Flush();
    void End();

    common::UniqueFd socket_;
    Target& target_;
    Protocol protocol_;
    bool ended_ = false;
};

// A listener and at most one connection: a second debugger while one is
// attached is let in and shut out at once.
class Server {
public:
    Server(Listener listener, Target& target);

    // fds[0] the listener, fds[1] the debugger's connection (-1 when none).
    void PollFds(pollfd (&fds)[2]) const;
    // After poll, with the same array.
    void Service(const pollfd (&fds)[2]);

    bool Attached() const { return client_ != nullptr; }
    bool Running() const { return client_ != nullptr && client_->Running(); }
    void ReportStop(const StopEvent& stop);
    std::uint16_t Port() const { return listener_.Port(); }

private:
    Listener listener_;
    Target& target_;
    std::unique_ptr<Connection> client_;
};

} // namespace sim::gdb
