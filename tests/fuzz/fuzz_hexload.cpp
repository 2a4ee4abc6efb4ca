// Any bytes as a HEX file. Whatever the file holds, the load ends with a
// result. Loaded: the image keeps within its 32,768 bytes with everything
// past its top still erased, the listing stays within its bound and holds
// only record and continuation lines, and every line up to an end record
// (which the file must hold) is blank or a record whose bytes sum to 0
// (checked here apart from the loader). Refused: the text names the line,
// or says that the file is empty, and image, top, flag and listing are
// exactly as before the load. Loading the same file again gives the same
// result, image and listing (nothing carries over from one load to the next).
#include "common/linemodel.h"
#include "common/textfile.h"
#include "hex/flashimage.h"
#include "hex/hexload.h"
#include "tests/fuzz/fuzz_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzzsupport::Fail;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void CheckListing(const common::VectorLineModel& listing)
{
    // Emptied when more than kListingLimit lines are held as a record
    // begins; a record adds at most two lines.
    if (listing.LineCount() > hex::kListingLimit + 2)
        Fail("listing past its bound");
    for (const std::string& line : listing.lines()) {
        if (line.size() < 5)
            Fail("listing line shorter than its address field");
        const bool record = IsUpperHex(line[0]) && IsUpperHex(line[1]) && IsUpperHex(line[2]) &&
                            IsUpperHex(line[3]) && line[4] == ' ';
        const bool continuation = line.compare(0, 5, "     ") == 0;
        if (!record && !continuation)
            Fail("listing line neither record nor continuation");
        // Then " XX" per byte: at most 16 on a record line, 239 after it.
        const std::size_t bytes = (line.size() - 5) / 3;
        if ((line.size() - 5) % 3 != 0 || (record && bytes > 16) || (continuation && bytes > 239))
            Fail("listing line with a broken byte field");
        for (std::size_t at = 5; at + 2 < line.size(); at += 3)
            if (line[at] != ' ' || !IsUpperHex(line[at + 1]) || !IsUpperHex(line[at + 2]))
                Fail("listing byte not two upper-case digits");
    }
}

void CheckImage()
{
    if (hex::FlashImageTop > hex::kFlashImageSize)
        Fail("image top past the image");
    const auto top = hex::FlashImage.begin() + hex::FlashImageTop;
    if (!std::all_of(top, hex::FlashImage.end(), [](std::uint8_t b) { return b == 0xFF; }))
        Fail("a byte past the image top was written");
}

// The file's lines as a HEX reader must see them: CR LF, CR and LF end a
// line, Ctrl-Z ends the file.
std::vector<std::string> Lines(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < size && data[i] != 0x1A; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < size && data[i + 1] == '\n')
                ++i;
        } else {
            if (line.size() < common::TextReader::kMaxLineLength)
                line.push_back(c);
            open = true;
        }
    }
    if (open)
        lines.push_back(line);
    return lines;
}

// A line of blanks and tabs only (empty included) that the reader did not
// cut: skipped by a HEX reader.
bool IsBlank(const std::string& line)
{
    return line.size() < common::TextReader::kMaxLineLength && line.find_first_not_of(" \t") == std::string::npos;
}

// Whether a line could be an end record: its type field reads 01.
bool IsEndRecord(const std::string& line)
{
    return line.size() >= 9 && line[0] == ':' && line.compare(7, 2, "01") == 0;
}

// A loaded file: each line up to the end record (type 01), which it must
// hold, is blank or starts with a colon, and its digit pairs, checksum
// included, sum to 0.
void CheckLoadedLines(const std::uint8_t* data, std::size_t size)
{
    for (const std::string& line : Lines(data, size)) {
        if (IsBlank(line))
            continue;
        if (line[0] != ':')
            Fail("loaded a line without its colon");
        const std::size_t end = line.find_last_not_of(" \t") + 1;
        if (end % 2 == 0 || end < 11)
            Fail("loaded a line of a length no record has");
        unsigned sum = 0;
        for (std::size_t i = 1; i + 1 < end; i += 2) {
            const int hi = DigitValue(line[i]);
            const int lo = DigitValue(line[i + 1]);
            if (hi < 0 || lo < 0)
                Fail("loaded a line with a character that is no hex digit");
            sum += static_cast<unsigned>(16 * hi + lo);
        }
        if (sum % 256 != 0)
            Fail("loaded a line with a wrong checksum");
        if (IsEndRecord(line))
            return;
    }
    Fail("loaded a file that ends before an end record");
}


struct State {
    std::array<std::uint8_t, hex::kFlashImageSize> image;
    std::uint16_t top;
    bool loaded;
    std::vector<std::string> listing;
    bool operator==(const State&) const = default;
};

State Now(const common::VectorLineModel& listing)
{
    return {hex::FlashImage, hex::FlashImageTop, hex::FlashImageLoaded, listing.lines()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzzsupport::ScratchFile file("talven-fuzz-hex");
    file.Write(data, size);

    // A state from before that a refused file must leave as it is.
    common::VectorLineModel listing;
    listing.AppendLine("0000  from before");
    hex::FlashImage.fill(0x5A);
    hex::FlashImageTop = 7;
    hex::FlashImageLoaded = false;
    const State before = Now(listing);

    const hex::LoadResult first = hex::LoadHexFile(file.path(), listing);
    switch (first.outcome) {
    case hex::LoadOutcome::NothingLoaded:
        Fail("an existing file loaded nothing");
    case hex::LoadOutcome::Loaded:
        if (!first.errorText.empty() || !hex::FlashImageLoaded)
            Fail("a load without its flag, or with an error text");
        CheckImage();
        CheckListing(listing);
        CheckLoadedLines(data, size);
        break;
    case hex::LoadOutcome::Error:
        if (first.errorText.rfind("Zeile ", 0) != 0 && first.errorText.rfind("Die HEX-Datei endet nach Zeile ", 0) != 0
            && first.errorText.rfind("Die HEX-Datei ist leer", 0) != 0
            && first.errorText.rfind("Die HEX-Datei enthält keinen Datensatz", 0) != 0)
            Fail("a refusal that names no line");
        if (!(Now(listing) == before))
            Fail("a refused file changed the image, its top, the flag or the listing");
        break;
    }
    const State after = Now(listing);

    // A different image and listing before the second load.
    hex::FlashImage.fill(0xA5);
    hex::FlashImageTop = 9;
    listing.Clear();
    listing.AppendLine("0000  stale");
    const State stale = Now(listing);
    const hex::LoadResult second = hex::LoadHexFile(file.path(), listing);
    if (second.outcome != first.outcome || second.errorText != first.errorText)
        Fail("second load of the same file had another result");
    if (!(Now(listing) == (first.outcome == hex::LoadOutcome::Loaded ? after : stale)))
        Fail("second load of the same file gave another image or listing");
    return 0;
}
