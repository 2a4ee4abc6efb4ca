#!/bin/sh
# The board window's cost, measured in one run under X servers of its own:
# - every pin toggling at 10 kHz (bench/sim_realtime's all_pins firmware)
#   with the window open: the core's board time per wall time, against the
#   same run without the window (the baseline);
# - every pin's share changing from frame to frame (sweep.c): the window
#   process's share of one core while it draws 25 frames a second;
# - a board whose core has stopped (erased flash): the window's share while
#   nothing changes.
# Run from the build folder: bench/board_window/board_window_bench.sh [seconds]
# (default 20). Needs xvfb-run and avrdude (./scripts/install-deps).
set -e
seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$here/../.." && pwd)
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
board_tool="$build/sim/talven-board"
work=$(mktemp -d /tmp/talven-window-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Boards with the all-pins and the sweep firmware on the crystal's fuses,
# and one erased.
for name in pins sweep; do
  "$board_tool" create "$work/$name.bin"
  "$board_tool" run "$work/$name.bin" --pacing instant -- avrdude -q -q -C "+$src/tests/sim/talven-sim-programmer.conf" \
    -c talven-sim -p m32 -B 50 -U lfuse:w:0xBF:m >/dev/null 2>&1
done
"$board_tool" load-flash "$work/pins.bin" "$build/bench/sim_realtime/all_pins.hex"
"$board_tool" load-flash "$work/sweep.bin" "$build/bench/board_window/sweep.hex"
"$board_tool" create "$work/idle.bin"

# measure SECONDS: the board window's CPU seconds over SECONDS, read from
# /proc; runs as COMMAND under the runner, whose child the window is.
cat >"$work/measure.sh" <<'SCRIPT'
#!/bin/sh
sleep 2
pid=$(pgrep -f -n talven-board-window || true)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
if [ -z "$pid" ]; then echo "window_cpu=none"; exit 0; fi
a=$(ticks "$pid"); sleep "$1"; b=$(ticks "$pid")
echo "window_cpu=$(awk -v a="$a" -v b="$b" -v s="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.4f", (b - a) / hz / s }')"
SCRIPT
chmod +x "$work/measure.sh"

figure() { sed -n "s/^$1=//p" "$2" | tail -1; }
ratio() { awk -v a="$(figure core_sim_seconds "$1")" -v b="$(figure core_wall_seconds "$1")" 'BEGIN { printf "%.4f", a / b }'; }

"$board_tool" run "$work/pins.bin" --report "$work/base.txt" -- sleep "$seconds"
xvfb-run -a "$board_tool" run "$work/pins.bin" --window --report "$work/window.txt" -- sleep "$seconds"
xvfb-run -a "$board_tool" run "$work/sweep.bin" --window -- "$work/measure.sh" "$((seconds - 4))" >"$work/window.out"
xvfb-run -a "$board_tool" run "$work/idle.bin" --window -- "$work/measure.sh" "$((seconds - 4))" >"$work/idle.out"

busy=$(sed -n 's/^window_cpu=//p' "$work/window.out")
idle=$(sed -n 's/^window_cpu=//p' "$work/idle.out")
echo "all 32 pins at 10 kHz, ${seconds} s each:"
echo "  core without the window (baseline): $(ratio "$work/base.txt") x real time"
echo "  core with the window open:          $(ratio "$work/window.txt") x real time"
echo "every pin's share changing from frame to frame:"
echo "  the window's process while drawing:  $(awk -v c="$busy" 'BEGIN { printf "%.2f", c * 100 }') % of one core (target at most 5 %)"
echo "a board whose core has stopped:"
echo "  the window's process:                $(awk -v c="$idle" 'BEGIN { printf "%.2f", c * 100 }') % of one core (target under 0.5 %)"
