// Loading an Intel HEX file into the flash image and listing its records.
//
// Only a regular file is opened (a symbolic link to one included). Lines end
// at CR LF, CR or LF; a Ctrl-Z byte ends the file. Lines of blanks and tabs
// only, empty ones included, are skipped. Every other line up to the end
// record must be a sound record: a colon, then byte count, address, type,
// the data and the checksum, each field two hex digits (upper or lower
// case), and a checksum that makes the record's bytes sum to 0 (blanks and
// tabs may trail it). Record types: 00 data at base + address; 01 ends the
// load (lines after it are not read); 02 and 04 set the base for the data
// after them (value x 16 and value x 65,536); 03 and 05, start addresses,
// are skipped.
//
// Anything else refuses the whole file with one German message naming the
// fault: a line without its colon, too short for its fields or with a
// character that is no hex digit; a wrong checksum; another record type; a
// 02 or 04 record without exactly two data bytes; a data byte for an address
// past the flash (0x8000 and above) (each naming its line); a file that ends,
// or reaches a Ctrl-Z, before its end record: empty, or cut short (naming
// its last line). A path that is no regular file (a FIFO, a device, a
// socket, a folder) or cannot be opened is refused naming the file. The file
// is loaded into a scratch image and listing, which replace FlashImage,
// FlashImageTop and the listing only when the whole file was sound, so a
// refused or unreadable file leaves the last good load as it was.
#pragma once

#include "common/linemodel.h"

#include <cstdint>
#include <string>

namespace hex {

// The listing is emptied when it holds more than this many lines as a new
// record begins, so it never holds more than 262 lines.
inline constexpr int kListingLimit = 260;

enum class LoadOutcome {
    Loaded,        // the file was sound: image, top and listing replaced
    NothingLoaded, // cancelled dialog or empty name: all kept as it was
    Error,         // refused, unopenable or unreadable: all kept as it was;
                   // show errorText and program nothing
};

struct LoadResult {
    LoadOutcome outcome = LoadOutcome::NothingLoaded;
    // For Error: the error box's text (UTF-8), period rule applied.
    std::string errorText;
};

// The load step for the file the user chose; an empty `path` stands for a
// cancelled dialog or an empty name. On success fills FlashImage and
// FlashImageTop, sets FlashImageLoaded and lists each record in `listing`
// (the Flash tab's Memo1), every record like a data record.
LoadResult LoadHexFile(const std::string& path, common::LineModel& listing);

// The record line's start: the address as four upper-case digits and a blank.
std::string RecordLineStart(std::uint16_t address);

} // namespace hex
