#!/usr/bin/python3
"""A serial program on the runner's /dev/ttyUSB0 with the echo firmware on the board.

  serial_pacing_client.py flood RATE COUNT   COUNT bytes at RATE, written in one write, in
                                             64-byte writes and non-blocking; each time the
                                             echo read back, write+tcdrain timed
  serial_pacing_client.py unread RATE COUNT  COUNT bytes written and drained before anything is
                                             read, then the whole echo read
  serial_pacing_client.py lines              DTR/RTS set and read back, breaks, frames set
                                             through pyserial and stty and read back
  serial_pacing_client.py ends RATE FRAME    200 printable bytes at RATE and FRAME (such as
                                             7E1), whatever the board's end set; the echo
                                             read back and compared
  serial_pacing_client.py logged LOG        every byte value and a greeting at 9600, the echo
                                             read back, the runner's serial log LOG read while
                                             the run goes on, then a break

Prints one line per finding ("name=value ..."); the test reads them.
"""
import fcntl
import os
import random
import select
import struct
import subprocess
import sys
import termios
import threading
import time

import serial

PORT = "/dev/ttyUSB0"


class Collector(threading.Thread):
    """Reads what the board sends back until stopped."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.data = bytearray()
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            chunk = self.port.read(4096)
            with self.lock:
                self.data += chunk

    def size(self):
        with self.lock:
            return len(self.data)

    def wait_for(self, count, seconds):
        end = time.monotonic() + seconds
        while self.size() < count and time.monotonic() < end:
            time.sleep(0.05)
        with self.lock:
            return bytes(self.data)


def write_blocking(fd, data, step):
    for start in range(0, len(data), step):
        view = memoryview(data)[start:start + step]
        while view:
            view = view[os.write(fd, view):]
    return 0


def write_nonblocking(fd, data):
    """Every EAGAIN waited out with select; returns how many there were."""
    eagain = 0
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            eagain += 1
            select.select([], [fd], [], 5)
    return eagain


def flood(rate, count):
    line_seconds = count * 10 / rate
    for mode in ("one", "small", "nonblock"):
        with serial.Serial(PORT, rate, timeout=0.1) as port:
            port.reset_input_buffer()
            collector = Collector(port)
            collector.start()
            flags = os.O_WRONLY | os.O_NOCTTY | (os.O_NONBLOCK if mode == "nonblock" else 0)
            fd = os.open(PORT, flags)
            data = random.Random(f"{rate}-{mode}").randbytes(count)
            start = time.monotonic()
            if mode == "one":
                eagain = write_blocking(fd, data, len(data))
            elif mode == "small":
                eagain = write_blocking(fd, data, 64)
            else:
                eagain = write_nonblocking(fd, data)
            written = time.monotonic() - start
            termios.tcdrain(fd)
            seconds = time.monotonic() - start
            received = collector.wait_for(count, line_seconds + 20)
            collector.stop.set()
            collector.join()
            os.close(fd)
            first_bad = next((i for i, (a, b) in enumerate(zip(data, received)) if a != b), -1)
            print(f"mode={mode} sent={count} received={len(received)} same={int(received == data)} "
                  f"first_bad={first_bad} written={written:.3f} seconds={seconds:.3f} "
                  f"line_seconds={line_seconds:.3f} eagain={eagain}", flush=True)


def unread(rate, count):
    """The echo waits (in the pseudo-terminal and the cable) while nobody reads."""
    with serial.Serial(PORT, rate, timeout=0.5) as port:
        port.reset_input_buffer()
        fd = os.open(PORT, os.O_WRONLY | os.O_NOCTTY)
        data = random.Random(f"unread-{rate}").randbytes(count)
        write_blocking(fd, data, len(data))
        termios.tcdrain(fd)
        os.close(fd)
        time.sleep(0.5)
        received = bytearray()
        while len(received) < count:
            chunk = port.read(65536)
            if not chunk:
                break
            received += chunk
        print(f"unread sent={count} received={len(received)} same={int(bytes(received) == data)}", flush=True)


def modem_bits(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]


def frame_of(fd):
    cflag = termios.tcgetattr(fd)[2]
    size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    parity = "N" if not cflag & termios.PARENB else ("O" if cflag & termios.PARODD else "E")
    return f"{size}{parity}{2 if cflag & termios.CSTOPB else 1}"


def stty_flags():
    out = subprocess.run(["stty", "-F", PORT, "-a"], capture_output=True, text=True).stdout.split()
    return " ".join(w for w in out if w.lstrip("-") in ("parenb", "parodd", "cstopb") or w in ("cs5", "cs6", "cs7", "cs8"))


def wait_for_zero(port, seconds=5):
    end = time.monotonic() + seconds
    got = b""
    while b"\0" not in got and time.monotonic() < end:
        got += port.read(16)
    return int(b"\0" in got)


def lines():
    with serial.Serial(PORT, 9600, timeout=0.1) as port:
        fd = port.fileno()
        for dtr, rts in ((True, False), (False, True), (True, True), (False, True)):
            port.dtr = dtr
            port.rts = rts
            bits = modem_bits(fd)
            print(f"set_dtr={int(dtr)} set_rts={int(rts)} read_dtr={int(bool(bits & termios.TIOCM_DTR))} "
                  f"read_rts={int(bool(bits & termios.TIOCM_RTS))}")
        bits = modem_bits(fd)
        inputs = termios.TIOCM_CTS | termios.TIOCM_DSR | termios.TIOCM_CD | termios.TIOCM_RI
        print(f"inputs_active={int(bool(bits & inputs))} pyserial_inputs={int(port.cts or port.dsr or port.cd or port.ri)}")

        # Three breaks: pyserial's send_break (tcsendbreak 1: 0.1 s), the held
        # break condition, tcsendbreak 0 (0.25 s). Each comes back from the
        # echo as a 0x00.
        port.reset_input_buffer()
        start = time.monotonic()
        port.send_break(0.25)
        print(f"break=send_break seconds={time.monotonic() - start:.3f} echoed_zero={wait_for_zero(port)}")
        port.break_condition = True
        time.sleep(0.05)
        port.break_condition = False
        print(f"break=condition echoed_zero={wait_for_zero(port)}")
        start = time.monotonic()
        termios.tcsendbreak(fd, 0)
        print(f"break=tcsendbreak0 seconds={time.monotonic() - start:.3f} echoed_zero={wait_for_zero(port)}")

        # Frames through pyserial, then stty, each read back by both.
        port.bytesize = serial.SEVENBITS
        port.parity = serial.PARITY_EVEN
        print(f"frame_by=pyserial read={frame_of(fd)} stty='{stty_flags()}'")
        result = subprocess.run(["stty", "-F", PORT, "cs6", "parenb", "parodd", "cstopb"], capture_output=True,
                                text=True)
        print(f"frame_by=stty status={result.returncode} read={frame_of(fd)} stty='{stty_flags()}' "
              f"error='{result.stderr.strip()}'")
        port.bytesize = serial.EIGHTBITS
        port.parity = serial.PARITY_NONE
        port.stopbits = serial.STOPBITS_ONE
        print(f"frame_by=pyserial_back read={frame_of(fd)}")
        # The rates in the order they come, none sampled away.
        for rate in (115200, 1000000, 4000000):
            port.baudrate = rate
        result = subprocess.run(["stty", "-F", PORT, "921600"], capture_output=True, text=True)
        print(f"stty_rate_status={result.returncode}")
        port.dtr = False


def ends(rate, frame):
    """Both ends of the line with their own settings: what comes back."""
    sizes = {"5": serial.FIVEBITS, "6": serial.SIXBITS, "7": serial.SEVENBITS, "8": serial.EIGHTBITS}
    data = bytes(0x20 + (i * 7) % 0x5F for i in range(200))
    with serial.Serial(PORT, rate, bytesize=sizes[frame[0]], parity=frame[1], stopbits=int(frame[2]),
                       timeout=0.2) as port:
        port.reset_input_buffer()
        port.write(data)
        port.flush()
        received = bytearray()
        end = time.monotonic() + 3
        while time.monotonic() < end:
            received += port.read(4096)
            if len(received) >= len(data) and not port.in_waiting:
                break
        print(f"ends=done sent={len(data)} received={len(received)} same={int(bytes(received) == data)}", flush=True)


LOGGED = bytes(range(256)) + b"Hello, board\r\n"


def logged_bytes(log_path, direction):
    """How many bytes the serial log's lines for `direction` hold so far."""
    with open(log_path, encoding="ascii", errors="replace") as log:
        lines = [line.split() for line in log if not line.startswith("#")]
    return sum(len(words[2:words.index(next(w for w in words if w.startswith("|")))])
               for words in lines if len(words) > 2 and words[1] == direction and not words[2].startswith("<"))


