// The parent chain of native images: a chain of three reads back as the full
// image plus each incremental's changes; a parent is found through its
// relative path, its full path, the destination lookup or a merge's name
// mark; a wrong link, a chain that loops and a relative path that leaves its
// folder are refused; header numbers are bounded before use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "Process.h"
#include "Image/tests/ImageChecker.h"
#include "Image/tests/ImageTestSupport.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/VhdEnvironment.h"
#include "Vhd/tests/DestinationChainSupport.h"

using namespace image_test;

namespace {

// Header dumps and handle dumps go to the private installation folder that
// ImageTestSupport.h sets up.
constexpr uint64_t kDiskSize = 17 * 65536 + 4096;  // 18 blocks, the last one short

std::wstring SessionImage(const std::wstring& dest, int session) {
    return dest + plat::Format(L"\\VStore\\S%010d\\disk0000000001.Nox", session);
}

std::vector<uint8_t> ReadFileBytes(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(0u, plat::ReadWholeFile(path, &bytes)) << plat::ToUtf8(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// What the independent checker reads from the chain starting at path.
std::vector<uint8_t> CheckerDisk(const std::wstring& path, nox_image_test::CheckerOptions o = {}) {
    const std::wstring dump = W(nox_test::MakeTempFolder("dump")) + L"/disk.raw";
    o.chain = o.parents.empty();
    o.dump = dump;
    const auto r = nox_image_test::RunImageChecker(path, o);
    EXPECT_EQ(0, r.exitCode) << r.output;
    return ReadFileBytes(dump);
}

class ImageChain : public ::testing::Test {
protected:
    void SetUp() override {
        dest_ = W(nox_test::MakeTempFolder("dest"));
        for (int s = 1; s <= 3; ++s) ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(SessionImage(dest_, s))));
        model_ = DiskModel(kDiskSize);
    }

    // Full (zlib), then an incremental with the LZ coder and one stored as is,
    // both with writes of a few sectors inside and across blocks.
    void WriteThree(const ENC_INFO* enc = nullptr) {
        ASSERT_EQ(0u, WriteImage(Full(), L"", kDiskSize, 9, {{0, Pattern(kDiskSize, 1)}}, &model_.bytes, enc));
        full_ = model_;
        ASSERT_EQ(0u, WriteImage(Inc1(), Full(), kDiskSize, 1,
                                 {{2 * 65536 + 1024, Pattern(512, 2)},
                                  {5 * 65536 - 1024, Pattern(3 * 512, 3)},
                                  {9 * 65536, Pattern(65536, 4)},
                                  {17 * 65536 + 2048, Pattern(2048, 5)}},
                                 &model_.bytes, enc));
        inc1_ = model_;
        ASSERT_EQ(0u, WriteImage(Inc2(), Inc1(), kDiskSize, 0,
                                 {{2 * 65536 + 512, Pattern(1024, 6)},
                                  {12 * 65536 + 65536 - 512, Pattern(1024, 7)},
                                  {0, Pattern(512, 8)}},
                                 &model_.bytes, enc));
    }

    std::wstring Full() const { return SessionImage(dest_, 1); }
    std::wstring Inc1() const { return SessionImage(dest_, 2); }
    std::wstring Inc2() const { return SessionImage(dest_, 3); }

    void ExpectReads(const std::wstring& path, const DiskModel& expected, size_t chainLength) {
        CDynamicVHD2 image;
        ASSERT_EQ(0u, OpenImage(image, path)) << plat::ToUtf8(path);
        EXPECT_EQ(chainLength, image.DiskList().size());
        std::vector<uint8_t> got;
        EXPECT_EQ(0u, ReadAll(image, kDiskSize, &got));
        EXPECT_TRUE(got == expected.bytes) << plat::ToUtf8(path);
        EXPECT_EQ(0u, image.Close());
    }

    std::wstring dest_;
    DiskModel model_, full_, inc1_;
};

TEST_F(ImageChain, ThreeImagesReadBackAsParentPlusChanges) {
    WriteThree();
    ExpectReads(Inc2(), model_, 3);
    ExpectReads(Inc1(), inc1_, 2);
    ExpectReads(Full(), full_, 1);

    // The same from a reader that shares no code with ours, image by image.
    EXPECT_TRUE(CheckerDisk(Inc2()) == model_.bytes);
    EXPECT_TRUE(CheckerDisk(Inc1()) == inc1_.bytes);
    EXPECT_TRUE(CheckerDisk(Full()) == full_.bytes);

    const VHD2_HEADER h = ReadHeader(Inc2());
    EXPECT_EQ(L"..\\S0000000002\\disk0000000001.Nox", h.ParentRelativePath());
    EXPECT_TRUE(plat::EqualsNoCase(Inc1(), h.ParentPath()));
    EXPECT_TRUE(ReadHeader(Inc1()).UniqueID() == h.ParentUniqueID());
}

TEST_F(ImageChain, MovedDestinationIsFollowedThroughRelativePaths) {
    WriteThree();
    const std::wstring moved = dest_ + L"_moved";
    ASSERT_EQ(0u, plat::Fs().Rename(dest_, moved, false));
    dest_ = moved;  // the recorded full paths now name nothing
    ASSERT_FALSE(plat::PathExists(ReadHeader(Inc2()).ParentPath()));
    ExpectReads(Inc2(), model_, 3);
}

TEST_F(ImageChain, FullPathServesWhenRelativePathFails) {
    WriteThree();
    vhdtest::ScopedDestinationChain chain({dest_});
    // The newest image alone moves deeper: its relative path now misses.
    const std::wstring deep = dest_ + L"\\Other\\a\\b\\disk0000000001.Nox";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(deep)));
    ASSERT_EQ(0u, plat::Fs().Rename(Inc2(), deep, false));
    ASSERT_EQ(0u, plat::Fs().Rename(Inc2() + L".idx", deep + L".idx", false));
    ExpectReads(deep, model_, 3);
}

