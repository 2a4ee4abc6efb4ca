/*
 * Carries one-line commands from a client to the running processes that hold a board, over
 * abstract Unix sockets. The server half binds a name made of the lock file's device and inode
 * plus its own pid; its single thread then accepts a connection, checks the peer, reads a line,
 * runs the matching handler and replies. The client half rebuilds the same prefix, picks the
 * listening names out of /proc/net/unix and asks those pids one by one. Both halves rely on the
 * same prefix and newline framing, so a change to either has to be made on both sides.
 */
#include "sim/runner/board_control.h"

#include "sim/board/board_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr std::string_view kNamePrefix = "talven-board/";

using Clock = std::chrono::steady_clock;

// The socket address of an abstract name (a leading NUL, no terminator).
struct AbstractAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// An abstract name is ended by the length given to bind() and connect(), not by a NUL, so the
// length counts exactly the leading NUL and the name. With Linux's 108-byte sun_path a name of 107
// characters fits and one of 108 gives nullopt.
std::optional<AbstractAddress> Abstract(const std::string& name)
{
    AbstractAddress a;
    a.address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof a.address.sun_path)
        return std::nullopt;
    a.address.sun_path[0] = '\0';
    std::memcpy(a.address.sun_path + 1, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// The kernel fills these in from the time of connect() or listen(), so they do not depend on
// anything the peer sends. Both callers treat nullopt as a refusal.
std::optional<ucred> PeerOf(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return std::nullopt;
    return peer;
}

// The only peers either side talks to: its own user's, or root's.
bool Trusted(const ucred& peer)
{
    return peer.uid == ::geteuid() || peer.uid == 0;
}

// Milliseconds left until `end`, for poll() (0 once it passed).
int LeftMs(Clock::time_point end)
{
    // The cast drops fractions, so 0.4 ms left becomes 0. The lower bound matters because a
    // negative timeout would make poll() wait forever; the upper one keeps the value within an
    // int.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void SendLine(int fd, const std::string& line)
{
    // MSG_NOSIGNAL makes a client that has hung up a failed send instead of a SIGPIPE, whose
    // default action would end the whole run.
    const std::string text = line + "\n";
    // The answer is a few bytes on an empty socket: it never waits.
    [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Accepts space to '~'. Bytes from 0x80 up fail whether char is signed (they are negative) or
// unsigned; an empty text passes.
bool Printable(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

// Splits at the first space only and compares exactly: "power  on" with two spaces has the value "
// on" and is refused. The reasons are worded to follow "error " in the reply.
std::optional<ControlRequest> ParseControlRequest(std::string_view line, std::string* error)
{
    auto fail = [&](const std::string& reason) -> std::optional<ControlRequest> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    if (!Printable(line))
        return fail("not a request");
    const std::size_t space = line.find(' ');
    const std::string_view verb = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Kept apart from an empty value: "reset-button " with a trailing space has a value, if an
    // empty one, and is refused.
    const bool hasValue = space != std::string_view::npos;
    ControlRequest r;
    if (verb == "reset-button") {
        if (hasValue)
            return fail("reset-button takes no value");
        r.kind = ControlRequest::Kind::Reset;
        return r;
    }
    if (verb == "power" || verb == "adapter") {
        const bool power = verb == "power";
        // For "adapter in" power is false, so onWord is "in" and r.on becomes true.
        const std::string_view onWord = power ? "on" : "in", offWord = power ? "off" : "out";
        if (!hasValue || (value != onWord && value != offWord))
            return fail(std::string(verb) + " takes " + std::string(offWord) + " or " + std::string(onWord));
        r.kind = power ? ControlRequest::Kind::Power : ControlRequest::Kind::Adapter;
        r.on = value == onWord;
        return r;
    }
    if (verb == "speed") {
        const std::optional<Speed> speed = hasValue ? ParseSpeed(value) : std::nullopt;
        if (!speed)
            return fail("speed takes run, pause, 1/10, 1/100 or 1/1000");
        r.kind = ControlRequest::Kind::Speed;
        r.speed = *speed;
        return r;
    }
    return fail("unknown request");
}

std::optional<std::string> ControlNamePrefix(const std::string& path, std::string* error)
{
    const std::string lock = BoardLockPath(path);
    struct stat st{};
    // stat() follows a link at the lock path, so the numbers are those of the file it ends at.
    if (::stat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = "no lock file " + lock;
        return std::nullopt;
    }
    // The closing slash matters to the prefix match in RunsUnder(): without it, inode 13 would
    // also match the names of inode 131.
    return std::string(kNamePrefix) + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/";
}

// Each failure leaves its reason in error_, which is what Ok() tests, and returns before a thread
// exists.
ControlServer::ControlServer(const std::string& board, ControlHandlers handlers) : handlers_(std::move(handlers))
{
    std::string why;
    const std::optional<std::string> prefix = ControlNamePrefix(board, &why);
    if (!prefix) {
        error_ = why;
        return;
    }
    const std::optional<AbstractAddress> address = Abstract(*prefix + std::to_string(::getpid()));
    if (!address) {
        error_ = "socket name too long";
        return;
    }
    listener_ = common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    stop_ = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener_.Ok() || !stop_.Ok()
        || ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0
        || ::listen(listener_.Get(), 16) != 0) {
        // Read before Reset(), which may change errno.
        error_ = std::strerror(errno);
        listener_.Reset();
        return;
    }
    // Started last: Serve() uses the descriptors and handlers_ without a lock, so they must be in
    // place by now.
    thread_ = std::thread([this] { Serve(); });
}

ControlServer::~ControlServer() { Stop(); }

// Can be called again: after the join the thread is no longer joinable, so the destructor's call
// goes straight to Reset(). A handler must not call it, since handlers run on thread_ and a thread
// cannot join itself.
void ControlServer::Stop()
{
    if (thread_.joinable()) {
        // Nothing reads the count back, so stop_ stays readable and ends the wait in Answer() as
        // well as the next one in Serve().
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
        thread_.join();
    }
    // Closed only after the join, so the thread never polls a descriptor number that has been
    // closed or reused.
    listener_.Reset();
}

void ControlServer::Serve()
{
    for (;;) {
        pollfd fds[2] = {{stop_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a connection that is waiting at the
        // same moment.
        if (fds[0].revents != 0)
            return;
        // The listener is non-blocking: if the waiting client is gone by now, this fails at once
        // and the loop goes back to watching stop_.
        const common::UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.Ok())
            Answer(connection.Get());
    }
}

// Runs on the server's only thread, so the wait for this client and the handler it triggers hold
// up the next client.
void ControlServer::Answer(int connection)
{
    const std::optional<ucred> peer = PeerOf(connection);
    if (!peer || !Trusted(*peer)) {
        SendLine(connection, "error refused: this run answers only its own user");
        return;
    }
    // One line within the size limit and the time; a stop ends the wait.
    std::string line;
    // Fixed once for the whole line, so a client that sends a byte at a time gains no time by it.
    const Clock::time_point end = Clock::now() + kRequestWait;
    for (;;) {
        // "power on" and a newline arrive as 9 bytes and leave 8; anything after the first newline
        // is dropped.
        if (const std::size_t newline = line.find('\n'); newline != std::string::npos) {
            line.resize(newline);
            break;
        }
        if (line.size() > kMaxRequest) {
            SendLine(connection, "error request longer than " + std::to_string(kMaxRequest) + " bytes");
            return;
        }
        pollfd fds[2] = {{stop_.Get(), POLLIN, 0}, {connection, POLLIN, 0}};
        const int ready = ::poll(fds, 2, LeftMs(end));
        if (ready < 0 && errno == EINTR)
            continue;
        // Checked before the timeout, so a stop closes the connection without a reply.
        if (fds[0].revents != 0)
            return;
        if (ready <= 0) {
            SendLine(connection, "error no request within " + std::to_string(kRequestWait.count()) + " ms");
            return;
        }
        char buffer[128];
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break; // the end of the request: what came is the line
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Needed again after the loop: 100 bytes and their newline read in one go leave by the newline
    // test, before the size test there is reached.
    if (line.size() > kMaxRequest) {
        SendLine(connection, "error request longer than " + std::to_string(kMaxRequest) + " bytes");
        return;
    }
    // Removed after the size test, so a carriage return counts towards the limit.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    SendLine(connection, Handle(line));
}

// The handler returns before "ok" is sent. Handlers are tested first because calling an empty
// std::function throws.
std::string ControlServer::Handle(std::string_view line) const
{
    std::string error;
    const std::optional<ControlRequest> request = ParseControlRequest(line, &error);
    if (!request)
        return "error " + error;
    switch (request->kind) {
    case ControlRequest::Kind::Reset:
        if (!handlers_.pressReset)
            return "error reset not available";
        handlers_.pressReset();
        break;
    case ControlRequest::Kind::Power:
        if (!handlers_.setPowered)
            return "error power not available";
        handlers_.setPowered(request->on);
        break;
    case ControlRequest::Kind::Adapter:
        if (!handlers_.plugAdapter)
            return "error adapter not available";
        handlers_.plugAdapter(request->on);
        break;
    case ControlRequest::Kind::Speed:
        if (!handlers_.setSpeed)
            return "error speed control not available";
        handlers_.setSpeed(request->speed);
        break;
    }
    return "ok";
}

namespace {

// The pids of the runs listening under `prefix` (ControlNamePrefix).
std::vector<pid_t> RunsUnder(const std::string& prefix)
{
    std::vector<pid_t> runs;
    const std::string wanted = "@" + prefix;
    // "Num RefCount Protocol Flags Type St Inode Path"; abstract names start
    // with '@'. Only listening sockets (flag __SO_ACCEPTCON): a connection
    // accepted from one carries its name too.
    std::ifstream table("/proc/net/unix");
    std::string line;
    // Skips the heading row. If the table cannot be opened, both reads fail and the result is
    // empty.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        // Rows of unnamed sockets have no eighth field, so the extraction fails and they are
        // skipped.
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name))
            continue;
        unsigned long flagBits = 0;
        std::from_chars(flags.data(), flags.data() + flags.size(), flagBits, 16);
        if ((flagBits & 0x10000UL) == 0 || !name.starts_with(wanted))
            continue;
        const std::string_view digits = std::string_view(name).substr(wanted.size());
        pid_t pid = 0;
        const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The rest of the name must be a positive number and nothing else: "4242" is taken,
        // "4242x" is not.
        if (ec != std::errc() || at != digits.data() + digits.size() || pid <= 0)
            continue;
        if (std::find(runs.begin(), runs.end(), pid) == runs.end())
            runs.push_back(pid);
    }
    std::sort(runs.begin(), runs.end());
    return runs;
}

// The reply starts as Gone and moves on as stages are passed. A send failure or a timeout after
// the credentials check is therefore Answered with ok false and the reason in text.
ControlReply Ask(const std::string& name, pid_t pid, const std::string& request)
{
    ControlReply reply;
    reply.pid = pid;
    const std::optional<AbstractAddress> address = Abstract(name);
    const common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd.Ok()
        || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        reply.text = "gone";
        return reply;
    }
    const std::optional<ucred> peer = PeerOf(fd.Get());
    if (!peer || !Trusted(*peer)) {
        reply.reach = ControlReply::Reach::Stranger;
        reply.text = peer ? "not talked to: its socket is user " + std::to_string(peer->uid) + "'s"
                          : "not talked to: no credentials";
        return reply;
    }
    reply.reach = ControlReply::Reach::Answered;
    const std::string line = request + "\n";
    if (::send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        reply.text = std::string("cannot send: ") + std::strerror(errno);
        return reply;
    }
    std::string answer;
    const Clock::time_point end = Clock::now() + kAnswerWait;
    // The size is tested between reads of up to 128 bytes, so at most 384 bytes are collected.
    while (answer.find('\n') == std::string::npos && answer.size() <= 256) {
        pollfd p{fd.Get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, LeftMs(end));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            reply.text = "no answer within " + std::to_string(kAnswerWait.count() / 1000) + " s";
            return reply;
        }
        char buffer[128];
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a newline find() gives npos and the whole text stays, so an "ok" cut off before its
    // newline still counts.
    answer = answer.substr(0, answer.find('\n'));
    if (answer == "ok") {
        reply.ok = true;
    } else if (answer.starts_with("error ") && Printable(answer)) {
        // Skips the six characters of "error ", leaving "unknown request" of "error unknown
        // request".
        reply.text = answer.substr(6);
    } else {
        reply.text = answer.empty() ? "no answer" : "unreadable answer";
    }
    return reply;
}

} // namespace

std::vector<pid_t> FindRuns(const std::string& path)
{
    const std::optional<std::string> prefix = ControlNamePrefix(path, nullptr);
    return prefix ? RunsUnder(*prefix) : std::vector<pid_t>();
}

// The runs are asked in ascending pid order and the waits add up: three silent runs take about 30
// s. A missing lock file gives the same empty result as a board without runs.
std::vector<ControlReply> SendControl(const std::string& path, const std::string& request)
{
    std::vector<ControlReply> replies;
    const std::optional<std::string> prefix = ControlNamePrefix(path, nullptr);
    if (!prefix)
        return replies;
    for (const pid_t pid : RunsUnder(*prefix))
        replies.push_back(Ask(*prefix + std::to_string(pid), pid, request));
    return replies;
}

} // namespace sim
