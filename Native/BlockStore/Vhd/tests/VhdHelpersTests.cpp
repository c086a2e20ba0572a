// The VHD helpers: checksums, time stamps, geometry, byte order, the footer
// reader and the parent-path functions of differencing disks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Files.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/VhdHelpers.h"
#include "Vhd/VhdParentPaths.h"

namespace {

// Fields are in host byte order; callers swap a copy to get the file form. The order of
// assignments matters: the geometry is derived from CurrentSize (100 MiB / 512 = 204800 sectors),
// and the checksum comes last because it covers the other fields, so a test that changes a field
// afterwards must compute it again.
VHD_FOOTER SampleFooter() {
    VHD_FOOTER f{};
    std::memcpy(f.Cookie, "conectix", 8);
    f.Features = VHD_FEATURES;
    f.FileFormatVersion = VHD_FILE_FORMAT_VERSION;
    f.DataOffset = 512;
    f.TimeStamp = 0x12345678;
    std::memcpy(f.CreatorApplication, "Wyt\0", 4);
    f.CreatorVersion = 0x01000000;
    std::memcpy(f.CreatorHostOS, "Wi2k", 4);
    f.OriginalSize = 100ull << 20;
    f.CurrentSize = 100ull << 20;
    f.DiskGeometry = CalcVHDGeometry(f.CurrentSize / 512);
    f.DiskType = VHD_DISK_TYPE_DYNAMIC;
    f.UniqueId = GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    f.Checksum = VhdFooterChecksum(f);
    return f;
}

// Returns the path even when a step fails, since EXPECT only records the failure. The file handle
// is released on return, so the callers can open the file again for reading.
std::wstring WriteTempFile(const std::string& name, const void* data, size_t len) {
    const std::wstring path = plat::FromUtf8(nox_test::MakeTempFolder("vhdh") + "/" + name);
    std::unique_ptr<plat::IFile> f;
    EXPECT_EQ(ERROR_SUCCESS, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &f));
    EXPECT_EQ(ERROR_SUCCESS, plat::WriteAll(*f, 0, data, len));
    return path;
}

}  // namespace

TEST(VhdChecksum, IsTheComplementOfTheByteSum) {
    const uint8_t bytes[] = {0x01, 0xFF, 0x80};
    // 0x01 + 0xFF + 0x80 = 0x180, which needs more than one byte: the sum is kept in 32 bits and
    // then inverted to 0xFFFFFE7F.
    EXPECT_EQ(~DWORD{0x180}, CalcChecksum(bytes, 3));
    EXPECT_EQ(0xFFFFFFFFu, CalcChecksum(bytes, 0));
    // Byte order conversion moves bytes inside their fields only: same checksum.
    VHD_FOOTER f = SampleFooter();
    const DWORD host = VhdFooterChecksum(f);
    SwapVHDFooter(&f);
    // The checksum is defined over a footer whose checksum field counts as zero. VhdFooterChecksum
    // allows for that itself, while the plain byte sum below needs the field cleared first.
    f.Checksum = 0;
    EXPECT_EQ(host, CalcChecksum(&f, sizeof(f)));
}

