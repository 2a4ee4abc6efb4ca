// Any bytes as a HEX file. Whatever the file holds, the load ends with a
// result (loaded, or an error with its text), the image keeps within its
// 32,001 bytes with everything past its top still erased, the listing stays
// within its bound and holds only record and continuation lines, and loading
// the same file again gives the same image and listing (nothing carries over
// from one load to the next).
#include "common/linemodel.h"
#include "hex/flashimage.h"
#include "hex/hexload.h"
#include "tests/fuzz/fuzz_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using fuzzsupport::Fail;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzzsupport::ScratchFile file("talven-fuzz-hex");
    file.Write(data, size);

    common::VectorLineModel listing;
    listing.AppendLine("left from before");
    const hex::LoadResult first = hex::LoadHexFile(file.path(), listing);
    if (first.outcome == hex::LoadOutcome::NothingLoaded)
        Fail("an existing file loaded nothing");
    if ((first.outcome == hex::LoadOutcome::Error) == first.errorText.empty())
        Fail("error text does not match the outcome");
    CheckImage();
    CheckListing(listing);

    const auto image = hex::FlashImage;
    const auto top = hex::FlashImageTop;
    const auto lines = listing.lines();

    // A different image and listing before the second load.
    hex::FlashImage.fill(0x5A);
    hex::FlashImageTop = 7;
    listing.AppendLine("0000  stale");
    const hex::LoadResult second = hex::LoadHexFile(file.path(), listing);
    if (second.outcome != first.outcome || second.errorText != first.errorText)
        Fail("second load of the same file had another result");
    if (hex::FlashImageTop != top || hex::FlashImage != image || listing.lines() != lines)
        Fail("second load of the same file gave another image or listing");
    return 0;
}