DWORD FoundInSession(const wchar_t*, const wchar_t* wanted, wchar_t* result, DWORD chars);
std::wstring g_lookupAnswer;
std::wstring g_lookupAsked;

DWORD FoundInSession(const wchar_t*, const wchar_t* wanted, wchar_t* result, DWORD chars) {
    g_lookupAsked = wanted;
    if (g_lookupAnswer.empty() || g_lookupAnswer.size() + 1 > chars) return ERROR_FILE_NOT_FOUND;
    std::wcscpy(result, g_lookupAnswer.c_str());
    return 0;
}

TEST_F(ImageChain, DestinationLookupServesWhenBothPathsFail) {
    WriteThree();
    // The middle image goes to another destination; neither of the newest
    // image's paths reaches it any more.
    const std::wstring otherDest = W(nox_test::MakeTempFolder("other"));
    const std::wstring other = otherDest + L"\\VStore\\S0000000002\\disk0000000001.Nox";
    // Both folders are destinations of one chain: the moved image may name
    // its parent on the first by its full path.
    vhdtest::ScopedDestinationChain chain({dest_, otherDest});
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(other)));
    ASSERT_EQ(0u, plat::Fs().Rename(Inc1(), other, false));
    g_lookupAnswer.clear();
    const auto previous = SetQxGetVhdPathForTesting(&FoundInSession);
    EXPECT_EQ(VHD2_ERR_PARENT_NAME, OpenCode(Inc2()));
    g_lookupAnswer = other;
    // The moved middle image names its own parent by a relative path that
    // does not reach; the full path still does.
    ExpectReads(Inc2(), model_, 3);
    SetQxGetVhdPathForTesting(previous);
    EXPECT_TRUE(plat::EqualsNoCase(g_lookupAsked, Inc1()));
    // The answer replaced the parent path only in memory.
    EXPECT_TRUE(plat::EqualsNoCase(ReadHeader(Inc2()).ParentPath(), Inc1()));
}

// The name mark a merge leaves beside an image it moves: 16 zero bytes, four
// {u32 length, u32 offset} entries, then the names without terminators. The
// opener reads the moved image name (name 1), the temporary image path
// (name 2) and the temporary index path (name 4).
void WriteNameMark(const std::wstring& folder, const std::wstring& temp, const std::wstring& moved,
                   const std::wstring& tempIndex) {
    const std::wstring names[4] = {moved, temp, L"", tempIndex};
    std::string bytes(48, '\0');
    for (int i = 0; i < 4; ++i) {
        const std::string text = plat::ToUtf16LeBytes(names[i]);
        const uint32_t len = static_cast<uint32_t>(text.size());
        const uint32_t at = len ? static_cast<uint32_t>(bytes.size()) : 0;
        std::memcpy(&bytes[16 + 8 * i], &len, 4);
        std::memcpy(&bytes[20 + 8 * i], &at, 4);
        bytes += text;
    }
    ASSERT_EQ(0u, plat::WriteFileAtomic(folder + L"\\disk0000000001-0-0", bytes));
}