TEST(VhdTimeStamp, CountsSecondsFrom2000InUtcWhateverTheZone) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned; from here on `old` only
    // tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    // In POSIX notation EST5EDT lies west of UTC and JST-9 east of it, so a conversion that went
    // through local time would be off in opposite directions.
    for (const char* tz : {"UTC0", "EST5EDT", "JST-9"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ value; setenv alone changes only the environment.
        tzset();
        EXPECT_EQ(86400u, GetVHDTimeStamp(946771200));  // 2000-01-02 00:00:00 UTC
        EXPECT_EQ(0u, GetVHDTimeStamp(946684800));
        EXPECT_EQ(86400u, FileTimeToVHDTimeStamp(plat::UnixTimeToFileTime(946771200)));
    }
    // The zone is state of the whole process, so it is put back for later tests. An unset variable
    // is removed again rather than set to an empty text, which is a different setting.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(VhdGeometry, FollowsTheStandardsAlgorithm) {
    struct Case {
        uint64_t sectors;
        unsigned cylinders, heads, spt;
    };
    // First case: 204800 / 17 = 12047 tracks, which need 12 heads at up to 1024 cylinders each,
    // and 12047 / 12 = 1003 cylinders. Divisions round down, so 1003 * 12 * 17 = 204612 sectors,
    // slightly less than the disk: the geometry can't stand in for the exact size.
    const Case cases[] = {
        {204800, 1003, 12, 17},   // 100 MiB
        {6291456, 6241, 16, 63},  // 3 GiB
        {65535ull * 16 * 255, 65535, 16, 255},
        {65535ull * 16 * 255 * 4, 65535, 16, 255},  // capped
        {4096, 60, 4, 17},                          // 2 MiB: at least 4 heads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        // One DWORD packs all three: cylinders in the high 16 bits, heads in bits 8 to 15, sectors
        // per track in the low byte.
        const DWORD g = CalcVHDGeometry(c.sectors);
        EXPECT_EQ(c.spt, g & 0xFF);
        EXPECT_EQ(c.heads, (g >> 8) & 0xFF);
        EXPECT_EQ(c.cylinders, g >> 16);
        // Stored big-endian, the field reads cylinders (2 bytes), heads, sectors per track.
        const DWORD stored = VhdBigEndian32(g);
        // For the first case g is 0x03EB0C11, so the bytes in memory must be 03 EB 0C 11 (1003,
        // 12, 17).
        const auto* b = reinterpret_cast<const uint8_t*>(&stored);
        EXPECT_EQ(c.cylinders, unsigned(b[0]) << 8 | b[1]);
        EXPECT_EQ(c.heads, b[2]);
        EXPECT_EQ(c.spt, b[3]);
    }
}

TEST(VhdByteOrder, FooterAndHeaderFieldsAreBigEndianInTheFile) {
    VHD_FOOTER f = SampleFooter();
    VHD_FOOTER file = f;
    SwapVHDFooter(&file);
    const auto* b = reinterpret_cast<const uint8_t*>(&file);
    EXPECT_EQ(0, std::memcmp(b, "conectix", 8));
    const uint8_t dataOffset[8] = {0, 0, 0, 0, 0, 0, 2, 0};
    // The offsets here are written out as numbers, so a change in the packing or field order of
    // the struct fails the test even if the swap code changes along with it.
    EXPECT_EQ(0, std::memcmp(b + 16, dataOffset, 8));
    const uint8_t creatorVersion[4] = {1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b + 32, creatorVersion, 4));
    EXPECT_EQ(0, std::memcmp(b + 28, "Wyt\0", 4));
    EXPECT_EQ(3, b[63]);
    // The first three GUID parts are integers and get swapped, the last eight bytes are not. With
    // this sample that gives a plain 1 to 16; an unswapped GUID would start 4, 3, 2, 1 on a
    // little-endian host.
    const uint8_t uid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(0, std::memcmp(b + 68, uid, 16));
    // Swapping twice must give back the host form in every byte, as the same function serves both
    // reading and writing.
    SwapVHDFooter(&file);
    EXPECT_EQ(0, std::memcmp(&f, &file, sizeof(f)));

    VHD_DYNAMIC_HEADER h{};
    std::memcpy(h.Cookie, "cxsparse", 8);
    h.TableOffset = 1536;
    h.MaxTableEntries = 0x1234;
    std::memcpy(h.ParentLocatorEntries[7].PlatformCode, "W2ku", 4);
    h.ParentLocatorEntries[7].PlatformDataSpace = 512;
    h.ParentLocatorEntries[7].PlatformDataOffset = 0x1E00;
    h.ParentUnicodeName[0] = u'd';
    VHD_DYNAMIC_HEADER hf = h;
    SwapVHDDynamicHeader(&hf);
    const auto* hb = reinterpret_cast<const uint8_t*>(&hf);
    // TableOffset is the 8-byte field at 16, so 1536 = 0x600 puts 06 at byte 22 and 00 at byte 23.
    EXPECT_EQ(0x06, hb[22]);
    EXPECT_EQ(0x00, hb[23]);
    EXPECT_EQ(0x12, hb[30]);
    EXPECT_EQ(0x34, hb[31]);
    // The locator entries start at 576 and take 24 bytes each, so entry 7 is at 744. Its code is
    // text and keeps its order, while the space (at +4) and the data offset (at +16) are swapped.
    EXPECT_EQ(0, std::memcmp(hb + 576 + 7 * 24, "W2ku", 4));
    EXPECT_EQ(0x02, hb[576 + 7 * 24 + 6]);
    EXPECT_EQ(0x1E, hb[576 + 7 * 24 + 22]);
    EXPECT_EQ('d', hb[64]);  // the name stays little-endian UTF-16
    EXPECT_EQ(0, hb[65]);
}

