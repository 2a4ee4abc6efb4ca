// The board window's switches and reset button from the command line: a run
// of `talven-board run BOARD ... -- COMMAND` listens on a Unix socket while
// COMMAND runs, and `talven-board reset-button|power|adapter|speed BOARD ...`
// reaches every run that holds BOARD.
//
// The socket is in the abstract namespace (nothing on disk to leave behind),
// named "talven-board/DEV:INO/PID": the device and inode of the board's lock
// file (beside the link's target when BOARD is a link; the board file itself
// gets a new inode with every save, its lock file stays) and the runner's
// pid. Any name of the board (a link, ./, another path to the same folder)
// leads to the same lock file, so to the same runs; several runs sharing the
// board each listen under their own pid and are found in /proc/net/unix.
//
// Abstract sockets have no file permissions: each side checks the other's
// credentials (SO_PEERCRED). The run answers only a peer of its own user or
// root; the client talks only to a run of its own user or root's.
//
// Protocol: one request line per connection, at most kMaxRequest bytes,
// within kRequestWait ("reset-button", "power off", "power on",
// "adapter out", "adapter in", "speed run|pause|1/10|1/100|1/1000"),
// answered with "ok" or "error REASON", one line each.
#pragma once

#include "common/unique_fd.h"
#include "sim/base/speed.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace sim {

constexpr std::size_t kMaxRequest = 64;
constexpr std::chrono::milliseconds kRequestWait{1000};
// How long the client waits for each run's answer.
constexpr std::chrono::milliseconds kAnswerWait{10000};

// What the run does for each request; called on the control thread.
struct ControlHandlers {
    std::function<void()> pressReset;
    std::function<void(bool on)> setPowered;
    std::function<void(bool in)> plugAdapter;
    std::function<void(Speed)> setSpeed; // empty: "error speed control not available"
};

// A request taken apart.
struct ControlRequest {
    enum class Kind { Reset, Power, Adapter, Speed } kind = Kind::Reset;
    bool on = false; // power on, adapter in
    Speed speed = Speed::Run;
};

// One request line (without its newline). nullopt, with the reason in
// `error`, for anything else.
std::optional<ControlRequest> ParseControlRequest(std::string_view line, std::string* error);

// "talven-board/DEV:INO/" for the board at `path`; nullopt, with the reason
// in `error`, when its lock file is not there (no run has the board open).
std::optional<std::string> ControlNamePrefix(const std::string& path, std::string* error);

// The run's side: listens from construction to Stop() (or destruction) on
// a thread of its own, one connection at a time.
class ControlServer {
public:
    ControlServer(const std::string& board, ControlHandlers handlers);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // False, with the reason in Error(), when it could not listen.
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    // Stops listening and waits for the thread; the name is gone afterwards.
    void Stop();

private:
    void Serve();
    void Answer(int connection);
    std::string Handle(std::string_view line) const;

    ControlHandlers handlers_;
    common::UniqueFd listener_;
    common::UniqueFd stop_; // an eventfd: readable once Stop() was called
    std::string error_;
    std::thread thread_;
};

// The runs that hold the board at `path`: the pids in their socket names.
std::vector<pid_t> FindRuns(const std::string& path);

struct ControlReply {
    pid_t pid = 0;
    // Gone: the run ended since it was listed. Stranger: a socket of that
    // name run by another user (not root), not talked to.
    enum class Reach { Gone, Stranger, Answered } reach = Reach::Gone;
    bool ok = false;  // it answered "ok"
    std::string text; // the reason when not ok
};

// `request` (a line as above, without newline) to every run that holds the
// board at `path`, one after the other; empty when there is none.
std::vector<ControlReply> SendControl(const std::string& path, const std::string& request);

} // namespace sim