TEST_F(ImageChain, RenamedMiddleImageIsFoundThroughItsNameMark) {
    WriteThree();
    const std::wstring folder = plat::ParentPath(Inc1());
    const std::wstring temp = Inc1() + L"_tmp";
    ASSERT_EQ(0u, plat::Fs().Rename(Inc1(), temp, false));
    WriteNameMark(folder, temp, L"", L"");
    {
        CDynamicVHD2 image;
        ASSERT_EQ(0u, OpenImage(image, Inc2()));
        ASSERT_EQ(3u, image.DiskList().size());
        EXPECT_EQ(temp, image.DiskList()[1].strImagePath);
        std::vector<uint8_t> got;
        EXPECT_EQ(0u, ReadAll(image, kDiskSize, &got));
        EXPECT_TRUE(got == model_.bytes);
        image.Close();
    }
    // The moved name of the mark, in the image's own folder, comes first.
    const std::wstring moved = folder + L"\\disk0000000001.Nox_moved";
    ASSERT_EQ(0u, plat::Fs().Rename(temp, moved, false));
    WriteNameMark(folder, temp, L"D:\\elsewhere\\disk0000000001.Nox_moved", L"");
    {
        CDynamicVHD2 image;
        ASSERT_EQ(0u, OpenImage(image, Inc2()));
        ASSERT_EQ(3u, image.DiskList().size());
        EXPECT_EQ(moved, image.DiskList()[1].strImagePath);
        image.Close();
    }
    // The checker is given the chain as it now lies.
    nox_image_test::CheckerOptions o;
    o.parents = {moved, Full()};
    EXPECT_TRUE(CheckerDisk(Inc2(), o) == model_.bytes);
}

TEST_F(ImageChain, NameMarkCannotPlaceTheIndexElsewhere) {
    WriteThree();
    // A mark whose temporary index lies outside the temporary image's folder
    // is not believed; the image itself is still found.
    const std::wstring folder = plat::ParentPath(Full());
    const std::wstring temp = Full() + L"_tmp";
    ASSERT_EQ(0u, plat::Fs().Rename(Full(), temp, false));
    const std::wstring stray = W(nox_test::MakeTempFolder("stray")) + L"\\victim.idx";
    WriteNameMark(folder, temp, L"", stray);
    std::wstring image, index;
    CDynamicVHD2::GetVhdFileTempName(Full(), image, index);
    EXPECT_EQ(temp, image);
    EXPECT_TRUE(index.empty());
    ExpectReads(Inc2(), model_, 3);
    EXPECT_FALSE(plat::PathExists(stray));
}

TEST_F(ImageChain, FileNamedByAMarkThatIsNoImageStaysOutOfTheDump) {
    WriteThree();
    const std::wstring secret = W(nox_test::MakeTempFolder("secret")) + L"\\notes.txt";
    ASSERT_EQ(0u, plat::WriteFileAtomic(secret, std::string(VHD2_HEADER_SIZE, 'S')));
    ASSERT_EQ(0u, plat::Fs().Delete(Inc1()));
    WriteNameMark(plat::ParentPath(Inc1()), secret, L"", L"");
    EXPECT_EQ(VHD2_ERR_MAGIC, OpenCode(Inc2()));
    std::wstring logs;
    ASSERT_TRUE(plat::GetEnv(L"VantorInstallPath", &logs));
    logs += L"/Logs";
    std::vector<plat::DirEntry> entries;
    (void)plat::Fs().List(logs, &entries);  // a missing folder lists nothing
    for (const auto& e : entries) {
        std::string bytes;
        ASSERT_EQ(0u, plat::ReadWholeFile(logs + L"/" + e.name, &bytes));
        EXPECT_EQ(std::string::npos, bytes.find("SSSSSSSS")) << plat::ToUtf8(e.name);
    }
}