TEST(VhdFooterReader, ChecksTheChecksumAndAcceptsTheOlderForm) {
    VHD_FOOTER f = SampleFooter();
    VHD_FOOTER file = f;
    SwapVHDFooter(&file);
    // With 1000 bytes in front, the footer starts off any sector boundary, so the reader has to
    // locate it from the end of the file.
    std::string bytes(1000, 'x');
    bytes.append(reinterpret_cast<const char*>(&file), sizeof(file));
    {
        const std::wstring path = WriteTempFile("good.vhd", bytes.data(), bytes.size());
        std::unique_ptr<plat::IFile> h;
        ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(path, plat::OpenMode::Read(), &h));
        VHD_FOOTER out{};
        ASSERT_TRUE(ReadVHDFooter(*h, &out, TRUE));
        // The reader hands the footer back in host order, equal to the one built before the swap.
        EXPECT_EQ(0, std::memcmp(&out, &f, sizeof(f)));
    }
    {  // one flipped byte: rejected with the check, accepted without it
        std::string bad = bytes;
        // The flipped byte is in the reserved tail, not in a named field: the checksum covers the
        // whole footer.
        bad[bad.size() - 100] ^= 1;
        const std::wstring path = WriteTempFile("bad.vhd", bad.data(), bad.size());
        std::unique_ptr<plat::IFile> h;
        ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(path, plat::OpenMode::Read(), &h));
        VHD_FOOTER out{};
        EXPECT_FALSE(ReadVHDFooter(*h, &out, TRUE));
        EXPECT_TRUE(ReadVHDFooter(*h, &out, FALSE));
    }
    {  // a 511-byte footer at the end of the file
        std::string old(1000, 'y');
        // The byte left out is a reserved zero, which adds nothing to the sum, so the stored
        // checksum still holds. The last 512 bytes of this file begin with a filler 'y', so the
        // reader must also look for the cookie one byte later.
        old.append(reinterpret_cast<const char*>(&file), 511);
        const std::wstring path = WriteTempFile("old.vhd", old.data(), old.size());
        std::unique_ptr<plat::IFile> h;
        ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(path, plat::OpenMode::Read(), &h));
        VHD_FOOTER out{};
        ASSERT_TRUE(ReadVHDFooter(*h, &out, TRUE));
        EXPECT_EQ(f.UniqueId, out.UniqueId);
        EXPECT_EQ(f.CurrentSize, out.CurrentSize);
        EXPECT_EQ(VhdFooterChecksum(out), out.Checksum);
    }
    {  // shorter than a footer
        const std::wstring path = WriteTempFile("short.vhd", bytes.data(), 300);
        std::unique_ptr<plat::IFile> h;
        ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(path, plat::OpenMode::Read(), &h));
        VHD_FOOTER out{};
        // Refused for its length even though the checksum test is turned off.
        EXPECT_FALSE(ReadVHDFooter(*h, &out, FALSE));
    }
}

