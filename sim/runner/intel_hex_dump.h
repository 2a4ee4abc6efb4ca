// A memory of the board (the flash, the EEPROM) as an Intel HEX file, as a
// programmer's read-out gives it to people: only what is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim {

// The bytes of `memory` that differ from erased 0xFF, as data records:
// each 16-byte row (address a multiple of 16) that holds such a byte
// becomes one record, from its first used byte to its last (erased bytes
// between them kept), so rows of erased bytes are left out. An extended
// linear address record (type 04) comes before the first record of each
// 64 KB beyond the first. Then the end record. Lines end with CR LF, as
// avr-objcopy writes them; digits are upper case.
std::string UsedBytesAsIntelHex(std::span<const std::uint8_t> memory);

} // namespace sim
