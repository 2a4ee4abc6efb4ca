#!/usr/bin/python3
"""Steps on a running board with the example firmware, under talven-board run.

  board_control_client.py STEP...

Opens /dev/ttyUSB0 at 9600 baud, then takes each step in turn:
  forget       waits 1.5 s and drops what the line brought
  greeting     waits up to 10 s for the firmware's greeting: "greeting=1" or "greeting=0"
  no-greeting  reads for 2.5 s: "greeting=1" when the greeting came meanwhile, else "greeting=0"
  silent       drops what comes within 0.5 s, then reads for 2 s: "silent=1" when
               nothing came (the firmware counts every second while it runs)
  usb-gone     waits up to 10 s for the adapter to leave the bus: "usb-gone=1" or 0
  usb-back     the same for it to come back: "usb-back=1" or 0
  run|W|W...   runs the words W as a command: "status=N"; its output follows as "| " lines

Each finding is a line starting with "> "; the test compares them in order.
Under the sanitizers python3 runs with ASAN_OPTIONS=detect_leaks=0 (its own
allocations are not ours to check); the commands it runs go without it.
"""
import os
import subprocess
import sys
import time

import serial

PORT = "/dev/ttyUSB0"
GREETING = b"Talven hello: 9600 baud"
DEVICE = "/sys/bus/usb/devices/1-1"


def read_for(port, seconds, until=None):
    received = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        received += port.read(256)
        if until is not None and until in received:
            break
    return received


def wait_for(present, seconds=10.0):
    end = time.monotonic() + seconds
    while os.path.exists(DEVICE) != present and time.monotonic() < end:
        time.sleep(0.05)
    return os.path.exists(DEVICE) == present


def main(steps):
    with serial.Serial(PORT, 9600, timeout=0.05) as port:
        for step in steps:
            if step == "forget":
                time.sleep(1.5)
                port.reset_input_buffer()
            elif step in ("greeting", "no-greeting"):
                seconds = 10.0 if step == "greeting" else 2.5
                got = GREETING in read_for(port, seconds, GREETING)
                print(f"> greeting={int(got)}")
            elif step == "silent":
                read_for(port, 0.5)
                print(f"> silent={int(read_for(port, 2.0) == b'')}")
            elif step in ("usb-gone", "usb-back"):
                print(f"> {step}={int(wait_for(step == 'usb-back'))}")
            elif step.startswith("run|"):
                env = {k: v for k, v in os.environ.items() if k != "ASAN_OPTIONS"}
                done = subprocess.run(step.split("|")[1:], capture_output=True, text=True, env=env)
                print(f"> status={done.returncode}")
                for line in (done.stdout + done.stderr).splitlines():
                    print(f"| {line}")
            else:
                print(f"unknown step {step}")
                return 2
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
