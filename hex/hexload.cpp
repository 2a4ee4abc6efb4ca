#include "hex/hexload.h"

#include "common/ioerror.h"
#include "common/textfile.h"
#include "hex/flashimage.h"
#include "hex/hexconv.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <sys/stat.h>

namespace hex {

namespace {

constexpr std::string_view kContinuationStart = "     ";
// Colon, byte count, address (two fields), type and checksum.
constexpr std::size_t kRecordFrameLength = 11;

constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kEndOfFile = 0x01;
constexpr std::uint8_t kExtendedSegmentAddress = 0x02;
constexpr std::uint8_t kStartSegmentAddress = 0x03;
constexpr std::uint8_t kExtendedLinearAddress = 0x04;
constexpr std::uint8_t kStartLinearAddress = 0x05;

using Image = std::array<std::uint8_t, kFlashImageSize>;

std::string AddressText(std::uint64_t address)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04llX", static_cast<unsigned long long>(address));
    return buf;
}

// A character for a message: printable ones in quotes, others by code, so
// that the (UTF-8) message never carries a stray byte of the file.
std::string CharText(char c)
{
    const auto code = static_cast<unsigned char>(c);
    if (code > 0x20 && code < 0x7F)
        return std::string("\"") + c + "\"";
    return "Code " + ByteToHex(code);
}

LoadResult Failure(const std::string& text)
{
    return {LoadOutcome::Error, common::ErrorBoxText(text)};
}

constexpr std::string_view kNotLoaded = ". Die Datei wurde nicht geladen, es wurde nichts gelöscht oder programmiert";

// `fault` goes straight after "Zeile <n> der HEX-Datei".
LoadResult Refused(long lineNumber, const std::string& fault)
{
    return Failure("Zeile " + std::to_string(lineNumber) + " der HEX-Datei" + fault + std::string(kNotLoaded));
}

// The file ended (at its end or at a Ctrl-Z) after `lines` lines without an
// end record: it is empty, or cut short, as a broken download leaves it.
LoadResult EndedEarly(long lines, bool anyRecord, bool atCtrlZ)
{
    std::string text;
    if (lines == 0)
        text = atCtrlZ ? "Die HEX-Datei ist leer: sie beginnt mit einem Strg-Z-Zeichen (Code 1A), das sie beendet"
                       : "Die HEX-Datei ist leer";
    else if (atCtrlZ)
        text = "Die HEX-Datei endet nach Zeile " + std::to_string(lines)
               + " mit einem Strg-Z-Zeichen (Code 1A), vor dem Endedatensatz (Typ 01)";
    else if (!anyRecord)
        text = "Die HEX-Datei enthält keinen Datensatz, nur Leerzeilen";
    else
        text = "Die HEX-Datei endet nach Zeile " + std::to_string(lines)
               + " ohne Endedatensatz (Typ 01): sie ist unvollständig";
    return Failure(text + std::string(kNotLoaded));
}

// A file that cannot be opened, for the input/output error `ioCode`.
std::string CannotOpen(const std::string& path, int ioCode)
{
    return "Die Datei \"" + path + "\" lässt sich nicht öffnen (" + common::IoErrorText(ioCode)
           + "). Es wurde nichts gelöscht oder programmiert";
}

// What a path that is no regular file names, for the message.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "ein Ordner";
    if (S_ISFIFO(mode))
        return "eine benannte Pipe (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "ein Gerät";
    if (S_ISSOCK(mode))
        return "ein Socket";
    return "etwas anderes";
}

// Looks at `path` without opening it: opening a FIFO for reading waits for
// a writer, and opening a device can act on it. Returns the error box's text
// for a path that is missing, out of reach or no regular file (a symbolic
// link to a regular file is one); empty when it can be opened.
std::string NotARegularFile(const std::string& path)
{
    struct stat st {};
    errno = 0;
    if (::stat(path.c_str(), &st) != 0)
        return CannotOpen(path, common::IoCodeFromErrno(errno ? errno : ENOENT));
    if (!S_ISREG(st.st_mode))
        return "Die Datei \"" + path + "\" ist keine gewöhnliche Datei, sondern " + KindOf(st.st_mode)
               + ". Es wurde nichts gelöscht oder programmiert";
    return {};
}

// A line of blanks and tabs only, or an empty one, as editors leave them:
// skipped. A line that long was cut by the reader and may hide a record
// behind its blanks, so it is checked as a record (and refused).
bool IsBlankLine(std::string_view text)
{
    return text.size() < common::TextReader::kMaxLineLength
           && text.find_first_not_of(" \t") == std::string_view::npos;
}

struct Record {
    int count = 0;
    std::uint16_t address = 0;
    std::uint8_t type = 0;
    std::string_view text; // the whole line
    // Data byte k (from 1), at positions 2k+8 and 2k+9 of the line.
    std::uint8_t Data(int k) const { return HexToByte(text.substr(2 * static_cast<std::size_t>(k) + 7, 2)); }
};

