#!/bin/bash
# Run inside an X server (xvfb-run): starts PROGRAM in DIR and waits until one
# of its top-level windows, named after the tool, is viewable; then stops it.
# Exit 0: shown and still running a second later; 3: the program ended by itself; 4: no window within 10 s.
#   x11_window_shown.sh DIR PROGRAM LOG
cd "$1" || exit 2
# The platform plugin a desktop uses, whatever the test run set.
env -u QT_QPA_PLATFORM "$2" </dev/null >"$3" 2>&1 &
pid=$!
for _ in $(seq 100); do
    for id in $(xwininfo -root -tree | awk '/Talven|"talven"/ && $1 ~ /^0x/ { print $1 }'); do
        if xwininfo -id "$id" | grep -q "Map State: IsViewable"; then
            xwininfo -root -tree | grep -F "$id" >>"$3"
            sleep 1  # and it keeps running once shown
            kill -0 "$pid" 2>/dev/null || exit 3
            kill "$pid"; wait "$pid"
            exit 0
        fi
    done
    kill -0 "$pid" 2>/dev/null || exit 3
    sleep 0.1
done
kill "$pid"; wait "$pid"
exit 4
