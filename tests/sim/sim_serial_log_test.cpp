// The serial log's lines: a line's columns, and how bytes that pass are
// grouped into lines (one burst one way, at most 16 bytes a line); the log
// behind a reader that does not keep up.
#include "sim/faces/serial_log.h"
#include "sim/faces/serial_log_lines.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sim::SerialDirection;
constexpr auto kOut = SerialDirection::HostToBoard;
constexpr auto kIn = SerialDirection::BoardToHost;

std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SerialLogLines, ALineHasItsTimeDirectionHexAndText)
{
    // The time fills 13 characters, rounded to six decimals. Seven bytes take 20 characters of hex
    // where sixteen take 47, so 27 spaces make up the column and one more separates it from the
    // text.
    EXPECT_EQ(sim::SerialLogLine(12.3456784, kOut, Text("Hello\r\n")),
              "    12.345678 host>board  48 65 6c 6c 6f 0d 0a" + std::string(28, ' ') + "|Hello..|\n");
    // A full line of 16 bytes, so no padding. The first seven lie on both sides of the printable
    // range: 0x20 and 0x7E show as themselves, 0x1F, 0x7F and above as a dot.
    const std::vector<std::uint8_t> edges = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x41, 0x42, 0x43,
                                             0x44, 0x45, 0x46, 0x47, 0x48, 0x49};
    EXPECT_EQ(sim::SerialLogLine(0.0, kIn, edges),
              "     0.000000 board>host  00 1f 20 7e 7f 80 ff 41 42 43 44 45 46 47 48 49 |.. ~...ABCDEFGHI|\n");
    EXPECT_EQ(sim::SerialLogMark(1.5, kOut, "break 0.250 s"), "     1.500000 host>board  <break 0.250 s>\n");
}

TEST(SerialLogLines, BytesGroupIntoBurstsOfOneDirection)
{
    // Expected lines come from SerialLogLine itself, so the rows below check only the grouping and
    // the times; the format is pinned by the test above.
    const auto line = [](double t, SerialDirection d, const std::string& s) {
        return sim::SerialLogLine(t, d, Text(s));
    };
    const double gap = sim::SerialLogLines::kBurstGap;
    const struct {
        const char* name;
        std::function<void(sim::SerialLogLines&, std::string&)> feed;
        // What out holds after Finish. The pieces of one long chunk all carry the chunk's time: 36
        // bytes at 2.0 give lines of 16, 16 and 4.
        std::string lines;
    } rows[] = {
        {"chunks close together: one line, timed by its first byte",
         [&](auto& l, auto& out) {
             l.Bytes(1.0, kOut, Text("Hel"), out);
             l.Bytes(1.0 + gap / 2, kOut, Text("lo"), out);
         },
         line(1.0, kOut, "Hello")},
        {"a pause longer than the gap: two lines",
         [&](auto& l, auto& out) {
             l.Bytes(1.0, kOut, Text("ab"), out);
             l.Bytes(1.0 + 2 * gap, kOut, Text("cd"), out);
         },
         line(1.0, kOut, "ab") + line(1.0 + 2 * gap, kOut, "cd")},
        {"the other direction: a line of its own",
         [&](auto& l, auto& out) {
             l.Bytes(1.0, kOut, Text("ab"), out);
             l.Bytes(1.001, kIn, Text("a"), out);
             // The same direction as the first chunk, yet it does not rejoin that line: output
             // stays in the order the bytes passed.
             l.Bytes(1.002, kOut, Text("c"), out);
         },
         line(1.0, kOut, "ab") + line(1.001, kIn, "a") + line(1.002, kOut, "c")},
        {"more than 16 bytes in one chunk: 16 a line",
         [&](auto& l, auto& out) { l.Bytes(2.0, kIn, Text("0123456789abcdefghijklmnopqrstuvwxyz"), out); },
         line(2.0, kIn, "0123456789abcdef") + line(2.0, kIn, "ghijklmnopqrstuv") + line(2.0, kIn, "wxyz")},
        {"a mark ends the open line",
         [&](auto& l, auto& out) {
             l.Bytes(1.0, kOut, Text("x"), out);
             l.Mark(1.001, kOut, "break on", out);
             l.Bytes(1.002, kOut, Text("y"), out);
         },
         line(1.0, kOut, "x") + sim::SerialLogMark(1.001, kOut, "break on") + line(1.002, kOut, "y")},
        {"settled within the burst: still open; after it: written",
         [&](auto& l, auto& out) {
             l.Bytes(1.0, kOut, Text("ab"), out);
             l.Settle(1.0 + gap / 2, out);
             // Joins "ab", since the Settle before it came only half a gap after the last byte.
             // The next Settle is 1.6 gaps after this byte and ends the line.
             l.Bytes(1.0 + 0.9 * gap, kOut, Text("c"), out);
             l.Settle(1.0 + 2.5 * gap, out);
             l.Bytes(1.0 + 2.6 * gap, kOut, Text("d"), out);
         },
         line(1.0, kOut, "abc") + line(1.0 + 2.6 * gap, kOut, "d")},
        {"a line open too long is settled though its burst goes on",
         [&](auto& l, auto& out) {
             // Steps of 0.9 gap never end the burst by themselves. The loop feeds at 0, 0.9 and
             // 1.8 gaps and leaves t at 2.7, so the expected "aaa" needs kLongestOpen above 1.8
             // gaps and at most 2.7. The "b" comes only 0.9 gap after the last "a"; what splits it
             // off is the Settle.
             const double step = 0.9 * gap, longest = sim::SerialLogLines::kLongestOpen;
             double t = 1.0;
             for (; t < 1.0 + longest; t += step)
                 l.Bytes(t, kOut, Text("a"), out);
             l.Settle(t, out);
             l.Bytes(t, kOut, Text("b"), out);
         },
         line(1.0, kOut, "aaa") + line(1.0 + 3 * 0.9 * gap, kOut, "b")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh grouper for each row, so no open line carries over.
        sim::SerialLogLines lines;
        std::string out;
        row.feed(lines, out);
        // The last line is still held open for more bytes; without Finish it would be missing from
        // out.
        lines.Finish(out);
        EXPECT_EQ(out, row.lines);
    }
}

// Everything a FIFO's writer sends until it closes its end.
std::string DrainFifo(int fd)
{
    std::string got;
    char buffer[65536];
    for (;;) {
        // The wait only keeps the loop from spinning; its result is ignored because the read below
        // tells data, an empty FIFO and the end apart.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        // On the non-blocking descriptor an empty FIFO gives EAGAIN while a writer has it open,
        // and 0 once none has. Before a writer opens it the result is 0 as well, so the log must
        // be open before draining starts.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EAGAIN)
            return got;
    }
}

class SerialLogOnAFifo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.Made());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The reader opens first, and non-blocking, because a blocking open would wait here for a
        // writer that only the next step brings.
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string error;
        log = sim::OpenSerialLog(fifo.string(), sim::SerialLog::Clock::now(), &error);
        ASSERT_TRUE(log) << error;
    }
    void TearDown() override
    {
        // The log goes while the reader is still open, so its last writes do not meet a FIFO
        // without a reader. This also runs after a failed SetUp, when log may be null and reader
        // -1.
        log.reset();
        if (reader >= 0)
            ::close(reader);
    }
    // 3 MB handed over as fast as the bridge could, the FIFO (64 KB) not read
    // meanwhile; how long the calls took.
    std::chrono::duration<double> Flood()
    {
        // 0x55 prints as " 55" in the hex column and "U" in the text, so each logged byte can be
        // counted once in the output.
        const std::vector<std::uint8_t> burst(4096, 0x55);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 768; ++i)
            log->Bytes(kIn, burst);
        return std::chrono::steady_clock::now() - start;
    }

    // Declared first: fifo is built from its path, and it is destroyed after the other members.
    testsupport::ScratchDir scratch{"talven-serial-log"};
    const std::filesystem::path fifo = scratch.Path() / "log.fifo";
    int reader = -1;
    std::unique_ptr<sim::SerialLog> log;
};