TEST_F(ImageChain, TemporaryFilesAreRebasedOntoTheChainsDestination) {
    ASSERT_EQ(0u, QxInitBackupDestForBackend(dest_.c_str(), L"", L"", L""));  // a chain of its own
    WriteThree();
    // The mark was written when the destination lay elsewhere: the temporary
    // paths name an older root; the same session folder exists here.
    const std::wstring folder = plat::ParentPath(Inc1());
    const std::wstring temp = Inc1() + L"_tmp";
    ASSERT_EQ(0u, plat::Fs().Rename(Inc1(), temp, false));
    WriteNameMark(folder, L"X:\\oldroot\\VStore\\S0000000002\\disk0000000001.Nox_tmp", L"",
                  L"X:\\oldroot\\VStore\\S0000000002\\disk0000000001.idx_tmp");
    std::wstring image, index;
    CDynamicVHD2::GetVhdFileTempName(Inc1(), image, index);
    EXPECT_TRUE(plat::EqualsNoCase(image, dest_ + L"\\VStore\\S0000000002\\disk0000000001.Nox_tmp"))
        << plat::ToUtf8(image);
    EXPECT_TRUE(plat::EqualsNoCase(index, dest_ + L"\\VStore\\S0000000002\\disk0000000001.idx_tmp"));
}

TEST_F(ImageChain, ExistingImageIsReturnedUnchanged) {
    WriteThree();
    std::wstring image = L"keep", index = L"x";
    CDynamicVHD2::GetVhdFileTempName(Full(), image, index);
    EXPECT_EQ(Full(), image);
    EXPECT_TRUE(index.empty());
    image = L"keep";
    CDynamicVHD2::GetVhdFileTempName(dest_ + L"\\VStore\\S0000000009\\disk0000000001.Nox", image, index);
    EXPECT_EQ(L"keep", image);
}

TEST_F(ImageChain, UniqueIdMismatchIsRefusedAndDumped) {
    WriteThree();
    // Another full image takes the middle image's place.
    const std::wstring stranger = W(nox_test::MakeTempFolder("stranger")) + L"/disk0000000001.Nox";
    ASSERT_EQ(0u, WriteImage(stranger, L"", kDiskSize, 9, {{0, Pattern(65536, 9)}}, nullptr));
    ASSERT_EQ(0u, plat::CopyWholeFile(stranger, Inc1(), false));
    ASSERT_EQ(0u, plat::CopyWholeFile(stranger + L".idx", Inc1() + L".idx", false));
    std::wstring logs;
    ASSERT_TRUE(plat::GetEnv(L"VantorInstallPath", &logs));
    logs += L"/Logs";
    std::vector<plat::DirEntry> before;
    (void)plat::Fs().List(logs, &before);  // a missing folder lists nothing
    EXPECT_EQ(VHD2_ERR_UNIQUE_ID, OpenCode(Inc2()));
    // The headers of the chain as loaded (the newest image and the stranger)
    // went to a header dump, newest first.
    std::vector<plat::DirEntry> after;
    ASSERT_EQ(0u, plat::Fs().List(logs, &after));
    std::wstring dump;
    for (const auto& e : after)
        if (e.name.rfind(L"HeaderDump-", 0) == 0 && e.info.size == 2 * VHD2_HEADER_SIZE) dump = logs + L"/" + e.name;
    ASSERT_FALSE(dump.empty());
    const std::vector<uint8_t> bytes = ReadFileBytes(dump);
    const VHD2_HEADER top = ReadHeader(Inc2());
    EXPECT_EQ(0, std::memcmp(bytes.data(), top.bytes, VHD2_HEADER_SIZE));

    // The independent checker sees the broken link as well.
    const auto r = nox_image_test::RunImageChecker(Inc2(), {.chain = true});
    EXPECT_EQ(1, r.exitCode) << r.output;
}

TEST_F(ImageChain, ChainThatLeadsBackToItselfIsRefused) {
    ASSERT_EQ(0u, WriteImage(Full(), L"", kDiskSize, 9, {{0, Pattern(65536, 1)}}, nullptr));
    ASSERT_EQ(0u, WriteImage(Inc1(), Full(), kDiskSize, 9, {{0, Pattern(512, 2)}}, nullptr));
    // The full image is made to name its own child as parent.
    VHD2_HEADER h = ReadHeader(Full());
    const VHD2_HEADER child = ReadHeader(Inc1());
    h.SetParentPath(Inc1());
    h.SetParentRelativePath(L"..\\S0000000002\\disk0000000001.Nox");
    h.SetParentUniqueID(child.UniqueID());
    WriteHeader(Full(), h);
    EXPECT_EQ(VHD2_ERR_UNIQUE_ID, OpenCode(Inc1()));
}

