// The run's control socket in process: requests reach their handlers, any
// other bytes get an error and leave the server serving, a silent client
// does not hold it up, the board is found by any of its names (also after
// saves, which give the board file a new inode) and only while the server
// listens, and a peer of another user is refused.
#include "sim/board/board_file.h"
#include "sim/runner/board_control.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The handlers' calls, as words.
class Calls {
public:
    sim::ControlHandlers Handlers(bool withSpeed = true)
    {
        sim::ControlHandlers h;
        h.pressReset = [this] { Add("reset"); };
        h.setPowered = [this](bool on) { Add(on ? "power on" : "power off"); };
        h.plugAdapter = [this](bool in) { Add(in ? "adapter in" : "adapter out"); };
        if (withSpeed)
            h.setSpeed = [this](sim::Speed s) { Add("speed " + sim::SpeedName(s)); };
        return h;
    }
    std::vector<std::string> Take()
    {
        const std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    void Add(const std::string& call)
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A raw connection to this process's server for `board`.
class RawClient {
public:
    explicit RawClient(const std::string& board) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const std::string name = sim::ControlNamePrefix(board, nullptr).value_or("") + std::to_string(::getpid());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), a.sun_path + 1);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a),
                               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    void Send(const std::string& bytes, bool thenEnd)
    {
        [[maybe_unused]] const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (thenEnd)
            ::shutdown(fd_, SHUT_WR);
    }
    // Everything until the server closes, within `limit`.
    std::string Answer(std::chrono::milliseconds limit = 10s)
    {
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return answer;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer + "<no end>";
    }

private:
    int fd_;
    bool connected_ = false;
};

class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Made());
        // The lock file, as a run's BoardFile::Open leaves it.
        std::string error;
        ASSERT_TRUE(file_.Open(board_, &error)) << error;
        ASSERT_TRUE(sim::SaveBoardFile(board_, sim::AvrMemories::Factory(), &error)) << error;
    }

    testsupport::ScratchDir scratch_{"talven-control-socket"};
    const std::string board_ = (scratch_ / "b.bin").string();
    sim::BoardFile file_;
    Calls calls_;
};

// Each request line (sent as given, then the write side closed) gets its
// answer and makes its handler's call, or none; the server answers every
// one of them in turn, garbage included.
TEST_F(ControlSocket, EachRequestGetsItsAnswerAndCall)
{
    sim::ControlServer server(board_, calls_.Handlers());
    ASSERT_TRUE(server.Ok()) << server.Error();
    struct Case {
        std::string sent;
        std::string answer;
        std::vector<std::string> calls;
    };
    const std::string tooLong = "error request longer than 64 bytes\n";
    const Case cases[] = {
        {"reset-button\n", "ok\n", {"reset"}},
        {"power off\n", "ok\n", {"power off"}},
        {"power on\r\n", "ok\n", {"power on"}},
        {"adapter out\n", "ok\n", {"adapter out"}},
        {"adapter in\n", "ok\n", {"adapter in"}},
        {"speed 1/1000\n", "ok\n", {"speed 1/1000"}},
        {"speed pause\n", "ok\n", {"speed pause"}},
        {"reset-button", "ok\n", {"reset"}},                // ended by the close
        {"power off\npower on\n", "ok\n", {"power off"}},   // one request a connection
        {"power\n", "error power takes off or on\n", {}},
        {"power  off\n", "error power takes off or on\n", {}},
        {"adapter on\n", "error adapter takes out or in\n", {}},
        {"reset-button now\n", "error reset-button takes no value\n", {}},
        {"speed 1/2\n", "error speed takes run, pause, 1/10, 1/100 or 1/1000\n", {}},
        {"Power off\n", "error unknown request\n", {}},
        {"\n", "error unknown request\n", {}},
        {"", "error unknown request\n", {}},
        {std::string("power\0off\n", 10), "error not a request\n", {}},
        {"\xff\xfe\x01\n", "error not a request\n", {}},
        {std::string(65, 'a') + "\n", tooLong, {}},
        {std::string(200'000, 'x'), tooLong, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sent.substr(0, 40)));
        RawClient client(board_);
        ASSERT_TRUE(client.Connected());
        client.Send(c.sent, true);
        EXPECT_EQ(client.Answer(), c.answer);
        EXPECT_EQ(calls_.Take(), c.calls);
    }
    // Through the client's own path.
    const std::vector<sim::ControlReply> replies = sim::SendControl(board_, "power off");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].reach, sim::ControlReply::Reach::Answered);
    EXPECT_TRUE(replies[0].ok) << replies[0].text;
    EXPECT_EQ(replies[0].pid, ::getpid());
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{"power off"});
}

TEST_F(ControlSocket, WithoutASpeedHandlerSpeedIsAnErrorAndTheRestWorks)
{
    sim::ControlServer server(board_, calls_.Handlers(false));
    ASSERT_TRUE(server.Ok()) << server.Error();
    auto replies = sim::SendControl(board_, "speed 1/10");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].text, "speed control not available");
    replies = sim::SendControl(board_, "reset-button");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok) << replies[0].text;
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{"reset"});
}

