// talven-board's commands on a board file's memories as firmware people
// handle them: dump-flash and dump-eeprom (the raw bytes, or Intel HEX of
// the used bytes) and load-flash (an Intel HEX file programmed as a
// programmer leaves the part). Messages go to standard error, each
// starting "talven-board: ".
#pragma once

#include <string>

namespace sim {

enum class DumpedMemory { Flash, Eeprom };
enum class DumpForm { Raw, IntelHex };

// Writes the flash (32 KB) or the EEPROM (1 KB) of board file `board` to
// `out`: raw, or as Intel HEX of the used bytes (see intel_hex_dump.h).
// The board is read as every reader reads it (its lock shared). Returns
// the exit status: 0; 125 when `out` is the board file or its lock file by
// any name (checked before anything is read or written); 1 when the board
// cannot be read or `out` cannot be written.
int DumpMemory(const std::string& board, DumpedMemory memory, DumpForm form, const std::string& out);

// Programs the flash of board file `board` with the Intel HEX file
// `hexPath`: erased first, so that every byte the file does not set reads
// 0xFF; EEPROM, fuses, lock bits and calibration stay as they are. The
// file is loaded whole by the tool's HEX loader before the board is
// touched: a file it refuses leaves the board as it was (exit 125, the
// loader's message naming the line). The board is then taken as a run
// takes it: its lock (waiting at most BoardFile::kLockWait for a run that
// holds it), what was last saved loaded (a missing board starts
// factory-fresh), the new flash saved aside and renamed into place.
// Returns 0, 125 for a refused file, 1 when the board cannot be taken,
// read or saved.
int LoadFlash(const std::string& board, const std::string& hexPath);

} // namespace sim