TEST_F(ImageChain, RelativePathThatLeavesItsFolderIsNotFollowed) {
    WriteThree();
    // "S9/../.." climbs by a separator the format does not count: were it
    // followed, it would reach the real parent. With the full path gone the
    // parent must not be found at all.
    VHD2_HEADER h = ReadHeader(Inc2());
    h.SetParentRelativePath(L"..\\S9/../S0000000002\\disk0000000001.Nox");
    h.SetParentPath(dest_ + L"\\gone\\disk0000000001.Nox");
    WriteHeader(Inc2(), h);
    g_lookupAnswer.clear();
    const auto previous = SetQxGetVhdPathForTesting(&FoundInSession);
    EXPECT_EQ(VHD2_ERR_PARENT_NAME, OpenCode(Inc2()));
    SetQxGetVhdPathForTesting(previous);

    // The same relative path in the format's own form is followed.
    h.SetParentRelativePath(L"..\\S0000000002\\disk0000000001.Nox");
    WriteHeader(Inc2(), h);
    ExpectReads(Inc2(), model_, 3);
}

// A header is data on the destination: its parent paths are not followed out
// of the destination chain, neither the full path, nor a relative path that
// climbs out, nor either through a folder link inside the destination. The
// files they name here are good parents, so following them would succeed.
TEST_F(ImageChain, ParentPathsOutOfTheDestinationChainAreNotFollowed) {
    WriteThree();
    const std::wstring outside = plat::ParentPath(dest_) + L"/" + plat::FileNamePart(dest_) + L"-outside";
    const std::wstring copy = SessionImage(outside, 2);
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(copy)));
    ASSERT_EQ(0u, plat::CopyWholeFile(Inc1(), copy, true));
    if (plat::PathExists(Inc1() + L".idx")) {
        ASSERT_EQ(0u, plat::CopyWholeFile(Inc1() + L".idx", copy + L".idx", true));
    }
    // The real parent is gone from both recorded places.
    const std::wstring away = plat::ParentPath(Inc1()) + L"\\away.bin";
    ASSERT_EQ(0u, plat::Fs().Rename(Inc1(), away, false));
    const std::wstring linked = dest_ + L"\\VStore\\S0000000009";
    std::string hostCopyFolder, hostLinked;
    ASSERT_EQ(0u, plat::MapPath(plat::ParentPath(copy), &hostCopyFolder));
    ASSERT_EQ(0u, plat::MapPath(linked, &hostLinked));
    ASSERT_EQ(0, ::symlink(hostCopyFolder.c_str(), hostLinked.c_str()));

    const std::wstring climbing =
        L"..\\..\\..\\" + plat::FileNamePart(outside) + L"\\VStore\\S0000000002\\disk0000000001.Nox";
    struct Case {
        const char* what;
        std::wstring relative, full;
        bool chainHoldsOutside;
        DWORD expected;
    } cases[] = {
        {"full path outside", L"..\\S0000000002\\disk0000000001.Nox", copy, false, VHD2_ERR_PARENT_NAME},
        {"relative path climbing out", climbing, dest_ + L"\\gone\\disk0000000001.Nox", false, VHD2_ERR_PARENT_NAME},
        {"full path through a folder link", L"", linked + L"\\disk0000000001.Nox", true, VHD2_ERR_PARENT_NAME},
        {"relative path through a folder link", L"..\\S0000000009\\disk0000000001.Nox", L"", true,
         VHD2_ERR_PARENT_NAME},
        // The same file on another destination of the chain is a parent.
        {"full path on the chain", L"", copy, true, 0},
        {"relative path on the chain", climbing, L"", true, 0},
    };
    g_lookupAnswer.clear();
    const auto previous = SetQxGetVhdPathForTesting(&FoundInSession);
    const VHD2_HEADER original = ReadHeader(Inc2());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VHD2_HEADER h = original;
        h.SetParentRelativePath(c.relative);
        h.SetParentPath(c.full);
        WriteHeader(Inc2(), h);
        std::vector<std::wstring> folders{dest_};
        if (c.chainHoldsOutside) folders.push_back(outside);
        vhdtest::ScopedDestinationChain chain(folders);
        EXPECT_EQ(c.expected, OpenCode(Inc2()));
        if (c.expected == 0) ExpectReads(Inc2(), model_, 3);
    }
    SetQxGetVhdPathForTesting(previous);
}

