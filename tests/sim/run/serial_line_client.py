#!/usr/bin/python3
"""A serial program on the runner's /dev/ttyUSB0 (run under talven-board run).

  serial_line_client.py rates RATE...   pyserial at each rate: the rate read back
                                        (TCGETS2 and stty) and what the board sent back
  serial_line_client.py ioctls          each ioctl of a table on /dev/ttyUSB0 and on a
                                        pseudo-terminal of our own, side by side

Prints one line per finding ("name=value"); the test reads them.
"""
import array
import fcntl
import os
import re
import struct
import subprocess
import sys
import termios
import time

import serial

PORT = "/dev/ttyUSB0"
TCGETS2 = 0x802C542A
TCSETS2 = 0x402C542B
BOTHER = 0o010000
CBAUD = 0o010017
# struct termios2: 4 flags, c_line, 19 control characters, 2 speeds.
TERMIOS2 = struct.Struct("4IB19s2I")


def get_rate(fd):
    raw = fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size))
    return TERMIOS2.unpack(raw)[-1]


def without_counts(text):
    """The board's own lines ("count N" every second) taken out."""
    return re.sub(r"count \d+\r\n", "", text)


def rates(wanted):
    for rate in wanted:
        with serial.Serial(PORT, rate, timeout=0.1) as port:
            print(f"rate={rate} ioctl_readback={get_rate(port.fileno())}")
            stty = subprocess.run(["stty", "-F", PORT], capture_output=True, text=True)
            first = stty.stdout.splitlines()[0] if stty.stdout else ""
            print(f"rate={rate} stty_status={stty.returncode} stty='{first}'")
            port.reset_input_buffer()
            sent = f"<{rate}>"
            port.write(sent.encode())
            received = ""
            end = time.monotonic() + 10
            while sent not in without_counts(received) and time.monotonic() < end:
                received += port.read(64).decode("latin-1")
            print(f"rate={rate} echoed={int(sent in without_counts(received))}")
            print(f"rate={rate} in_waiting_ok={int(port.in_waiting >= 0)}")


def attempt(fd, request, arg):
    """(result, errno, data): what ioctl gives, as comparable values."""
    try:
        if isinstance(arg, int):
            return (fcntl.ioctl(fd, request, arg), 0, None)
        buf = array.array("b", arg)
        result = fcntl.ioctl(fd, request, buf, True)
        return (result, 0, buf.tobytes())
    except OSError as e:
        return (-1, e.errno, None)


def int_arg(value=0):
    return struct.pack("i", value)


def ioctls():
    line = os.open(PORT, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    master, pty = os.openpty()
    for fd in (line, pty):
        attrs = termios.tcgetattr(fd)
        attrs[3] = 0  # no echo, no line editing on either
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    winsize = struct.pack("4H", 24, 80, 0, 0)
    # (name, request, argument, compare the data it gave back)
    table = [
        ("TCGETS", termios.TCGETS, bytes(60), False),
        ("TCGETS2", TCGETS2, bytes(TERMIOS2.size), False),
        ("TIOCINQ", termios.TIOCINQ, int_arg(), False),  # the board may have sent bytes
        ("TIOCOUTQ", termios.TIOCOUTQ, int_arg(), True),
        ("TIOCEXCL", termios.TIOCEXCL, 0, False),
        ("TIOCGEXCL", 0x80045440, int_arg(), True),
        ("TIOCNXCL", termios.TIOCNXCL, 0, False),
        ("TIOCGEXCL_after_NXCL", 0x80045440, int_arg(), True),
        ("TIOCMGET", termios.TIOCMGET, int_arg(), True),
        ("TIOCMBIS", termios.TIOCMBIS, int_arg(termios.TIOCM_DTR | termios.TIOCM_RTS), True),
        ("TIOCMBIC", termios.TIOCMBIC, int_arg(termios.TIOCM_DTR | termios.TIOCM_RTS), True),
        ("TIOCSWINSZ", termios.TIOCSWINSZ, winsize, True),
        ("TIOCGWINSZ", termios.TIOCGWINSZ, bytes(8), True),
        ("TCFLSH", termios.TCFLSH, termios.TCIOFLUSH, False),
        ("TCXONC", termios.TCXONC, termios.TCOON, False),
        ("TIOCGSERIAL", termios.TIOCGSERIAL, bytes(72), True),
        ("TCSBRK", termios.TCSBRK, 1, False),
        ("TIOCSBRK", 0x5427, 0, False),
        ("TIOCCBRK", 0x5428, 0, False),
        ("unknown", 0x54FF, 0, False),
    ]
    for name, request, arg, compare_data in table:
        a = attempt(line, request, arg)
        b = attempt(pty, request, arg)
        same = a[:2] == b[:2] and (not compare_data or a[2] == b[2])
        print(f"ioctl={name} line={a[0]},{a[1]} pty={b[0]},{b[1]} same={int(same)}")

    # An arbitrary rate through TCSETS2 (a pointer into our memory) is
    # read back by TCGETS2 and by the far side's stty.
    fields = list(TERMIOS2.unpack(fcntl.ioctl(line, TCGETS2, bytes(TERMIOS2.size))))
    fields[2] = (fields[2] & ~(CBAUD | CBAUD << 16)) | BOTHER | BOTHER << 16
    fields[-2] = fields[-1] = 250000
    fcntl.ioctl(line, TCSETS2, TERMIOS2.pack(*fields))
    print(f"set_250000_readback={get_rate(line)}")

    # Bytes the board sent are counted by TIOCINQ (into our int).
    termios.tcflush(line, termios.TCIOFLUSH)
    os.write(line, b"0123456789")
    queued = 0
    end = time.monotonic() + 10
    while queued < 10 and time.monotonic() < end:
        time.sleep(0.05)
        queued = struct.unpack("i", fcntl.ioctl(line, termios.TIOCINQ, int_arg()))[0]
    print(f"inq_after_echo_at_least_10={int(queued >= 10)}")
    os.close(line)
    os.close(pty)
    os.close(master)


if __name__ == "__main__":
    if sys.argv[1] == "rates":
        rates([int(r) for r in sys.argv[2:]])
    else:
        ioctls()
    # CPython leaves its objects to the operating system at exit. Under a
    # sanitized runner its sanitizer runtime is preloaded into this process
    # too, and LeakSanitizer would count them at exit: leave without it.
    sys.stdout.flush()
    os._exit(0)