TEST(VhdTableSize, CoversThePartialLastBlock) {
    struct Case {
        uint64_t size;
        uint64_t entries;
    };
    // Entries are 4 bytes and the table fills whole 512-byte sectors, so counts are rounded up to
    // multiples of 128. With 2 MiB blocks, 100 MiB needs 50 entries and gets 128; 256 MiB needs
    // exactly 128, and one more sector makes it 129, hence 256. An empty disk has no table.
    const Case cases[] = {
        {100ull << 20, 128},         {3ull << 30, 1536}, {256ull << 20, 128},
        {(256ull << 20) + 512, 256},  // the tail block needs the next table sector
        {(3ull << 20), 128},         {512, 128},         {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.entries, VhdTableEntriesFor(c.size, VHD_DEFAULT_BLOCK_SIZE)) << c.size;
}

TEST(VhdParentPaths, CommonPrefixCountsWholeComponentsWithoutCase) {
    // Starts at a value no case expects, so the test notices if the function leaves the count
    // unset.
    DWORD count = 99;
    // The shared part is "X:\a\", 5 characters including the last backslash, and its components
    // are "X:" and "a".
    EXPECT_EQ(5u, GetCommonPathPrefix(L"X:\\a\\b\\c.vhd", L"x:\\A\\d\\e.vhd", &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0u, GetCommonPathPrefix(L"X:\\a", L"Y:\\a", &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, GetCommonPathPrefix(L"nobackslash", L"nobackslash", &count));
    EXPECT_EQ(0u, count);
    // The names share their "f", but the prefix ends at the last common backslash: a partial
    // component would give a wrong relative path.
    EXPECT_EQ(7u, GetCommonPathPrefix(L"X:\\dir\\f1", L"X:\\dir\\f2", &count));
    EXPECT_EQ(2u, count);
}

TEST(VhdParentPaths, RelativeLocatorsResolveBesideTheChild) {
    struct Case {
        const char* relative;
        const char* child;
        const char* expected;  // null: fails
    };
    // The child's file name is dropped first, then each ".." removes one folder. From X:\a\b.VHD
    // only one folder can be removed, so three ".." fail rather than stop at the root; a child
    // without a folder gives nothing to start from.
    const Case cases[] = {
        {"..\\..\\S0000000001\\disk0000000001.VHD", "X:\\d\\VStore\\S0000000002\\sub\\disk0000000001.VHD",
         "X:\\d\\VStore\\S0000000001\\disk0000000001.VHD"},
        {".\\disk0000000001.VHD", "X:\\d\\disk0000000002.VHD", "X:\\d\\disk0000000001.VHD"},
        {"..\\S0000000001\\disk0000000001.VHD", "X:\\dest\\VStore\\S0000000002\\disk0000000001.VHD",
         "X:\\dest\\VStore\\S0000000001\\disk0000000001.VHD"},
        {"..\\..\\..\\x.VHD", "X:\\a\\b.VHD", nullptr},
        {"x.VHD", "nofolder.VHD", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        std::string narrow;
        std::wstring wide;
        const BOOL ok = GetParentFilename(c.relative, c.child, &narrow);
        const BOOL okW = GetParentFilenameW(plat::FromUtf8(c.relative), plat::FromUtf8(c.child), &wide);
        EXPECT_EQ(c.expected != nullptr, ok != 0);
        EXPECT_EQ(c.expected != nullptr, okW != 0);
        if (c.expected) {
            EXPECT_EQ(c.expected, narrow);
            EXPECT_EQ(plat::FromUtf8(c.expected), wide);
        }
    }
    // A result that does not fit the format's 256-character buffer is refused.
    std::wstring wide;
    EXPECT_FALSE(GetParentFilenameW(L".\\" + std::wstring(300, L'a'), L"X:\\d\\c.VHD", &wide));
}

TEST(VhdParentPaths, LocatorsOnOneVolumeAreAbsoluteAndRelative) {
    VHD_DYNAMIC_HEADER h{};
    // Filled with junk so that the check of entries 0 to 3 below proves that unused entries are
    // cleared, not merely left alone.
    std::memset(h.ParentLocatorEntries, 0x5A, sizeof(h.ParentLocatorEntries));
    BYTE buffer[VHD_LOCATOR_BUFFER_SIZE];
    const std::wstring child = L"X:\\dest\\VStore\\S0000000002\\disk0000000001.VHD";
    const std::wstring parent = L"X:\\dest\\VStore\\S0000000001\\disk0000000001.VHD";
    // 7680 is the file offset where the buffer will be stored; the header entries point there,
    // while the texts themselves go into the buffer in 512-byte slots.
    ASSERT_EQ(4u, GenParentLocator(&h, false, child, parent, 7680, buffer));
    // `entry` is the index in the header and `slot` the position in the buffer. They run in
    // opposite directions: entry 7 describes slot 0, entry 4 slot 3.
    struct Expect {
        int entry;
        const char* code;
        int slot;
        std::string text;
    };
    const std::string rel = "..\\S0000000001\\disk0000000001.VHD";
    const Expect expect[] = {
        {7, "Wi2k", 0, plat::ToUtf8(parent)},
        {6, "Wi2r", 1, rel},
        {5, "W2ku", 2, plat::ToUtf16LeBytes(parent)},
        {4, "W2ru", 3, plat::ToUtf16LeBytes(plat::FromUtf8(rel))},
    };
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.code);
        const VHD_PARENT_LOCATOR& l = h.ParentLocatorEntries[e.entry];
        EXPECT_EQ(0, std::memcmp(l.PlatformCode, e.code, 4));
        EXPECT_EQ(512u, l.PlatformDataSpace);
        // The length is in bytes without a terminator: the relative path counts 33 here and 66 in
        // UTF-16.
        EXPECT_EQ(e.text.size(), l.PlatformDataLength);
        EXPECT_EQ(7680u + 512u * e.slot, l.PlatformDataOffset);
        EXPECT_EQ(0, std::memcmp(buffer + 512 * e.slot, e.text.data(), e.text.size()));
        // The buffer was not initialised by the test, so the zeros up to the end of the slot must
        // come from the function; otherwise stray memory would end up in the disk file.
        for (size_t i = e.text.size(); i < 512; ++i) ASSERT_EQ(0, buffer[512 * e.slot + i]);
    }
    const VHD_PARENT_LOCATOR zero{};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, std::memcmp(&h.ParentLocatorEntries[i], &zero, sizeof(zero)));

    // Same folder: ".\" and the file name.
    ASSERT_EQ(4u, GenParentLocator(&h, false, L"X:\\d\\disk2.VHD", L"X:\\d\\disk1.VHD", 0, buffer));
    // Slot 1 holds the relative path; the 12 bytes compared are its 11 characters and the zero
    // after them.
    EXPECT_EQ(0, std::memcmp(buffer + 512, ".\\disk1.VHD", 12));
}

TEST(VhdParentPaths, LocatorsAcrossVolumesAreAbsoluteOnly) {
    VHD_DYNAMIC_HEADER h{};
    BYTE buffer[VHD_LOCATOR_BUFFER_SIZE];
    const std::wstring parent = L"Y:\\other\\disk0000000001.VHD";
    ASSERT_EQ(2u, GenParentLocator(&h, false, L"X:\\dest\\disk0000000001.VHD", parent, 1536 + 512, buffer));
    EXPECT_EQ(0, std::memcmp(h.ParentLocatorEntries[7].PlatformCode, "Wi2k", 4));
    // Without relative forms the UTF-16 path moves up from entry 5 to entry 6 and from slot 2 to
    // slot 1. An entry's index therefore doesn't tell its kind; only its platform code does.
    EXPECT_EQ(0, std::memcmp(h.ParentLocatorEntries[6].PlatformCode, "W2ku", 4));
    EXPECT_EQ(2048u, h.ParentLocatorEntries[7].PlatformDataOffset);
    EXPECT_EQ(2560u, h.ParentLocatorEntries[6].PlatformDataOffset);
    EXPECT_EQ(plat::ToUtf16LeBytes(parent), std::string(reinterpret_cast<char*>(buffer + 512), parent.size() * 2));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(0, h.ParentLocatorEntries[i].PlatformCode[0]);
}

TEST(VhdParentPaths, NativeExtensionNamesTheParentsVhdTwin) {
    VHD_DYNAMIC_HEADER h{};
    BYTE buffer[VHD_LOCATOR_BUFFER_SIZE];
    ASSERT_EQ(4u, GenParentLocator(&h, true, L"X:\\a\\disk0000000002.Nox", L"X:\\a\\disk0000000001.Nox", 0, buffer));
    // In this mode the stored path is upper-cased as well as given the VHD extension. Building a
    // string from the bare pointer relies on the zero fill after the text.
    EXPECT_EQ("X:\\A\\DISK0000000001.VHD", std::string(reinterpret_cast<char*>(buffer)));
    EXPECT_EQ(".\\DISK0000000001.VHD", std::string(reinterpret_cast<char*>(buffer + 512)));
    EXPECT_TRUE(HasNativeExtension(L"X:\\a\\disk0000000002.nox"));
    EXPECT_FALSE(HasNativeExtension(L"X:\\a\\disk0000000002.VHD"));
    // Only a dot in the last component counts as the start of an extension.
    EXPECT_FALSE(HasNativeExtension(L"X:\\a.Nox\\disk"));
    EXPECT_EQ(L"disk0000000001.VHD", ReplaceExtension(L"disk0000000001.Nox", L"VHD"));
}

TEST(VhdParentPaths, TextsThatDoNotFitTheirSlotAreRefused) {
    VHD_DYNAMIC_HEADER h{};
    BYTE buffer[VHD_LOCATOR_BUFFER_SIZE];
    const std::wstring longParent = L"Y:\\" + std::wstring(300, L'p') + L".VHD";
    // The path has 307 characters: it would fit a 512-byte slot as single bytes but needs 614 in
    // UTF-16. One text that doesn't fit makes the whole call return 0, not a smaller number of
    // locators.
    EXPECT_EQ(0u, GenParentLocator(&h, false, L"X:\\c.VHD", longParent, 0, buffer));
    // A child path without a volume can't be compared with the parent's, so this fails as well.
    EXPECT_EQ(0u, GenParentLocator(&h, false, L"relative\\c.VHD", L"X:\\p.VHD", 0, buffer));
}

TEST(VhdParentPaths, HostPathsShareTheVolumeOfTheirMountPoint) {
    const std::string a = nox_test::MakeTempFolder("vola");
    const std::string b = nox_test::MakeTempFolder("volb");
    std::wstring ra, rb;
    ASSERT_TRUE(GetVhdVolumeRoot(plat::FromUtf8(a) + L"\\x\\disk.VHD", &ra));
    ASSERT_TRUE(GetVhdVolumeRoot(plat::FromUtf8(b) + L"\\disk.VHD", &rb));
    // Different folders, same root: for host paths the volume is found from the mount point, so
    // this expects both temporary folders to lie on one file system. The folder "x" was never
    // created, so the path need not exist in full.
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(L'/', ra.back());
    std::wstring rx;
    ASSERT_TRUE(GetVhdVolumeRoot(L"x:\\a\\b", &rx));
    // Drive letters come back in upper case, so roots can be compared directly whatever case the
    // caller used.
    EXPECT_EQ(L"X:\\", rx);
    EXPECT_FALSE(GetVhdVolumeRoot(L"a\\b", &rx));
}
