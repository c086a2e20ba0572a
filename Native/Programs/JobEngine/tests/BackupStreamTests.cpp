/*
 * Drives CBackupStreamWriter with a sink lambda that collects or counts what it is handed, then
 * checks the bytes, the cuts and the returned errors. SampleStream issues a fixed run of commands
 * and returns the joined bytes. One test parses them back into commands and compares fields by
 * offset, while another compares the streams made with different piece sizes. The last two use
 * small sinks of their own to check a failing sink and refused arguments.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "BackupStream.h"
#include "Errors.h"
#include "StreamParse.h"
#include "Text.h"

using namespace jobengine;
using jobengine_test::ParsedCommand;
using jobengine_test::ParseStream;

namespace {

// Writes one session's stream with every command through a writer cutting at
// pieceSize. *fromData: the bytes the sink got straight from the disk data's buffer.
std::vector<BYTE> SampleStream(DWORD pieceSize, std::vector<DWORD>* pieces = nullptr, size_t* fromData = nullptr) {
    std::vector<BYTE> out;
    // Declared before the writer and never resized: the sink compares its pointers with this
    // buffer's address range, so the buffer must stay where it is.
    std::vector<BYTE> data(3 * 65536);
    if (fromData) *fromData = 0;
    CBackupStreamWriter w(
        [&](const BYTE* p, DWORD n) {
            out.insert(out.end(), p, p + n);
            if (pieces) pieces->push_back(n);
            if (fromData && p >= data.data() && p < data.data() + data.size()) *fromData += n;
            return DWORD{0};
        },
        pieceSize);
    // The values wrap at 256, running 7 to 255 and then from 0 again, so the first byte is 7.
    std::iota(data.begin(), data.end(), BYTE{7});
    EXPECT_EQ(w.InitBackup(L"VStore"), 0u);
    CreateDiskArgs d;
    d.disk = 2;
    d.parentDisk = 1;
    d.parentSession = 5;
    d.geometry = GeometryForSize(1ull << 30);
    d.diskSize = 1ull << 30;
    d.compressionLevel = 1;
    EXPECT_EQ(w.CreateDisk(d), 0u);
    // The offset, 0xFFFE000000, needs 64 bits; the ull suffix keeps the product from wrapping at
    // 32.
    EXPECT_EQ(w.DiskData(2, 0x7FFF0000ull * 512, data.data(), static_cast<DWORD>(data.size())), 0u);
    // Also wider than 32 bits: cut to a DWORD it would read back as 0x23456789.
    EXPECT_EQ(w.SetBackupSize(2, 0x123456789ull), 0u);
    EXPECT_EQ(w.CloseDisk(2), 0u);
    EXPECT_EQ(w.CreateBlock(9, SECTION_SESSION_HEADER), 0u);
    EXPECT_EQ(w.BlockData(9, 0, "abc", 3), 0u);
    EXPECT_EQ(w.CreateBlock(10, SECTION_VHD, 2), 0u);
    EXPECT_EQ(w.DummyData(1000), 0u);
    EXPECT_EQ(w.EndOfStream(), 0u);
    EXPECT_EQ(w.Flush(), 0u);
    // Compared only after Flush, when no gathered bytes are still waiting in the writer.
    EXPECT_EQ(w.BytesProduced(), out.size());
    return out;
}

}  // namespace

TEST(BackupStream, RecordsCarryTheirArgumentsAtTheirOffsets) {
    const std::vector<BYTE> s = SampleStream(1u << 20);
    std::vector<ParsedCommand> cmds;
    // These two checks must end the test on failure, because everything below indexes cmds up to
    // 9.
    ASSERT_TRUE(ParseStream(s, &cmds));
    ASSERT_EQ(cmds.size(), 10u);
    const DWORD order[] = {CMD_INIT_BACKUP,  CMD_CREATE_DISK, CMD_DISK_DATA,    CMD_SET_BACKUP_SIZE, CMD_CLOSE_DISK,
                           CMD_CREATE_BLOCK, CMD_BLOCK_DATA,  CMD_CREATE_BLOCK, CMD_DUMMY_DATA,      CMD_EOS};
    for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(cmds[i].command, order[i]) << i;

    // The name field starts at byte 8 and holds 252 UTF-16 units, 504 bytes, so it ends at byte
    // 512.
    EXPECT_EQ(plat::FromU16Field(reinterpret_cast<const char16_t*>(cmds[0].record.data() + 8), 252), L"VStore");
    const ParsedCommand& cd = cmds[1];
    EXPECT_EQ(cd.Arg<DWORD>(8), 2u);
    EXPECT_EQ(cd.Arg<DWORD>(12), 1u);
    EXPECT_EQ(cd.Arg<DWORD>(16), 5u);
    // Cylinders of 255 heads, 63 sectors and 512 bytes: 1073741824 / 8225280 rounds down to 130.
    EXPECT_EQ(cd.Arg<int64_t>(20), static_cast<int64_t>((1ull << 30) / (255 * 63 * 512)));
    EXPECT_EQ(cd.Arg<DWORD>(40), 512u);  // bytes per sector, last field of the geometry
    EXPECT_EQ(cd.Arg<uint64_t>(44), 1ull << 30);
    EXPECT_EQ(cd.Arg<DWORD>(52), 1u);
    const ParsedCommand& dd = cmds[2];
    EXPECT_EQ(dd.Arg<DWORD>(8), 2u);
    EXPECT_EQ(dd.Arg<DWORD>(12), 0u);  // from the start
    EXPECT_EQ(dd.Arg<uint64_t>(16), 0x7FFF0000ull * 512);
    EXPECT_EQ(dd.Arg<DWORD>(24), 3u * 65536);
    EXPECT_EQ(dd.data[0], 7);
    EXPECT_EQ(cmds[3].Arg<DWORD>(8), 2u);
    EXPECT_EQ(cmds[3].Arg<uint64_t>(12), 0x123456789ull);  // unaligned field
    EXPECT_EQ(cmds[5].Arg<DWORD>(8), 9u);
    EXPECT_EQ(cmds[5].Arg<DWORD>(12), static_cast<DWORD>(SECTION_SESSION_HEADER));
    EXPECT_EQ(std::string(cmds[6].data.begin(), cmds[6].data.end()), "abc");
    EXPECT_EQ(cmds[7].Arg<DWORD>(16), 2u);
    EXPECT_EQ(cmds[8].data.size(), 1000u);
}

TEST(BackupStream, PieceSizeChangesOnlyWhereTheStreamIsCutAndLargeDataIsNotCopied) {
    // The reference stream uses a piece size far above its own length of roughly 200 KB.
    const std::vector<BYTE> whole = SampleStream(64u << 20);
    for (DWORD piece : {1u, 100u, 511u, 512u, 4096u, 2u << 20}) {
        std::vector<DWORD> pieces;
        size_t fromData = 0;
        EXPECT_EQ(SampleStream(piece, &pieces, &fromData), whole) << piece;
        ASSERT_FALSE(pieces.empty());
        // An upper bound only, since a piece may be shorter, as the last one usually is.
        for (size_t i = 0; i < pieces.size(); ++i) ASSERT_LE(pieces[i], piece) << piece << " piece " << i;
        // The 192 KiB data part reaches the sink from the caller's buffer.
        EXPECT_EQ(fromData, 3u * 65536) << piece;
    }
    // Records and small parts are gathered into whole pieces.
    std::vector<DWORD> pieces;
    SampleStream(100, &pieces);
    // The first record alone is at least 512 bytes long, enough to fill a piece of 100.
    EXPECT_EQ(pieces.front(), 100u);
}

TEST(BackupStream, FirstSinkErrorSticksAndNothingMoreIsSent) {
    size_t calls = 0;
    CBackupStreamWriter w(
        [&](const BYTE*, DWORD) {
            ++calls;
            // Only the second call fails. A writer that forgot the error and called again would
            // get 0, so the later results show that it is remembered.
            return calls == 2 ? DWORD{ERROR_DISK_FULL} : DWORD{0};
        },
        512);
    EXPECT_EQ(w.InitBackup(L"VStore"), 0u);
    EXPECT_EQ(w.CloseDisk(1), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(w.EndOfStream(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(w.Flush(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(calls, 2u);
}

TEST(BackupStream, RejectsWhatTheStreamCannotCarry) {
    size_t calls = 0;
    // This sink accepts everything, so each error below comes from the writer's own argument
    // checks.
    CBackupStreamWriter w([&](const BYTE*, DWORD) { return ++calls, DWORD{0}; }, 512);
    BYTE sector[512] = {};
    // A length of 100 is not a whole number of 512-byte sectors; the next call has a good length
    // but a byte offset of 100.
    EXPECT_EQ(w.DiskData(1, 0, sector, 100), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(w.DiskData(1, 100, sector, 512), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(w.InitBackup(L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(w.InitBackup(std::wstring(252, L'a')), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(w.InitBackup(std::wstring(251, L'a')), 0u);  // 251 units and the terminator fill the record
    // The four refused calls sent nothing, and unlike a sink error they did not stop the valid
    // InitBackup after them.
    EXPECT_EQ(calls, 1u);
}