// The line is never held up: what does not fit the log's bounded buffer is
// counted, and once the reader catches up a mark says how many bytes are
// missing; logged and missing bytes add up to what passed.
TEST_F(SerialLogOnAFifo, AReaderThatFallsBehindCostsLoggedBytesNeverTheLinesTime)
{
    EXPECT_LT(Flood().count(), 5.0) << "handing over never waits for the reader";
    const sim::SerialLog::Figures during = log->Counts();
    // Counts all bytes handed over, dropped ones included.
    EXPECT_EQ(during.bytes, 768u * 4096u);
    // 3,145,728 bytes make 196,608 lines of 93 characters, about 18 MB of text against a FIFO of
    // 64 KB.
    EXPECT_GT(during.dropped, 0u);
    EXPECT_TRUE(during.error.empty()) << during.error;

    std::string text;
    std::thread drain([&] { text = DrainFifo(reader); });
    // Time for the drain to take the backlog, so that there is room again when "end" arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    log->Bytes(kOut, Text("end"));
    EXPECT_TRUE(log->Close());
    // Taken after Close, when the figures are final, and before the reset destroys the log.
    const sim::SerialLog::Figures after = log->Counts();
    log.reset(); // the writer's end closed: the reader sees the end
    // DrainFifo returns only at the end of the stream, so joining before the reset could hang.
    // text belongs to the thread until here.
    drain.join();

    std::uint64_t marked = 0, logged = 0;
    const std::string mark = " bytes not logged: the log fell behind>";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        const std::size_t open = text.rfind('<', at);
        ASSERT_NE(open, std::string::npos);
        // The digits between '<' and the mark's text: with '<' at 100 and the text at 107, six
        // characters from 101. There may be several marks, hence the sum.
        marked += std::stoull(text.substr(open + 1, at - open - 1));
    }
    for (std::size_t at = text.find(" 55"); at != std::string::npos; at = text.find(" 55", at + 3))
        ++logged;
    EXPECT_EQ(marked, after.dropped);
    // The three bytes of "end" hold no 0x55 and stay out of this sum.
    EXPECT_EQ(logged + marked, 768u * 4096u);
    EXPECT_NE(text.find("host>board  65 6e 64 "), std::string::npos) << "the burst after the loss";
}

// A reader that never reads: the end of the run waits for it about a
// second, then the log says why it is incomplete.
TEST_F(SerialLogOnAFifo, AReaderThatNeverReadsDoesNotHoldTheEndUp)
{
    // Nobody drains here, but the reader stays open, so the FIFO is full rather than broken.
    Flood();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(log->Close());
    // A loose bound, to leave room for a slow machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_NE(log->Counts().error.find("cannot write serial log " + fifo.string()), std::string::npos)
        << log->Counts().error;
}

} // namespace
