// Starts the tool and two baseline Qt windows offscreen, alternately, in the
// same way and environment, and prints the median time to the first complete
// frame and the peak memory of each, with ratios.
//   talven_startup_bench [rounds]
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Sample {
    double ms = 0;     // from fork to first paint
    long maxRssKb = 0; // peak resident memory of the process
};

std::int64_t NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool RunOnce(const std::string& program, const char* extra, const std::string& runtimeDir, Sample& sample)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const std::int64_t start = NowNs();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);  // same for all, and no warning
        const std::string fd = std::to_string(fds[1]);
        execl(program.c_str(), program.c_str(), fd.c_str(), extra, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::int64_t shown = 0;
    pollfd wait{fds[0], POLLIN, 0};
    const bool ready = poll(&wait, 1, 60000) == 1 && read(fds[0], &shown, sizeof shown) == sizeof shown;
    close(fds[0]);
    if (!ready)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    sample.ms = static_cast<double>(shown - start) / 1e6;
    sample.maxRssKb = usage.ru_maxrss;
    return true;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    struct Contender {
        const char* label;
        std::string program;
        const char* extra;
        std::vector<double> ms, kb;
    };
    Contender contenders[] = {
        {"empty Qt window         ", (here / "minimal_window_probe").string(), "empty", {}, {}},
        {"text-and-menu window    ", (here / "minimal_window_probe").string(), "text", {}, {}},
        {"talven                  ", (here / "talven_startup_probe").string(), nullptr, {}, {}},
    };
    // The tool reads its settings file from the working directory: give it an empty one.
    char pattern[] = "/tmp/talven-bench-XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0)
        return 1;
    const std::string runtimeDir = std::string(pattern) + "/runtime";
    if (mkdir(runtimeDir.c_str(), 0700) != 0)
        return 1;

    // One unmeasured start of each fills the page cache; then rounds alternate.
    for (int round = -1; round < rounds; ++round) {
        for (Contender& c : contenders) {
            Sample sample;
            if (!RunOnce(c.program, c.extra, runtimeDir, sample)) {
                std::fprintf(stderr, "run of %s failed\n", c.program.c_str());
                return 1;
            }
            if (round < 0)
                continue;
            c.ms.push_back(sample.ms);
            c.kb.push_back(static_cast<double>(sample.maxRssKb));
        }
    }
    std::filesystem::remove_all(pattern);

    std::printf("start-up to first paint and peak memory, median of %d runs each (offscreen)\n", rounds);
    for (const Contender& c : contenders)
        std::printf("  %s %8.1f ms  %8.0f KiB\n", c.label, Median(c.ms), Median(c.kb));
    const Contender& tool = contenders[2];
    for (int base = 0; base < 2; ++base)
        std::printf("  talven / %s: time %.2fx, memory %.2fx (target: at most 1.20x each)\n",
                    contenders[base].label, Median(tool.ms) / Median(contenders[base].ms),
                    Median(tool.kb) / Median(contenders[base].kb));
    return 0;
}
