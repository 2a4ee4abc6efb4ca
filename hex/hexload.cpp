#include "hex/hexload.h"

#include "common/ioerror.h"
#include "common/textfile.h"
#include "hex/flashimage.h"
#include "hex/hexconv.h"

#include <cstdio>
#include <string_view>

namespace hex {

namespace {

constexpr std::string_view kContinuationStart = "     ";
constexpr std::size_t kFixedFieldsEnd = 7; // byte count and address: positions 2-7

std::string AddressText(long address)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04lX", address);
    return buf;
}

LoadResult Failure(const std::string& text)
{
    return {LoadOutcome::Error, common::ErrorBoxText(text)};
}

// Writes the record's lines as they stand; used at the record's end and when
// an error stops it half-way, so the listing shows what was stored.
void FlushRecord(common::LineModel& listing, int recordRow, const std::string& recordLine,
                 const std::string& continuation)
{
    listing.ReplaceLine(recordRow, recordLine);
    if (!continuation.empty())
        listing.ReplaceLine(recordRow + 1, continuation);
}

} // namespace

std::string RecordLineStart(std::uint16_t address)
{
    return ByteToHex(address >> 8) + ByteToHex(address & 0xFF) + " ";
}

LoadResult LoadHexFile(const std::string& path, common::LineModel& listing)
{
    if (path.empty())
        return {};
    common::TextReader reader;
    if (reader.Open(path) != 0)
        return {}; // a file that cannot be opened loads nothing, silently

    FlashImageTop = 0;
    listing.Clear();
    FlashImage.fill(0xFF);

    std::string line;
    long lineNumber = 0;
    for (;;) {
        if (!reader.ReadLine(line)) {
            if (reader.Error() != 0)
                return Failure(common::IoErrorText(reader.Error()));
            break; // the end of the file ends the load like an end record
        }
        ++lineNumber;
        // A lone LF stays in its line, so a file with LF-only line ends reads
        // as one line holding every record: only the first would be stored and
        // the rest lost without a word. Refuse such a file instead.
        if (const auto lf = line.find('\n'); lf != std::string::npos && line.find(':', lf) != std::string::npos)
            return Failure("Zeile " + std::to_string(lineNumber)
                           + " der HEX-Datei enthält weitere Datensätze hinter einem LF ohne CR; "
                             "die Zeilen müssen mit CR LF enden");
        const std::string_view text(line);
        const auto field = [&text](std::size_t position) { return HexToByte(text.substr(position - 1, 2)); };

        if (text.size() < kFixedFieldsEnd)
            return Failure("Zeile " + std::to_string(lineNumber) + " der HEX-Datei ist zu kurz für ihre Felder");
        const int count = field(2);
        const auto address = static_cast<std::uint16_t>(256 * field(4) + field(6));
        // The record type (positions 8-9) is never read, so an end record
        // needs only its first seven characters.
        const std::size_t needed = count == 0 ? kFixedFieldsEnd : 9u + 2u * static_cast<unsigned>(count);
        if (text.size() < needed)
            return Failure("Zeile " + std::to_string(lineNumber) + " der HEX-Datei ist zu kurz für ihre "
                           + std::to_string(count) + " Datenbytes");

        if (listing.LineCount() > kListingLimit)
            listing.Clear();
        const int recordRow = listing.LineCount();
        std::string recordLine = RecordLineStart(address);
        std::string continuation;
        listing.AppendLine(recordLine);

        for (int k = 1; k <= count; ++k) {
            const std::uint8_t value = field(2 * static_cast<std::size_t>(k) + 8);
            const long target = static_cast<long>(address) + k - 1;
            if (target >= kFlashImageSize) {
                FlushRecord(listing, recordRow, recordLine, continuation);
                return Failure("Zeile " + std::to_string(lineNumber) + ": Adresse " + AddressText(target)
                               + " liegt außerhalb des Flash-Speichers (höchstens "
                               + AddressText(kFlashImageSize - 1) + "), es wurde nichts programmiert");
            }
            FlashImage[static_cast<std::size_t>(target)] = value;
            if (FlashImageTop < target + 1)
                FlashImageTop = static_cast<std::uint16_t>(target + 1);
            if (k == 17) {
                continuation = kContinuationStart;
                listing.AppendLine(continuation);
            }
            std::string& into = k <= 16 ? recordLine : continuation;
            into += ' ';
            into += ByteToHex(value);
        }
        FlushRecord(listing, recordRow, recordLine, continuation);
        if (count == 0)
            break;
    }
    return {LoadOutcome::Loaded, {}};
}

} // namespace hex
