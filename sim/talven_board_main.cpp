// talven-board: looks after a simulated board's file from the command line.
//   talven-board create FILE            factory-fresh board (kept when it exists)
//   talven-board show FILE              signature, fuses and lock, name=0xHH
//   talven-board dump-flash FILE OUT    the 32 KB flash as a binary file
//   talven-board dump-flash FILE --hex OUT.hex    its used bytes as Intel HEX
//   talven-board dump-eeprom FILE [--hex] OUT     the 1 KB EEPROM, raw or HEX
//   talven-board load-flash FILE IN.hex the flash erased and programmed
//   talven-board reset FILE             back to a factory-fresh part
//   talven-board run FILE [OPTIONS] -- COMMAND [ARG...]
//                                       runs COMMAND with the board behind a
//                                       simulated FT232R on its USB bus
//                                       (--window: the board window beside it;
//                                       --gdb PORT: avr-gdb's port on 127.0.0.1)
//   talven-board reset-button FILE      the board's reset button, power switch,
//   talven-board power FILE off|on      adapter plug and core speed, on every
//   talven-board adapter FILE out|in    run that holds FILE (sim/runner/board_control.h)
//   talven-board speed FILE run|pause|1/10|1/100|1/1000
#include "sim/board/board.h"
#include "sim/runner/board_control.h"
#include "sim/runner/board_memory_commands.h"
#include "sim/runner/board_runner.h"
#include "sim/runner/run_options.h"
#include "sim/window/runner_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

int Usage()
{
    std::fputs("usage: talven-board create FILE\n"
               "       talven-board show FILE\n"
               "       talven-board dump-flash FILE OUT.bin\n"
               "       talven-board dump-flash FILE --hex OUT.hex\n"
               "       talven-board dump-eeprom FILE [--hex] OUT\n"
               "       talven-board load-flash FILE IN.hex\n"
               "       talven-board reset FILE\n"
               "       talven-board run FILE [OPTIONS] -- COMMAND [ARG...]\n"
               "       talven-board reset-button FILE\n"
               "       talven-board power FILE off|on\n"
               "       talven-board adapter FILE out|in\n"
               "       talven-board speed FILE run|pause|1/10|1/100|1/1000\n"
               "  run options: --pin-rate 4|16  --pacing real|instant  --flash-stuck ADDR[,ADDR...]\n"
               "               --fuses-stuck  --pull-after N  --no-adapter  --board-absent\n"
               "               --sampling after  --report FILE  --serial-ftdi  --window\n"
               "               --kill-after SECONDS  --serial-log FILE  --gdb PORT  --gdb-wait=on|off\n"
               "               --speed run|pause|1/10|1/100|1/1000\n"
               "               --trace FILE.vcd  --trace-limit MB (default 1024)\n"
               "  reset-button, power, adapter and speed reach every run that holds FILE;\n"
               "  while it runs: SIGUSR1 pulls the adapter out, SIGUSR2 plugs it in again;\n"
               "  SIGTERM, SIGHUP and SIGINT go on to COMMAND (killed if still there after\n"
               "  --kill-after, default 120 s)\n",
               stderr);
    return 125;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "talven-board: %s\n", message.c_str());
    return 1;
}

// reset-button, power, adapter and speed: the request to every run that
// holds the board.
int Control(const std::string& verb, const std::vector<std::string>& args)
{
    const std::size_t words = verb == "reset-button" ? 1 : 2;
    if (args.size() != words) {
        std::fprintf(stderr, "talven-board %s: %s\n", verb.c_str(),
                     args.size() < words ? "missing value" : "too many arguments");
        return Usage();
    }
    const std::string& board = args[0];
    const std::string request = words == 1 ? verb : verb + " " + args[1];
    std::string problem;
    if (board.empty() || !sim::ParseControlRequest(request, &problem)) {
        std::fprintf(stderr, "talven-board %s: %s\n", verb.c_str(), board.empty() ? "missing FILE" : problem.c_str());
        return Usage();
    }
    int reached = 0;
    bool failed = false;
    for (const sim::ControlReply& reply : sim::SendControl(board, request)) {
        if (reply.reach == sim::ControlReply::Reach::Gone)
            continue;
        reached += reply.reach == sim::ControlReply::Reach::Answered ? 1 : 0;
        if (!reply.ok) {
            std::fprintf(stderr, "talven-board: run %d of %s: %s\n", static_cast<int>(reply.pid), board.c_str(),
                         reply.text.c_str());
            failed = true;
        }
    }
    if (reached == 0)
        return Fail("no run holds " + board);
    if (reached > 1)
        std::printf("talven-board: %s reached %d runs of %s\n", request.c_str(), reached, board.c_str());
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    if (command == "run") {
        sim::RunOptions options;
        std::string problem;
        if (!sim::ParseRunOptions(std::vector<std::string>(argv + 2, argv + argc), &options, &problem)) {
            std::fprintf(stderr, "talven-board run: %s\n", problem.c_str());
            return Usage();
        }
        if (options.window && !sim::window::WindowCanOpen()) {
            std::fputs("talven-board run: --window needs a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)\n",
                       stderr);
            return 125;
        }
        const std::string preload = sim::PreloadList();
        const char* current = std::getenv("LD_PRELOAD");
        if (current == nullptr || preload != current) {
            ::setenv("LD_PRELOAD", preload.c_str(), 1);
            ::execv("/proc/self/exe", argv);
            std::fprintf(stderr, "talven-board run: cannot restart with umockdev's preload library\n");
            return 125;
        }
        if (options.window)
            return sim::RunUnderBoard(options, sim::window::ShowBoardWindow);
        return sim::RunUnderBoard(options);
    }
    if (command == "reset-button" || command == "power" || command == "adapter" || command == "speed")
        return Control(command, std::vector<std::string>(argv + 2, argv + argc));
    const std::string path = argv[2];
    sim::Board board;
    std::string error;

    if (command == "create") {
        if (argc != 3)
            return Usage();
        if (!board.AttachFile(path, &error))
            return Fail(error);
        return 0;
    }
    if (command == "reset") {
        if (argc != 3)
            return Usage();
        // A file that is not a board is replaced only when it is one.
        if (!board.AttachFile(path, &error))
            return Fail(error);
        board.ResetToFactory();
        return board.Save(&error) ? 0 : Fail(error);
    }
    if (command == "dump-flash" || command == "dump-eeprom") {
        // FILE [--hex] OUT, or FILE OUT --hex.
        std::vector<std::string> rest(argv + 3, argv + argc);
        const auto flag = std::find(rest.begin(), rest.end(), std::string("--hex"));
        const bool hex = flag != rest.end();
        if (hex)
            rest.erase(flag);
        if (rest.size() != 1)
            return Usage();
        return sim::DumpMemory(path, command == "dump-flash" ? sim::DumpedMemory::Flash : sim::DumpedMemory::Eeprom,
                               hex ? sim::DumpForm::IntelHex : sim::DumpForm::Raw, rest.front());
    }
    if (command == "load-flash") {
        if (argc != 4)
            return Usage();
        return sim::LoadFlash(path, argv[3]);
    }
    if (command == "show") {
        if (argc != 3)
            return Usage();
        sim::AvrMemories memories;
        if (!sim::LoadBoardFile(path, &memories, &error))
            return Fail(error);
        const auto& sig = sim::kSignature;
        std::printf("signature=0x%02X%02X%02X\n", sig[0], sig[1], sig[2]);
        std::printf("lfuse=0x%02X\nhfuse=0x%02X\nlock=0x%02X\n", memories.lowFuse, memories.highFuse,
                    memories.lock);
        return 0;
    }
    return Usage();
}