def logged(log_path):
    """Known bytes both ways for the serial log, and the log as `tail -f` sees it meanwhile."""
    with serial.Serial(PORT, 9600, timeout=0.2) as port:
        port.reset_input_buffer()
        port.write(LOGGED)
        port.flush()
        received = bytearray()
        end = time.monotonic() + 10
        while len(received) < len(LOGGED) and time.monotonic() < end:
            received += port.read(4096)
        # Written as it passes: the whole echo is in the file within a second.
        end = time.monotonic() + 1
        while logged_bytes(log_path, "board>host") < len(LOGGED) and time.monotonic() < end:
            time.sleep(0.01)
        seen = int(logged_bytes(log_path, "board>host") >= len(LOGGED))
        port.send_break(0.25)
        zero = wait_for_zero(port)
        print(f"logged sent={len(LOGGED)} received={len(received)} same={int(bytes(received) == LOGGED)} "
              f"seen_while_running={seen} echoed_zero={zero}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "logged":
        logged(sys.argv[2])
    elif sys.argv[1] == "ends":
        ends(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "unread":
        unread(int(sys.argv[2]), int(sys.argv[3]))
    else:
        lines()
    # As serial_line_client.py: leave without CPython's exit-time teardown.
    sys.stdout.flush()
    os._exit(0)
