// What the benchmarks on the simulated board share: running a program
// under `talven-board run` and reading the name=value figures that the
// runner's report and the benchmarks' own drivers write.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Figures = std::map<std::string, std::string>;

// name=value lines; later lines of the same name win, and lines with a
// blank before their '=' (the report's per-rate lines) are left out.
inline Figures ReadFigures(const std::filesystem::path& path)
{
    Figures figures;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') > eq)
            figures[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return figures;
}

// The figure as a number, 0 when it is missing.
inline double Number(const Figures& figures, const std::string& name)
{
    const auto it = figures.find(name);
    return it == figures.end() ? 0.0 : std::atof(it->second.c_str());
}

// Runs `runner run BOARD OPTIONS... --report REPORT -- COMMAND...` with its
// output and errors to `log`; returns the exit status (-1 when it did not
// end normally). A report of an earlier run is removed first.
inline int RunOnBoard(const std::string& runner, const std::filesystem::path& board,
                      const std::vector<std::string>& options, const std::filesystem::path& report,
                      const std::vector<std::string>& command, const std::filesystem::path& log)
{
    std::error_code ignored;
    std::filesystem::remove(report, ignored);
    std::vector<std::string> args = {runner, "run", board.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--report", report.string(), "--"});
    args.insert(args.end(), command.begin(), command.end());
    std::fflush(stdout); // the child would write out what is still buffered
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (std::freopen(log.c_str(), "w", stdout) == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The runner's charge per round of a client, free of what the run costs
// around the rounds (the open, the board): the client runs on a fresh board
// with `rounds` and with twice as many rounds, and the two reports'
// charged_seconds differ by `rounds` rounds. The client is `command`
// followed by the number of rounds and the file for its own figures.
struct RoundsRuns {
    Figures figures[2];        // the client's own, of each run
    double chargedPerRound = 0; // seconds
    bool ok = true;             // both runs ended 0 and the client said ok=1
};

inline RoundsRuns RunRoundsTwice(const std::string& runner, const std::vector<std::string>& options,
                                 const std::vector<std::string>& command, int rounds,
                                 const std::filesystem::path& dir)
{
    RoundsRuns runs;
    double charged[2] = {};
    for (int k = 0; k < 2; ++k) {
        const std::filesystem::path board = dir / "board.bin";
        const std::filesystem::path report = dir / "report.txt";
        const std::filesystem::path figures = dir / "figures.txt";
        std::filesystem::remove(board);
        std::filesystem::remove(figures);
        std::vector<std::string> client = command;
        client.insert(client.end(), {std::to_string(rounds * (k + 1)), figures.string()});
        const int status = RunOnBoard(runner, board, options, report, client, dir / "run.log");
        runs.figures[k] = ReadFigures(figures);
        charged[k] = Number(ReadFigures(report), "charged_seconds");
        runs.ok = runs.ok && status == 0 && Number(runs.figures[k], "ok") == 1;
    }
    runs.chargedPerRound = (charged[1] - charged[0]) / rounds;
    return runs;
}

} // namespace bench
