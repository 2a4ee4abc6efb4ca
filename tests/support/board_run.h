// `talven-board run BOARD --report REPORT OPTIONS -- COMMAND` for the tests
// that put a program on the simulated board: its command line, a run to its
// end with its output and report, and the report's values. The test's
// target defines TALVEN_BOARD_PATH.
#pragma once

#include "tests/support/read_text.h"
#include "tests/support/shell_word.h"
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace testsupport {

// `talven-board create BOARD`: a board file in its factory state; the
// command's exit status as std::system gives it.
inline int CreateBoardFile(const std::filesystem::path& board)
{
    return std::system((ShellWord(TALVEN_BOARD_PATH) + " create " + ShellWord(board.string())).c_str());
}

// The runner's arguments, for a program that execs it; `options` and
// `command` one word each.
inline std::vector<std::string> BoardRunArgs(const std::filesystem::path& board, const std::filesystem::path& report,
                                             const std::vector<std::string>& options,
                                             const std::vector<std::string>& command)
{
    std::vector<std::string> args = {TALVEN_BOARD_PATH, "run", board.string()};
    if (!report.empty()) {
        args.push_back("--report");
        args.push_back(report.string());
    }
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// The same as a line for sh; `options` and `command` are shell text.
inline std::string BoardRunLine(const std::filesystem::path& board, const std::filesystem::path& report,
                                const std::string& options, const std::string& command)
{
    std::string line = ShellWord(TALVEN_BOARD_PATH) + " run " + ShellWord(board.string());
    if (!report.empty())
        line += " --report " + ShellWord(report.string());
    return line + " " + options + " -- " + command;
}

// Words joined into shell text, each quoted.
inline std::string ShellWords(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + ShellWord(word);
    return text;
}

struct BoardRun {
    int status = -1;    // as sh shows it: the exit status, 128 + signal when killed
    std::string output; // what the runner and COMMAND wrote, both streams
    std::string report; // the runner's report
};

// `line` run by sh with both its streams in the file `out`: its exit
// status as sh shows it (128 + signal when killed, -1 when sh did not
// run) and what it wrote.
inline std::pair<int, std::string> RunShell(const std::string& line, const std::filesystem::path& out)
{
    const int raw = std::system((line + " > " + ShellWord(out.string()) + " 2>&1").c_str());
    return {raw == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), ReadText(out)};
}

// Runs the runner in `dir` (through sh, after `prefix`: shell commands or
// words put before it), its output in a file there, killed after `seconds`
// (a runner stuck in open() has every signal blocked). `report` may be
// empty: then the run has none.
inline BoardRun RunBoard(const std::filesystem::path& dir, const std::filesystem::path& board,
                         const std::filesystem::path& report, const std::string& options, const std::string& command,
                         const std::string& prefix = "", int seconds = 600)
{
    const std::filesystem::path out = dir / "run.out";
    std::error_code ignored;
    if (!report.empty())
        std::filesystem::remove(report, ignored);
    const std::string line = "cd " + ShellWord(dir.string()) + " && " + prefix + " timeout -k 5 "
                             + std::to_string(seconds) + " " + BoardRunLine(board, report, options, command);
    BoardRun run;
    std::tie(run.status, run.output) = RunShell(line, out);
    if (!report.empty())
        run.report = ReadText(report);
    return run;
}

// The value of `name=` at the start of a report line; none when no line has it.
inline std::optional<std::string> ReportEntry(const std::string& report, const std::string& name)
{
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + "="))
            return line.substr(name.size() + 1);
    return std::nullopt;
}

} // namespace testsupport
