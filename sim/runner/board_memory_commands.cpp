/*
 * Copies a board file's memory out to a file, or programs a hex file into its flash, and returns
 * exit statuses. Either way the refusals come first: the output path for a dump, the whole hex
 * file for a load. Loading reads, changes and saves under one lock, so another holder of that lock
 * cannot save in between.
 */
#include "sim/runner/board_memory_commands.h"

#include "common/linemodel.h"
#include "hex/flashimage.h"
#include "hex/hexload.h"
#include "sim/board/board_file.h"
#include "sim/runner/intel_hex_dump.h"
#include "sim/runner/output_path.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <span>

namespace sim {

namespace {

int Say(int status, const std::string& message)
{
    std::fprintf(stderr, "talven-board: %s\n", message.c_str());
    return status;
}

bool WriteOut(const std::string& path, const char* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    // Closed before the result is taken, because buffered bytes may fail only when flushed, as on
    // a full disk.
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int DumpMemory(const std::string& board, DumpedMemory memory, DumpForm form, const std::string& out)
{
    std::string error;
    // The dump must not take the board's place: refused before anything is read or written.
    if (!CheckOutputPath(board, out, memory == DumpedMemory::Flash ? "flash dump" : "EEPROM dump", &error))
        return Say(125, error);
    AvrMemories memories;
    if (!LoadBoardFile(board, &memories, &error))
        return Say(1, error);
    // A view into memories, not a copy, so memories must stay alive until the write is done.
    const std::span<const std::uint8_t> bytes = memory == DumpedMemory::Flash
                                                    ? std::span<const std::uint8_t>(memories.flash)
                                                    : std::span<const std::uint8_t>(memories.eeprom);
    bool written = false;
    if (form == DumpForm::IntelHex) {
        const std::string text = UsedBytesAsIntelHex(bytes);
        written = WriteOut(out, text.data(), text.size());
    } else {
        written = WriteOut(out, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return written ? 0 : Say(1, "cannot write " + out);
}

int LoadFlash(const std::string& board, const std::string& hexPath)
{
    static_assert(hex::kFlashImageSize == kFlashSize);
    // The whole file first: a refused one never reaches the board.
    common::VectorLineModel listing;
    const hex::LoadResult loaded = hex::LoadHexFile(hexPath, listing);
    if (loaded.outcome != hex::LoadOutcome::Loaded)
        return Say(125, "cannot load " + hexPath + ": " + loaded.errorText);

    BoardFile file;
    std::string error;
    if (!file.Open(board, &error) || !file.Lock(BoardFile::kLockWait, &error))
        return Say(1, error);
    AvrMemories memories = AvrMemories::Factory();
    // A failed load skips the save, so the file is not overwritten with factory contents.
    bool ok = !file.Exists() || file.Load(&memories, &error);
    if (ok) {
        // The loader leaves its image in the global hex::FlashImage. The copy fills the whole
        // flash, relying on the sizes asserted equal above.
        std::copy(hex::FlashImage.begin(), hex::FlashImage.end(), memories.flash.begin());
        ok = file.Save(memories, &error);
    }
    file.Unlock();
    return ok ? 0 : Say(1, error);
}

} // namespace sim
