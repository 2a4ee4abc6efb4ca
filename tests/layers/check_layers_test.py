#!/usr/bin/env python3
"""Tries check_layers.py on copies of the source tree, each with one include
that breaks one rule: each copy must fail and the fault must name the rule.
The untouched copy must pass.

Usage: check_layers_test.py SOURCE_DIR
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
FOLDERS = ["common", "devices", "isp", "hex", "terminal", "app", "sim"]

# (file that gets the include, what it includes, new files to create first,
#  the text the fault must carry)
CASES = [
    ("sim/base/speed.h", "sim/usb/usbfs_front.h", {},
     "sim/base/speed.h includes sim/usb/usbfs_front.h: sim/base/ lies below sim/usb/"),
    ("sim/usb/usbfs_front.h", "sim/ftdi_chip/ftdi_chip.h", {},
     "sim/usb/ lies below sim/ftdi_chip/"),
    ("sim/ftdi_chip/ftdi_chip.h", "sim/board/board.h", {},
     "sim/ftdi_chip/ lies below sim/board/"),
    ("sim/atmega32/avr_core.h", "sim/ftdi_chip/ftdi_chip.h", {},
     "the parts' models sim/atmega32/ and sim/ftdi_chip/ know nothing of each other"),
    ("sim/ftdi_chip/usb_requests.cpp", "sim/atmega32/avr_target.h", {},
     "the parts' models sim/ftdi_chip/ and sim/atmega32/ know nothing of each other"),
    ("sim/board/board.h", "sim/faces/usb_wire.h", {},
     "sim/board/ lies below sim/faces/"),
    ("sim/faces/serial_bridge.h", "sim/runner/board_runner.h", {},
     "sim/faces/ lies below sim/runner/"),
    ("sim/runner/board_runner.h", "sim/window/board_facts.h", {},
     "sim/runner/ lies below sim/window/"),
    ("sim/window/board_window.h", "sim/entry.h", {"sim/entry.h": "#pragma once\n"},
     "sim/window/ lies below the program's entry in sim/"),
    ("sim/extra/knob.h", "sim/base/speed.h", {"sim/extra/knob.h": "#pragma once\n"},
     "sim/extra/knob.h: sim/extra/ is in none of the simulated board's layers"),
    ("sim/base/board_face.h", "sim/base/speed.h", {"sim/base/speed.h": '#pragma once\n#include "sim/base/board_face.h"\n'},
     "cycle: sim/base/"),
    ("isp/fuses.h", "app/form1.h", {}, "isp/fuses.h includes app/form1.h: isp/ lies below app/"),
    ("devices/rscom.h", "sim/board/board.h", {},
     "the tool includes nothing of the simulated board"),
    ("sim/runner/board_runner.cpp", "app/form1.h", {},
     "the simulated board includes nothing from app/"),
]


def check(root):
    done = subprocess.run([sys.executable, str(HERE / "check_layers.py"), str(root)],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main(source):
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        clean = pathlib.Path(scratch) / "clean"
        for folder in FOLDERS:
            shutil.copytree(source / folder, clean / folder)
        code, out = check(clean)
        if code != 0:
            failures.append(f"the untouched copy fails:\n{out}")
        for number, (where, target, extra, fault) in enumerate(CASES):
            copy = pathlib.Path(scratch) / f"case{number}"
            shutil.copytree(clean, copy)
            for name, text in extra.items():
                (copy / name).parent.mkdir(parents=True, exist_ok=True)
                (copy / name).write_text(text)
            file = copy / where
            if not file.exists() or not (copy / target).exists():
                failures.append(f"case {number}: {where} or {target} is not in the tree any more")
                continue
            file.write_text(file.read_text() + f'\n#include "{target}"\n')
            code, out = check(copy)
            if code != 1 or fault not in out:
                failures.append(f"case {number}: {where} including {target} gave exit {code}, "
                                f"expected 1 naming \"{fault}\":\n{out}")
            shutil.rmtree(copy)
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} broken copies, {len(failures)} not caught as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(pathlib.Path(sys.argv[1]).resolve()))