TEST_F(ImageChain, HeaderNumbersOutOfRangeAreRefused) {
    ASSERT_EQ(0u, WriteImage(Full(), L"", kDiskSize, 9, {{0, Pattern(3 * 65536, 1)}}, nullptr));
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(Full()));
    const VHD2_HEADER good = ReadHeader(Full());
    const uint64_t length = FileSize(Full());
    struct Case {
        const char* name;
        void (*change)(VHD2_HEADER&, uint64_t);
    };
    const Case cases[] = {
        {"block size", [](VHD2_HEADER& h, uint64_t) { h.SetBlockSize(4096); }},
        {"zero disk", [](VHD2_HEADER& h, uint64_t) { h.SetDiskSize(0); }},
        {"disk beyond 32-bit blocks", [](VHD2_HEADER& h, uint64_t) { h.SetDiskSize(0x0000FFFFFFFF0000ull * 2); }},
        {"data end beyond file", [](VHD2_HEADER& h, uint64_t len) { h.SetBATOffset(len + 512); }},
        {"data end in header", [](VHD2_HEADER& h, uint64_t) { h.SetBATOffset(512); }},
        {"table size", [](VHD2_HEADER& h, uint64_t) { h.SetBATSize(h.BATSize() * 1000); }},
        {"stored table beyond file", [](VHD2_HEADER& h, uint64_t len) { h.SetBATStoredSize(static_cast<DWORD>(len)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VHD2_HEADER h = good;
        c.change(h, length);
        WriteHeader(Full(), h);
        (void)plat::Fs().Delete(Full() + L".idx");  // it may be missing
        EXPECT_EQ(VHD2_ERR_MAGIC, OpenCode(Full()));
        EXPECT_FALSE(plat::PathExists(Full() + L".idx"));
    }
    WriteHeader(Full(), good, true);
    EXPECT_EQ(0u, OpenCode(Full()));
}

TEST_F(ImageChain, DamagedHeadersGiveTheirCodes) {
    WriteThree();
    VHD2_HEADER h = ReadHeader(Inc1());
    h.bytes[500] ^= 1;
    WriteHeader(Inc1(), h, true);
    EXPECT_EQ(VHD2_ERR_CHECKSUM, OpenCode(Inc2()));
    h.bytes[500] ^= 1;
    h.bytes[0] = 'z';
    WriteHeader(Inc1(), h);
    EXPECT_EQ(VHD2_ERR_MAGIC, OpenCode(Inc2()));
    ASSERT_EQ(0u, plat::Fs().Delete(Inc1()));
    g_lookupAnswer.clear();
    const auto previous = SetQxGetVhdPathForTesting(&FoundInSession);
    EXPECT_EQ(VHD2_ERR_PARENT_NAME, OpenCode(Inc2()));
    SetQxGetVhdPathForTesting(previous);
    EXPECT_EQ(VHD2_ERR_OPEN, OpenCode(dest_ + L"\\nothing\\disk0000000001.Nox"));
}

TEST(ParentRelativePath, FormsOfTheRelativePath) {
    const std::wstring base = W(nox_test::MakeTempFolder("rel"));
    ASSERT_EQ(0u, plat::CreateDirectoryTree(base + L"/B/S2/deep"));
    ASSERT_EQ(0u, plat::CreateDirectoryTree(base + L"/B/S1"));
    struct Case {
        std::wstring child, parent, expected;
    };
    const Case cases[] = {
        {L"D:\\B\\S0000000002\\disk0000000001.Nox", L"D:\\B\\S0000000001\\disk0000000001.Nox",
         L"..\\S0000000001\\disk0000000001.Nox"},
        {L"D:\\B\\S2\\disk0000000002.Nox", L"d:\\b\\s2\\disk0000000001.Nox", L".\\disk0000000001.Nox"},
        {L"D:\\B\\S2\\deep\\disk0000000002.Nox", L"D:\\B\\S1\\disk0000000001.Nox", L"..\\..\\S1\\disk0000000001.Nox"},
        {L"D:\\B\\S2\\disk0000000002.Nox", L"E:\\B\\S1\\disk0000000001.Nox", L"E:\\"},
        {base + L"/B/S2/disk2.Nox", base + L"/B/S1/disk1.Nox", L"..\\S1\\disk1.Nox"},
        {base + L"\\B\\S2\\deep\\disk2.Nox", base + L"/B/S2/disk1.Nox", L"..\\disk1.Nox"},
    };
    for (const Case& c : cases) {
        std::wstring rel;
        EXPECT_EQ(0u, CDynamicVHD2::GenParentRelitivePath(c.child, c.parent, rel)) << plat::ToUtf8(c.child);
        EXPECT_EQ(c.expected, rel) << plat::ToUtf8(c.child);
    }
    std::wstring rel;
    EXPECT_NE(0u, CDynamicVHD2::GenParentRelitivePath(L"relative\\disk.Nox", L"D:\\x\\disk.Nox", rel));
}

}  // namespace
