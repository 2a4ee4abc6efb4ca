#!/usr/bin/env python3
"""Checks the include graph of the tool and the simulated board.

The tool's folders form layers: common/ at the bottom, then devices/, then
isp/, hex/ and terminal/, then app/ on top. A file may include its own
layer and the ones below it, never one above; the tool includes nothing of
the simulated board or the tests; sim/ includes nothing from app/; and no
chain of includes leads back to where it began.

The simulated board has layers of its own, bottom to top: base/ (the plain
data every layer speaks: a line's frame, the pins' face, the speed), usb/
(the usbfs front, which knows no chip), the parts' models ftdi_chip/ and
atmega32/ (which know nothing of each other), board/ (the board that joins
them, and its file), faces/ (what COMMAND sees of the board: the USB
device, the serial line, the in-process adapter), runner/ (a run of
talven-board), window/ (the board window and the runner's side of it), and
the program's entry at the top of sim/ itself. A folder under sim/ that is
in no layer is a fault too, so that a new one is placed on purpose.

Usage: check_layers.py SOURCE_DIR. Prints each fault and exits 1 when there
is one; prints the graph's size and exits 0 otherwise.
"""
import pathlib
import re
import sys

LAYERS = {"common": 0, "devices": 1, "isp": 2, "hex": 2, "terminal": 2, "app": 3}
CHECKED = list(LAYERS) + ["sim"]
SIM_LAYERS = {"base": 0, "usb": 1, "ftdi_chip": 2, "atmega32": 2, "board": 3, "faces": 4,
              "runner": 5, "window": 6, "": 7}
SIM_PARTS = {"ftdi_chip", "atmega32"}


def sim_layer(name):
    """The sim/ layer a file is in: its folder under sim/, "" for sim/ itself."""
    parts = name.split("/")
    return parts[1] if len(parts) > 2 else ""

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def main(root: pathlib.Path) -> int:
    files = {}
    for folder in CHECKED:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".h", ".cpp", ".c"):
                files[path.relative_to(root).as_posix()] = path
    faults = []
    graph = {}
    for name, path in files.items():
        top = name.split("/")[0]
        edges = []
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            # Includes are written from the source root; one beside the file
            # (a generated .moc, a local header) is resolved next to it.
            beside = (path.parent / target).relative_to(root).as_posix() if (path.parent / target).exists() else None
            resolved = target if target in files else beside
            if resolved is None:
                continue
            edges.append(resolved)
            to = resolved.split("/")[0]
            if to in ("tests", "bench"):
                faults.append(f"{name} includes {resolved}: the tests' and benchmarks' code is theirs alone")
            elif top in LAYERS and to == "sim":
                faults.append(f"{name} includes {resolved}: the tool includes nothing of the simulated board")
            elif top == "sim" and to == "app":
                faults.append(f"{name} includes {resolved}: the simulated board includes nothing from app/")
            elif top in LAYERS and to in LAYERS and LAYERS[to] > LAYERS[top]:
                faults.append(f"{name} includes {resolved}: {top}/ lies below {to}/")
            elif top == "sim" and to == "sim":
                fro, at = sim_layer(name), sim_layer(resolved)
                if fro in SIM_LAYERS and at in SIM_LAYERS and fro != at:
                    if fro in SIM_PARTS and at in SIM_PARTS:
                        faults.append(f"{name} includes {resolved}: the parts' models sim/{fro}/ and sim/{at}/ "
                                      "know nothing of each other")
                    elif SIM_LAYERS[at] > SIM_LAYERS[fro]:
                        faults.append(f"{name} includes {resolved}: sim/{fro}/ lies below "
                                      + (f"sim/{at}/" if at else "the program's entry in sim/"))
        if top == "sim" and sim_layer(name) not in SIM_LAYERS:
            faults.append(f"{name}: sim/{sim_layer(name)}/ is in none of the simulated board's layers")
        graph[name] = edges

    # Cycles: depth-first, with the files on the current path marked.
    state = {}
    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                cycle = path[path.index(nxt):] + [nxt]
                faults.append("cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, path)
        path.pop()
        state[node] = "done"
    sys.setrecursionlimit(10000)
    for node in graph:
        if node not in state:
            visit(node, [])

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(graph)} files, {sum(len(e) for e in graph.values())} includes: no cycle, no include upwards")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(pathlib.Path(sys.argv[1]).resolve()))