// A client that connects and says nothing gets an error after the request
// wait; one behind it is answered then, one that closed at once is passed
// over; and Stop() does not wait for a silent client.
TEST_F(ControlSocket, ASilentClientDoesNotHoldTheServerUp)
{
    sim::ControlServer server(board_, calls_.Handlers());
    ASSERT_TRUE(server.Ok()) << server.Error();
    RawClient silent(board_), gone(board_), next(board_);
    ASSERT_TRUE(silent.Connected() && gone.Connected() && next.Connected());
    gone.Send("", true);
    next.Send("reset-button\n", false);
    EXPECT_EQ(silent.Answer(), "error no request within 1000 ms\n");
    EXPECT_EQ(next.Answer(), "ok\n");
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{"reset"});

    RawClient waiting(board_);
    ASSERT_TRUE(waiting.Connected());
    std::this_thread::sleep_for(50ms); // taken by the server
    server.Stop();
    EXPECT_EQ(waiting.Answer(), "");
    EXPECT_TRUE(sim::FindRuns(board_).empty());
}

// Every name of the board finds the run: a link, a path through a linked
// folder, another spelling; also after saves (each gives the board file a
// new inode). Another board, a missing one and a stopped server find none.
TEST_F(ControlSocket, TheBoardIsFoundByAnyNameWhileTheServerListens)
{
    const fs::path dir = scratch_.Path();
    fs::create_symlink(board_, dir / "link.bin");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir, dir / "folder");
    sim::BoardFile other;
    std::string error;
    ASSERT_TRUE(other.Open((dir / "other.bin").string(), &error)) << error;
    ASSERT_TRUE(sim::SaveBoardFile((dir / "other.bin").string(), sim::AvrMemories::Factory(), &error)) << error;

    sim::ControlServer server(board_, calls_.Handlers());
    ASSERT_TRUE(server.Ok()) << server.Error();
    ASSERT_TRUE(sim::SaveBoardFile(board_, sim::AvrMemories::Factory(), &error)) << error;
    const std::vector<pid_t> self = {::getpid()};
    for (const fs::path& name :
         {fs::path(board_), dir / "link.bin", dir / "folder" / "b.bin", dir / "sub" / ".." / "b.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sim::FindRuns(name.string()), self);
    }
    EXPECT_TRUE(sim::FindRuns((dir / "other.bin").string()).empty());
    EXPECT_TRUE(sim::FindRuns((dir / "missing.bin").string()).empty());
    EXPECT_TRUE(sim::SendControl((dir / "missing.bin").string(), "reset-button").empty());
    EXPECT_TRUE(calls_.Take().empty());
    server.Stop();
    EXPECT_TRUE(sim::FindRuns(board_).empty());
    EXPECT_TRUE(sim::SendControl(board_, "reset-button").empty());
}

// A process of another user (a child of this test turned into nobody) is
// answered with a refusal and its request is not carried out.
TEST_F(ControlSocket, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    sim::ControlServer server(board_, calls_.Handlers());
    ASSERT_TRUE(server.Ok()) << server.Error();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string name = sim::ControlNamePrefix(board_, nullptr).value() + std::to_string(::getpid());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), a.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only: the parent has threads.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0)
            ::_exit(3);
        [[maybe_unused]] ssize_t n = ::send(fd, "power off\n", 10, MSG_NOSIGNAL);
        char buffer[256];
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            [[maybe_unused]] const ssize_t w = ::write(pipeFds[1], buffer, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(answer, "error refused: this run answers only its own user\n");
    EXPECT_TRUE(calls_.Take().empty());
}

// A socket under the board's name that another user listens on (here as
// if pid 1's) is not a run to talk to: the client sends it nothing.
TEST_F(ControlSocket, TheClientSendsNothingToASocketOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    const std::string name = sim::ControlNamePrefix(board_, nullptr).value() + "1";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), a.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only: the parent has threads. Tells "listening", then
        // how many bytes the one connection brought within 2 s.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0
            || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 || ::listen(fd, 1) != 0)
            ::_exit(2);
        char got = 'L';
        [[maybe_unused]] ssize_t w = ::write(pipeFds[1], &got, 1);
        const int connection = ::accept(fd, nullptr, nullptr);
        pollfd p{connection, POLLIN, 0};
        char buffer[64];
        const ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(connection, buffer, sizeof buffer, 0) : 0;
        got = static_cast<char>('0' + (n > 9 ? 9 : n < 0 ? 0 : n));
        w = ::write(pipeFds[1], &got, 1);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char listening = 0, bytes = 0;
    ASSERT_EQ(::read(pipeFds[0], &listening, 1), 1);
    const std::vector<sim::ControlReply> replies = sim::SendControl(board_, "power off");
    ASSERT_EQ(::read(pipeFds[0], &bytes, 1), 1);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].pid, 1);
    EXPECT_EQ(replies[0].reach, sim::ControlReply::Reach::Stranger);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].text, "not talked to: its socket is user 65534's");
    EXPECT_EQ(bytes, '0') << "the request went to the other user's socket";
}

} // namespace
