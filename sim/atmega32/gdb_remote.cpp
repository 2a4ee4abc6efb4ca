/*
 * Speaks gdb's remote protocol for one debugger session, on byte buffers and without a socket of
 * its own. Received bytes pass through a small state machine that collects a packet and checks its
 * sum; the packet is then handled by its first letter, and the answer is framed into an output
 * string that the owner sends and empties. Hex helpers and an address split turn gdb's arguments
 * into accesses to the target. The session keeps its own table of points, whether the part runs,
 * and the last stop and reply. A resume that does not stop at once is answered later, by a
 * reported stop or by an interrupt.
 */
#include "sim/atmega32/gdb_remote.h"

#include <algorithm>

namespace sim::gdb {

namespace {

constexpr std::string_view kErrSyntax = "E01"; // malformed arguments
constexpr std::string_view kErrRange = "E02";  // outside the part's memory or registers
constexpr std::string_view kErrTarget = "E03"; // the target refused (a space it cannot write, no room)
constexpr std::string_view kErrLength = "E04"; // more than a packet holds

constexpr char kHex[] = "0123456789abcdef";

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hex number of at most 32 bits (leading zeros aside); nothing else.
std::optional<std::uint32_t> ParseHex(std::string_view text)
{
    // An empty field, as after the comma in "10,", is an error and not zero.
    if (text.empty())
        return std::nullopt;
    // Wider than the result, so that the check after each digit sees the overflow: "100000000"
    // reaches 0x100000000 and is refused, while "0000000012" is 0x12.
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Hex pairs into bytes; nullopt for an odd count or a bad digit.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return bytes;
}

// The X packet's escaped binary: '}' then the byte xor 0x20.
std::optional<std::vector<std::uint8_t>> Unescape(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '}') {
            bytes.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        // A '}' at the very end has no byte to go with it.
        if (++i == text.size())
            return std::nullopt;
        // '}' followed by 0x03 gives 0x23, a '#', which sent plainly would have ended the packet.
        bytes.push_back(static_cast<std::uint8_t>(text[i] ^ 0x20));
    }
    return bytes;
}

void AppendHex(std::string& out, std::uint8_t byte)
{
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
}

// Without leading zeros.
std::string HexNumber(std::uint32_t value)
{
    std::string out;
    // The body runs once even for 0, which gives "0" and not an empty string.
    do {
        out.insert(out.begin(), kHex[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// `value`'s low `size` bytes, little-endian.
void AppendLittle(std::string& out, std::uint32_t value, std::size_t size)
{
    // Lowest byte first, the order gdb expects from this part: 0x0123 in two bytes is "2301".
    for (std::size_t i = 0; i < size; ++i)
        AppendHex(out, static_cast<std::uint8_t>(value >> (8 * i)));
}

// The reverse of AppendLittle. Bytes after the fourth are ignored, since they would shift past the
// 32 bits.
std::uint32_t Little(std::span<const std::uint8_t> bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i)
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

// "a,b", both hex.
struct Pair {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};
std::optional<Pair> ParsePair(std::string_view text)
{
    const auto comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    const auto first = ParseHex(text.substr(0, comma));
    const auto second = ParseHex(text.substr(comma + 1));
    if (!first || !second)
        return std::nullopt;
    return Pair{*first, *second};
}

struct Located {
    Space space = Space::Flash;
    std::uint32_t offset = 0;
    std::uint32_t window = 0; // bytes of gdb's address range for the space from `offset` on
};

// gdb has one flat address range for this part, with flash, data and EEPROM one after another. The
// tests go upwards, so no subtraction can pass below zero: kDataBase - 1 is the last flash
// address, kDataBase is data offset 0.
std::optional<Located> Locate(std::uint32_t address)
{
    if (address < kDataBase)
        return Located{Space::Flash, address, kDataBase - address};
    if (address < kEepromBase)
        return Located{Space::Data, address - kDataBase, kEepromBase - address};
    if (address < kSpacesEnd)
        return Located{Space::Eeprom, address - kEepromBase, kSpacesEnd - address};
    return std::nullopt;
}

// Bytes of the space a target has from `where` on (0 when `where` is past its end).
std::uint32_t Available(const Target& target, const Located& where)
{
    // offset + window is the full length of the space's range, so a memory larger than its range
    // is cut there and does not run into the next space. With 0x8000 bytes of memory, offset
    // 0x7ffe leaves 2; offset 0x9000 gives 0 by the comparison, before a subtraction could wrap.
    const std::uint32_t size = std::min(target.MemorySize(where.space), where.offset + where.window);
    return where.offset < size ? size - where.offset : 0;
}

// The sum is that of the payload bytes modulo 256: "OK" is 0x4f + 0x4b = 0x9a, sent as "$OK#9a".
// The payload is not escaped, so a reply must not contain '$', '#', '}' or '*'.
std::string Framed(std::string_view payload)
{
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back('$');
    std::uint8_t sum = 0;
    for (const char c : payload)
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    out.append(payload);
    out.push_back('#');
    AppendHex(out, sum);
    return out;
}

} // namespace

// The sizes fix the layout of the g and G packets, so kRegisterBytes must stay their sum over all
// register numbers; WriteRegisters cuts its data by them.
std::size_t RegisterSize(int number)
{
    if (number >= 0 && number <= kSreg)
        return 1;
    if (number == kSp)
        return 2;
    if (number == kPc)
        return 4;
    return 0;
}

// gdb shows the stop by this number: an interrupt from the user is 2, a crash 11, and the rest
// count as a trap, 5.
int SignalOf(const StopEvent& stop)
{
    constexpr int kSigInt = 2;
    constexpr int kSigTrap = 5;
    constexpr int kSigSegv = 11;
    switch (stop.kind) {
    case StopKind::Halted:
        return stop.interrupted ? kSigInt : kSigTrap;
    case StopKind::Crashed:
        return kSigSegv;
    case StopKind::Breakpoint:
    case StopKind::Step:
    case StopKind::Watch:
    case StopKind::Sleeping:
        break;
    }
    return kSigTrap;
}

// PointTable

bool PointTable::Insert(const Point& point)
{
    const bool watch = point.kind == PointKind::Write || point.kind == PointKind::Read ||
        point.kind == PointKind::Access;
    // Only watches are checked: for them the length is a range of data addresses, while BreakAt
    // compares the address alone.
    if (watch && (point.length == 0 || point.length > kEepromBase - kDataBase))
        return false;
    // Looked for before the table's limit, so gdb may repeat a point even when the table is full.
    // It is kept once, so one Remove clears it.
    if (std::find(points_.begin(), points_.end(), point) != points_.end())
        return true;
    if (points_.size() >= kMaxPoints)
        return false;
    points_.push_back(point);
    return true;
}

void PointTable::Remove(const Point& point)
{
    const auto found = std::find(points_.begin(), points_.end(), point);
    if (found != points_.end())
        points_.erase(found);
}

std::optional<PointKind> PointTable::BreakAt(std::uint32_t pc) const
{
    for (const Point& point : points_) {
        if ((point.kind == PointKind::Software || point.kind == PointKind::Hardware) && point.address == pc)
            return point.kind;
    }
    return std::nullopt;
}

// The result points into the table and holds only until the next Insert, Remove or Clear.
const Point* PointTable::WatchAt(std::uint32_t address, bool write) const
{
    for (const Point& point : points_) {
        const bool kindMatches = point.kind == PointKind::Access ||
            (write ? point.kind == PointKind::Write : point.kind == PointKind::Read);
        // Subtracting after the first comparison avoids address + length, which could wrap. A
        // point at 0x100 of length 2 matches 0x100 and 0x101 but not 0x102.
        if (kindMatches && address >= point.address && address - point.address < point.length)
            return &point;
    }
    return nullptr;
}

bool PointTable::HasBreakpoints() const
{
    return std::any_of(points_.begin(), points_.end(), [](const Point& point) {
        return point.kind == PointKind::Software || point.kind == PointKind::Hardware;
    });
}

bool PointTable::HasWatchpoints() const
{
    return std::any_of(points_.begin(), points_.end(), [](const Point& point) {
        return point.kind != PointKind::Software && point.kind != PointKind::Hardware;
    });
}

// Protocol

Protocol::Protocol(Target& target) : target_(target)
{
    // A debugger that connects finds the part stopped.
    target_.Halt();
}

Protocol::Protocol(Target& target, const SessionState& state) : target_(target)
{
    // Set before anything else, because a stop reply made further down depends on swbreak_ and
    // hwbreak_.
    noAck_ = (state.flags & SessionState::kNoAck) != 0;
    swbreak_ = (state.flags & SessionState::kSwbreak) != 0;
    hwbreak_ = (state.flags & SessionState::kHwbreak) != 0;
    // The count comes from outside and may be larger than the array.
    const std::size_t count = std::min<std::size_t>(state.pointCount, state.points.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Point& point = state.points[i];
        // A point this target cannot hold is left out and the session goes on without it.
        if (!Fits(point) || !target_.Supports(point.kind))
            continue;
        if (target_.InsertPoint(point))
            points_.Insert(point);
    }
    // The points are in place by now; resuming earlier could run past one of them.
    if ((state.flags & SessionState::kRunning) == 0) {
        target_.Halt();
        return;
    }
    // The debugger is still waiting for the answer to its own resume, so a stop found at once is
    // sent as that answer.
    if (const auto stop = target_.Resume()) {
        lastStop_ = *stop;
        Reply(StopReply(*stop));
        return;
    }
    running_ = true;
}

SessionState Protocol::State() const
{
    // Holds flags and points only. A half-received packet, output not yet sent and the last stop
    // are not in it.
    SessionState state;
    state.flags = (noAck_ ? SessionState::kNoAck : 0) | (swbreak_ ? SessionState::kSwbreak : 0) |
        (hwbreak_ ? SessionState::kHwbreak : 0) | (running_ ? SessionState::kRunning : 0);
    const auto& points = points_.Points();
    state.pointCount = static_cast<std::uint32_t>(std::min(points.size(), state.points.size()));
    std::copy_n(points.begin(), state.pointCount, state.points.begin());
    return state;
}

void Protocol::Receive(std::span<const std::uint8_t> bytes)
{
    for (const std::uint8_t byte : bytes) {
        // Tested for each byte, since a detach may come in the middle of a read; what follows it
        // is dropped.
        if (finished_)
            return;
        Byte(byte);
    }
}

void Protocol::Byte(std::uint8_t byte)
{
    // The state lasts between calls, so a packet may be split over reads at any byte.
    switch (parse_) {
    case Parse::Idle:
        if (byte == '$') {
            parse_ = Parse::Packet;
            packet_.clear();
            overflow_ = false;
            sum_ = 0;
        } else if (byte == 0x03) {
            // The interrupt is a bare byte outside a packet; within one it is data. When the part
            // is stopped gdb waits for no stop reply, and an extra one would be taken as the
            // answer to its next command.
            if (running_) {
                target_.Halt();
                running_ = false;
                StopEvent stop;
                stop.interrupted = true;
                lastStop_ = stop;
                Reply(StopReply(stop));
            }
        } else if (byte == '-' && !noAck_ && !lastReply_.empty()) {
            // '-' asks for the last reply again. It was kept framed, so it is sent as it was and
            // the command is not run twice.
            output_.append(lastReply_);
        }
        // '+' and anything else between packets: nothing to do.
        return;
    case Parse::Packet:
        if (byte == '#') {
            parse_ = Parse::Check1;
        } else if (byte == '$') {
            // A packet cut short by a fresh start: the old one is dropped.
            packet_.clear();
            overflow_ = false;
            sum_ = 0;
        } else {
            // The sum covers the bytes as sent, escapes included. It goes on past the size limit,
            // so a packet that is too long still gets E04 and not a '-' that would make gdb send
            // it again.
            sum_ = static_cast<std::uint8_t>(sum_ + byte);
            if (packet_.size() < kPacketSize)
                packet_.push_back(static_cast<char>(byte));
            else
                overflow_ = true;
        }
        return;
    case Parse::Check1:
        // For "9a" this gives 0x90 and the next digit makes it 0x9a. A bad digit leaves -1, which
        // no sum can equal.
        given_ = HexDigit(static_cast<char>(byte));
        given_ = given_ < 0 ? -1 : given_ << 4;
        parse_ = Parse::Check2;
        return;
    case Parse::Check2: {
        const int low = HexDigit(static_cast<char>(byte));
        given_ = given_ < 0 || low < 0 ? -1 : given_ | low;
        parse_ = Parse::Idle;
        EndPacket();
        return;
    }
    }
}

void Protocol::EndPacket()
{
    // With acks off, a damaged packet is dropped without an answer.
    if (given_ != sum_) {
        if (!noAck_)
            output_.push_back('-');
        return;
    }
    // The ack goes out before the command runs, so it stands ahead of the reply in the output.
    if (!noAck_)
        output_.push_back('+');
    if (overflow_) {
        Reply(kErrLength);
        return;
    }
    Handle(packet_);
}

void Protocol::Reply(std::string_view payload)
{
    lastReply_ = Framed(payload);
    output_.append(lastReply_);
}

std::string Protocol::StopReply(const StopEvent& stop) const
{
    std::string reply = "T";
    AppendHex(reply, static_cast<std::uint8_t>(SignalOf(stop)));
    // The named reasons are sent only to a debugger that said it knows them. A software breakpoint
    // then gives "T05swbreak:;", otherwise plain "T05".
    if (stop.kind == StopKind::Breakpoint) {
        if (stop.point == PointKind::Hardware && hwbreak_)
            reply += "hwbreak:;";
        else if (stop.point == PointKind::Software && swbreak_)
            reply += "swbreak:;";
    } else if (stop.kind == StopKind::Watch) {
        reply += stop.point == PointKind::Read ? "rwatch:" : stop.point == PointKind::Access ? "awatch:" : "watch:";
        // A write watch hit at 0x800100 gives "T05watch:800100;".
        reply += HexNumber(stop.watchAddress) + ";";
    }
    return reply;
}

void Protocol::Handle(std::string_view packet)
{
    if (packet.empty()) {
        Reply("");
        return;
    }
    const char command = packet.front();
    const std::string_view args = packet.substr(1);
    switch (command) {
    case '?':
        Reply(StopReply(lastStop_));
        return;
    case 'g':
        Reply(ReadRegisters());
        return;
    case 'G':
        Reply(WriteRegisters(args));
        return;
    case 'p':
        Reply(ReadRegister(args));
        return;
    case 'P':
        Reply(WriteRegister(args));
        return;
    case 'm':
        Reply(ReadMemory(args));
        return;
    case 'M':
        Reply(WriteMemory(args, false));
        return;
    case 'X':
        Reply(WriteMemory(args, true));
        return;
    case 'c':
    case 'C':
    case 's':
    case 'S':
        // No value means that the part now runs: gdb gets its answer when it stops, not here.
        if (const auto reply = Resume(args, command == 'C' || command == 'S', command == 's' || command == 'S'))
            Reply(*reply);
        return;
    case 'Z':
    case 'z':
        Reply(ChangePoint(args, command == 'Z'));
        return;
    case 'H':
    case 'T':
        Reply("OK"); // one thread, always alive
        return;
    // gdb expects no reply to k, unlike vKill below. Both let the part go on as a detach does.
    case 'k':
        Detach();
        return;
    case 'D':
        // Detach leaves the output alone, so this OK is still sent.
        Reply("OK");
        Detach();
        return;
    case 'q':
    case 'Q':
        Reply(Query(packet));
        return;
    case 'v':
        if (packet.starts_with("vKill")) {
            Reply("OK");
            Detach();
            return;
        }
        Reply(""); // vCont? among them: gdb then resumes with c and s
        return;
    default:
        Reply("");
        return;
    }
}

void Protocol::Detach()
{
    // This ends the session for good: nothing sets finished_ back, and Receive and ReportStop do
    // nothing from here on.
    target_.Detach();
    points_.Clear();
    running_ = false;
    finished_ = true;
}

std::string Protocol::ReadRegisters()
{
    std::string out;
    out.reserve(2 * kRegisterBytes);
    // The values follow each other without separators, so gdb finds a register by its place alone.
    // A PC of 0x1234 reads "34120000".
    for (int number = 0; number < kRegisterCount; ++number)
        AppendLittle(out, target_.ReadRegister(number), RegisterSize(number));
    return out;
}

std::string Protocol::WriteRegisters(std::string_view hex)
{
    const auto bytes = ParseHexBytes(hex);
    // The full length is checked before the first write: a short packet changes no register, and
    // each subspan below stays inside the data.
    if (!bytes || bytes->size() != kRegisterBytes)
        return std::string(kErrSyntax);
    std::size_t at = 0;
    for (int number = 0; number < kRegisterCount; ++number) {
        const std::size_t size = RegisterSize(number);
        target_.WriteRegister(number, Little(std::span(*bytes).subspan(at, size)));
        at += size;
    }
    return "OK";
}

std::string Protocol::ReadRegister(std::string_view args)
{
    const auto number = ParseHex(args);
    if (!number)
        return std::string(kErrSyntax);
    // Register numbers are hex, so "p22" means register 34. Compared unsigned, before the cast
    // could make a large number negative.
    if (*number >= static_cast<std::uint32_t>(kRegisterCount))
        return std::string(kErrRange);
    const int n = static_cast<int>(*number);
    std::string out;
    AppendLittle(out, target_.ReadRegister(n), RegisterSize(n));
    return out;
}

std::string Protocol::WriteRegister(std::string_view args)
{
    const auto equals = args.find('=');
    if (equals == std::string_view::npos)
        return std::string(kErrSyntax);
    const auto number = ParseHex(args.substr(0, equals));
    const auto bytes = ParseHexBytes(args.substr(equals + 1));
    if (!number || !bytes)
        return std::string(kErrSyntax);
    if (*number >= static_cast<std::uint32_t>(kRegisterCount))
        return std::string(kErrRange);
    const int n = static_cast<int>(*number);
    // The value must have the register's exact size: for the stack pointer, "5f04" sets 0x045f and
    // "5f" is refused.
    if (bytes->size() != RegisterSize(n))
        return std::string(kErrSyntax);
    target_.WriteRegister(n, Little(*bytes));
    return "OK";
}

std::string Protocol::ReadMemory(std::string_view args)
{
    const auto pair = ParsePair(args);
    if (!pair)
        return std::string(kErrSyntax);
    const auto [address, length] = *pair;
    // The reply is two hex digits a byte.
    if (length > kPacketSize / 2)
        return std::string(kErrLength);
    const auto where = Locate(address);
    if (!where || length == 0)
        return std::string(kErrRange);
    // A read across the end of a space gives what there is.
    const std::uint32_t count = std::min(length, Available(target_, *where));
    // A short read is an answer, an empty one an error. With 0x8000 bytes of flash, "7ffe,4" gives
    // two bytes and "8000,4" ends here.
    if (count == 0)
        return std::string(kErrRange);
    std::vector<std::uint8_t> bytes(count);
    target_.ReadMemory(where->space, where->offset, bytes);
    std::string out;
    out.reserve(2 * count);
    for (const std::uint8_t byte : bytes)
        AppendHex(out, byte);
    return out;
}

std::string Protocol::WriteMemory(std::string_view args, bool binary)
{
    // The first colon ends the header; binary data after it may hold more of them.
    const auto colon = args.find(':');
    if (colon == std::string_view::npos)
        return std::string(kErrSyntax);
    const auto pair = ParsePair(args.substr(0, colon));
    if (!pair)
        return std::string(kErrSyntax);
    const auto [address, length] = *pair;
    const std::string_view data = args.substr(colon + 1);
    const auto bytes = binary ? Unescape(data) : ParseHexBytes(data);
    // The length counts decoded bytes, not characters sent: an escaped byte is two characters but
    // counts as one.
    if (!bytes || bytes->size() != length)
        return std::string(kErrSyntax);
    if (length == 0)
        return "OK"; // gdb's probe for X
    const auto where = Locate(address);
    // Unlike a read, a write that would cross the end is refused whole, so nothing is written in
    // part.
    if (!where || Available(target_, *where) < length)
        return std::string(kErrRange);
    return target_.WriteMemory(where->space, where->offset, *bytes) ? "OK" : std::string(kErrTarget);
}

std::string Protocol::ChangePoint(std::string_view args, bool insert)
{
    // type,address,kind[;conditions]: conditions are not evaluated here.
    const std::string_view fields = args.substr(0, args.find(';'));
    const auto firstComma = fields.find(',');
    if (firstComma == std::string_view::npos)
        return std::string(kErrSyntax);
    const auto type = ParseHex(fields.substr(0, firstComma));
    const auto pair = ParsePair(fields.substr(firstComma + 1));
    if (!type || !pair)
        return std::string(kErrSyntax);
    // The cast below needs PointKind's values to be the packet's type numbers, with Access the
    // last. An empty reply tells gdb that the type is not supported.
    if (*type > static_cast<std::uint32_t>(PointKind::Access))
        return "";
    Point point;
    point.kind = static_cast<PointKind>(*type);
    point.address = pair->first;
    point.length = pair->second;
    if (!target_.Supports(point.kind))
        return "";
    const bool breakpoint = point.kind == PointKind::Software || point.kind == PointKind::Hardware;
    if (breakpoint)
        point.length = 2; // gdb's kind: the instruction's size
    // Checked for removal too, so the target is handed only points that fit it.
    if (!Fits(point))
        return std::string(kErrRange);
    // Removing a point that is not in the table is also OK.
    if (!insert) {
        target_.RemovePoint(point);
        points_.Remove(point);
        return "OK";
    }
    // The target is asked first: when it refuses, the table stays as it was.
    if (!target_.InsertPoint(point))
        return std::string(kErrTarget);
    points_.Insert(point);
    return "OK";
}

bool Protocol::Fits(const Point& point) const
{
    if (point.kind == PointKind::Software || point.kind == PointKind::Hardware) {
        // An instruction in flash.
        return point.length == 2 && point.address < target_.MemorySize(Space::Flash) && point.address < kDataBase &&
            point.address % 2 == 0;
    }
    // A kind from a saved session has not passed ChangePoint's check and could be any number.
    if (point.kind > PointKind::Access)
        return false;
    // A watch must lie wholly in data memory: if one byte is left from its address on, a length of
    // 2 does not fit.
    const auto where = Locate(point.address);
    return where && where->space == Space::Data && point.length != 0 && Available(target_, *where) >= point.length;
}

// Returns the reply to send now, an error or a stop, or nothing when the part runs on and the
// reply comes later.
std::optional<std::string> Protocol::Resume(std::string_view args, bool withSignal, bool step)
{
    // C sig[;addr], S sig[;addr]: the signal means nothing to the part.
    if (withSignal) {
        const auto semicolon = args.find(';');
        // The signal must still be a number, though it is not used.
        if (!ParseHex(args.substr(0, semicolon)))
            return std::string(kErrSyntax);
        // "05;100" leaves "100" as the address; "05" leaves nothing, and the part goes on from
        // where it is.
        args = semicolon == std::string_view::npos ? std::string_view() : args.substr(semicolon + 1);
    }
    if (!args.empty()) {
        const auto address = ParseHex(args);
        if (!address)
            return std::string(kErrSyntax);
        // An address is in bytes and instructions are 16-bit words, so it must be even. It is
        // checked before the PC is touched.
        if (*address >= target_.MemorySize(Space::Flash) || *address % 2 != 0)
            return std::string(kErrRange);
        target_.WriteRegister(kPc, *address);
    }
    if (step) {
        // A step is over when the call returns, so running_ stays false and the reply goes at
        // once.
        lastStop_ = target_.Step();
        return StopReply(lastStop_);
    }
    if (const auto stop = target_.Resume()) {
        lastStop_ = *stop;
        return StopReply(lastStop_);
    }
    running_ = true;
    return std::nullopt;
}

void Protocol::ReportStop(const StopEvent& stop)
{
    // Each resume gets one stop reply. If an interrupt has already answered it, a stop reported
    // afterwards is dropped.
    if (!running_ || finished_)
        return;
    running_ = false;
    lastStop_ = stop;
    Reply(StopReply(stop));
}

std::string Protocol::Query(std::string_view packet)
{
    if (packet.starts_with("qSupported")) {
        const std::string_view features = packet.substr(std::string_view("qSupported").size());
        // Set from this packet alone, so a feature that gdb does not name is off again.
        swbreak_ = features.find("swbreak+") != std::string_view::npos;
        hwbreak_ = features.find("hwbreak+") != std::string_view::npos;
        // The size is written in hex, as gdb reads it. It is the same limit at which Byte stops
        // storing a packet.
        return "PacketSize=" + HexNumber(kPacketSize) + ";QStartNoAckMode+;swbreak+;hwbreak+";
    }
    if (packet == "QStartNoAckMode") {
        // The OK still goes with an ack ('+' already sent); none after it.
        noAck_ = true;
        return "OK";
    }
    if (packet == "qAttached" || packet.starts_with("qAttached:"))
        return "1"; // the part ran before: detach, never kill, when gdb quits
    // The part is shown as a single thread, number 1: the list is "m1" and then "l" for its end.
    if (packet == "qC")
        return "QC1";
    if (packet == "qfThreadInfo")
        return "m1";
    if (packet == "qsThreadInfo")
        return "l";
    // OK means that no symbol addresses are wanted.
    if (packet.starts_with("qSymbol"))
        return "OK";
    // Empty for anything unknown, on which gdb does without it.
    return "";
}

} // namespace sim::gdb
