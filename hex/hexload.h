// Loading an Intel HEX file into the flash image and listing its records.
//
// The loader reads what it needs of each record and verifies nothing: no
// checksum, no start code, no record type. A record with byte count 0 ends
// the load (lines after it are not read); any other record is data at its
// 16-bit address. The file is read by the shared text-file rules (a line
// ends at CR, a lone LF stays in the line, Ctrl-Z ends the file).
//
// Two inputs end the load like a read error, with a German message, so that
// nothing is programmed from a damaged or oversized file: a data byte for an
// address above 32,000 (it is never stored), and a line too short for the
// fields it announces (nothing beyond its end is read).
#pragma once

#include "common/linemodel.h"

#include <string>

namespace hex {

// The listing is emptied when it holds more than this many lines as a new
// record begins, so it never holds more than 262 lines.
inline constexpr int kListingLimit = 260;

enum class LoadOutcome {
    Loaded,        // the file was opened; image, top and listing replaced
    NothingLoaded, // cancelled, empty name or unopenable file: all kept as it was
    Error,         // stopped by an error; show ErrorText, program nothing
};

struct LoadResult {
    LoadOutcome outcome = LoadOutcome::NothingLoaded;
    // For Error: the error box's text (UTF-8), period rule applied.
    std::string errorText;
};

// The load step for the file the user chose; an empty `path` stands for a
// cancelled dialog or an empty name. Fills FlashImage and FlashImageTop and
// lists each record in `listing` (the Flash tab's Memo1). After an error the
// image, its top and the listing hold what was loaded before it.
LoadResult LoadHexFile(const std::string& path, common::LineModel& listing);

// The record line's start: the address as four upper-case digits and a blank.
std::string RecordLineStart(std::uint16_t address);

} // namespace hex