// Checks that `text` is a sound record and decodes its fixed fields into
// `record`; returns the fault (for Refused), empty when it is sound. Reads
// nothing beyond the end of the line.
std::string CheckRecord(std::string_view text, Record& record)
{
    if (text.empty())
        return " ist leer";
    if (text[0] != ':')
        return " beginnt nicht mit einem Doppelpunkt, sondern mit " + CharText(text[0]);
    const auto notHex = [&text](std::size_t index) {
        return ": Zeichen " + std::to_string(index + 1) + " (" + CharText(text[index])
               + ") ist keine Hexadezimalziffer";
    };
    for (std::size_t i = 1; i < 3 && i < text.size(); ++i)
        if (!IsHexDigit(text[i]))
            return notHex(i);
    if (text.size() < 3)
        return " ist zu kurz für ihre Felder";
    const int count = HexToByte(text.substr(1, 2));
    const std::size_t length = kRecordFrameLength + 2 * static_cast<std::size_t>(count);
    for (std::size_t i = 3; i < length && i < text.size(); ++i)
        if (!IsHexDigit(text[i]))
            return notHex(i);
    if (text.size() < length)
        return count == 0 ? " ist zu kurz für ihre Felder"
                          : " ist zu kurz für ihre " + std::to_string(count) + " Datenbytes";

    unsigned sum = 0;
    for (std::size_t i = 1; i + 2 < length; i += 2)
        sum += HexToByte(text.substr(i, 2));
    const std::uint8_t checksum = HexToByte(text.substr(length - 2, 2));
    const auto expected = static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
    if (checksum != expected)
        return ": falsche Prüfsumme " + ByteToHex(checksum) + ", richtig wäre " + ByteToHex(expected);
    // Blanks and tabs that an editor left are harmless; anything else could
    // be a record run into this one without its line end.
    if (text.find_first_not_of(" \t", length) != std::string_view::npos)
        return ": hinter der Prüfsumme stehen weitere Zeichen";

    record.count = count;
    record.address = static_cast<std::uint16_t>(256 * HexToByte(text.substr(3, 2)) + HexToByte(text.substr(5, 2)));
    record.type = HexToByte(text.substr(7, 2));
    record.text = text;
    return {};
}

// Lists a record as the record line and, from its 17th byte on, one
// continuation line (bytes 17 to n, in the columns of bytes 1 to n - 16).
void ListRecord(common::LineModel& listing, const Record& record)
{
    if (listing.LineCount() > kListingLimit)
        listing.Clear();
    std::string recordLine = RecordLineStart(record.address);
    std::string continuation;
    for (int k = 1; k <= record.count; ++k) {
        if (k == 17)
            continuation = kContinuationStart;
        std::string& into = k <= 16 ? recordLine : continuation;
        into += ' ';
        into += ByteToHex(record.Data(k));
    }
    listing.AppendLine(recordLine);
    if (!continuation.empty())
        listing.AppendLine(continuation);
}

std::uint64_t ExtendedAddressValue(const Record& record)
{
    return 256u * record.Data(1) + record.Data(2);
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
    if (const std::string fault = NotARegularFile(path); !fault.empty())
        return Failure(fault);
    common::TextReader reader(common::LoneLf::EndsLine);
    if (const int code = reader.Open(path); code != 0)
        return Failure(CannotOpen(path, code));

    // The scratch load; the module state changes only once the file is sound.
    Image image;
    image.fill(0xFF);
    std::uint16_t top = 0;
    common::VectorLineModel lines;
    std::uint64_t base = 0;

    std::string line;
    long lineNumber = 0;
    bool anyRecord = false; // a line that is not blank
    for (;;) {
        if (!reader.ReadLine(line)) {
            if (reader.Error() != 0)
                return Failure(common::IoErrorText(reader.Error()));
            // Only an end record ends a whole file; a file that ends before
            // it is empty or was cut short.
            return EndedEarly(lineNumber, anyRecord, reader.AtCtrlZ());
        }
        ++lineNumber;
        if (IsBlankLine(line))
            continue;
        anyRecord = true;
        Record record;
        if (const std::string fault = CheckRecord(line, record); !fault.empty())
            return Refused(lineNumber, fault);

        switch (record.type) {
        case kData:
            for (int k = 1; k <= record.count; ++k) {
                const std::uint64_t target = base + record.address + static_cast<unsigned>(k - 1);
                if (target >= kFlashImageSize)
                    return Refused(lineNumber, ": Adresse " + AddressText(target)
                                                   + " liegt außerhalb des Flash-Speichers (0000 bis "
                                                   + AddressText(kFlashImageSize - 1) + ")");
                image[static_cast<std::size_t>(target)] = record.Data(k);
                if (top < target + 1)
                    top = static_cast<std::uint16_t>(target + 1);
            }
            break;
        case kExtendedSegmentAddress:
        case kExtendedLinearAddress:
            if (record.count != 2)
                return Refused(lineNumber, ": ein Datensatz vom Typ " + ByteToHex(record.type)
                                               + " muss 2 Datenbytes haben, nicht "
                                               + std::to_string(record.count));
            base = record.type == kExtendedSegmentAddress ? ExtendedAddressValue(record) * 16
                                                          : ExtendedAddressValue(record) * 65536;
            break;
        case kEndOfFile:
        case kStartSegmentAddress:
        case kStartLinearAddress:
            break; // a start address is no flash content: the part starts where its fuses say
        default:
            return Refused(lineNumber, ": unbekannter Datensatztyp " + ByteToHex(record.type));
        }
        ListRecord(lines, record);
        if (record.type == kEndOfFile)
            break;
    }

    FlashImage = image;
    FlashImageTop = top;
    FlashImageLoaded = true;
    listing.Clear();
    for (const std::string& l : lines.lines())
        listing.AppendLine(l);
    return {LoadOutcome::Loaded, {}};
}

} // namespace hex
