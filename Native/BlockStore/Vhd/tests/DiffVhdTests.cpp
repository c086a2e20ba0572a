// The differencing VHD disk: what creation takes from the parent and writes
// into the header and locators, the search for the parent at open (relative,
// absolute, native extension, lookup across the destination chain, wrong ids,
// files in use) and reading and writing through a chain.
#include <unistd.h>

#include "FaultFs.h"
#include "SectorSize.h"
#include "Vhd/VhdEnvironment.h"
#include "Vhd/VhdParentPaths.h"
#include "VhdTestUtil.h"
#include "Vhd/tests/DestinationChainSupport.h"

using namespace vhdtest;

namespace {

// Maps X: and Y: to host folders, so that a parent can sit on the same volume as its child or on
// another one, and builds chains through CVHDImage as a chain owner would.
class DiffVhd : public ::testing::Test {
protected:
    void SetUp() override {
        hostX_ = MapDrive(L'X', "diffx");
        hostY_ = MapDrive(L'Y', "diffy");
        // The sector size is process-wide state; 512 makes the table, locator and block offsets
        // that the tests work out by hand hold on any host.
        plat::SetSectorSizeOverride(512);
    }
    // Both settings outlive the test object, so a lookup or sector size left in place would leak
    // into the next test.
    void TearDown() override {
        plat::SetSectorSizeOverride(0);
        SetQxGetVhdPathForTesting(nullptr);
    }
    static std::wstring Session(const std::wstring& root, int n, const std::wstring& name = L"disk0000000001.VHD") {
        wchar_t s[16];
        std::swprintf(s, 16, L"S%010d", n);
        const std::wstring p = root + L"\\VStore\\" + s + L"\\" + name;
        MakeFolderOf(p);
        return p;
    }
    // Makes a dynamic disk and writes the given blocks with pattern seed.
    static void MakeBase(const std::wstring& path, uint64_t size, std::initializer_list<uint64_t> blocks, uint32_t seed,
                         std::vector<uint8_t>* model) {
        // WriteAt fills whole blocks here, so block 3 means 2 MiB at offset 6 MiB. A failed ASSERT
        // returns from this helper only; the calling test carries on.
        CVHDImage image;
        const IMAGE_CREATE_REQUEST r = Request(size);
        ASSERT_TRUE(image.Create(path.c_str(), &r, 1)) << std::hex << image.GetErrorCode();
        for (uint64_t b : blocks) ASSERT_EQ(0u, WriteAt(*image.GetDisk(0), b * kBlock, kBlock, seed, model));
        ASSERT_TRUE(image.Close());
    }
    static void MakeChild(const std::wstring& path, const std::wstring& parent, uint64_t size,
                          std::initializer_list<std::pair<uint64_t, DWORD>> writes, uint32_t seed,
                          std::vector<uint8_t>* model) {
        // Unlike the block numbers of MakeBase, writes holds byte offsets and lengths, so a child
        // can be given a piece of a block. A model passed here must be the one the parent filled,
        // since what the child does not write is read from the parent.
        CVHDImage image;
        const IMAGE_CREATE_REQUEST r = Request(size, parent.c_str());
        ASSERT_TRUE(image.Create(path.c_str(), &r, 1)) << std::hex << image.GetErrorCode();
        for (const auto& w : writes) ASSERT_EQ(0u, WriteAt(*image.GetDisk(0), w.first, w.second, seed, model));
        ASSERT_TRUE(image.Close());
    }
    std::string hostX_, hostY_;
};

uint16_t Le16(const std::string& f, size_t off) {
    return static_cast<uint16_t>(uint8_t(f[off]) | uint8_t(f[off + 1]) << 8);
}

}  // namespace

TEST_F(DiffVhd, CreationTakesTheParentsFactsAndWritesFourLocators) {
    const std::wstring parent = Session(L"X:\\dest", 1);
    const std::wstring child = Session(L"X:\\dest", 2);
    // 3 GiB in 2 MiB blocks needs 1536 table entries of 4 bytes, 6144 bytes. The table starts at
    // 1536, so the locator slots begin at 7680.
    MakeBase(parent, 3ull << 30, {0}, 1, nullptr);
    MakeChild(child, parent, 3ull << 30, {{kBlock * 4, 512}}, 2, nullptr);

    const std::string p = ReadHostFile(HostPath(parent));
    const std::string c = ReadHostFile(HostPath(child));
    const std::string pf = p.substr(p.size() - 512), cf = c.substr(c.size() - 512);
    // Type 4 is a differencing disk. The sizes at 40 and 48 and the geometry at 56 must equal the
    // parent's, while the unique id at 68 must be new, because a child tells its parent by that
    // id.
    EXPECT_EQ(4u, Be32(cf, 60));
    EXPECT_EQ(Be64(pf, 40), Be64(cf, 40));
    EXPECT_EQ(Be64(pf, 48), Be64(cf, 48));
    EXPECT_EQ(Be32(pf, 56), Be32(cf, 56));
    EXPECT_NE(pf.substr(68, 16), cf.substr(68, 16));
    const std::string h = c.substr(512, 1024);
    EXPECT_EQ(1536u, Be32(h, 28));
    EXPECT_EQ(pf.substr(68, 16), h.substr(40, 16));  // parent unique id
    plat::FileInfo info;
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().GetInfo(parent, &info));
    EXPECT_EQ(FileTimeToVHDTimeStamp(info.lastWriteTime), Be32(h, 56));
    EXPECT_EQ(plat::ToUtf16LeBytes(L"disk0000000001.VHD") + std::string(2, '\0'), h.substr(64, 38));
    const char* codes[4] = {"W2ru", "W2ku", "Wi2r", "Wi2k"};
    // The used entries are the last four of the eight, and their slots run the other way: entry 4
    // (W2ru) points to 7680 + 1536 = 9216, entry 7 (Wi2k) to 7680.
    for (int i = 0; i < 4; ++i) {
        const size_t e = 576 + 24 * (4 + i);
        EXPECT_EQ(codes[i], h.substr(e, 4));
        EXPECT_EQ(512u, Be32(h, e + 4));
        EXPECT_EQ(7680u + 512u * (3 - i), Be64(h, e + 16));
    }
    EXPECT_EQ(std::string(24 * 4, '\0'), h.substr(576, 24 * 4));
    EXPECT_EQ(plat::ToUtf8(parent), c.substr(7680, parent.size()));
    EXPECT_EQ("..\\S0000000001\\disk0000000001.VHD", c.substr(7680 + 512, 33));
    EXPECT_EQ(Le16(c, 7680 + 1024), u'X');
    // The first block follows the four locator slots.
    EXPECT_EQ((7680u + 2048u) / 512, Be32(c, 1536 + 4 * 4));
}

TEST_F(DiffVhd, AParentOnAnotherVolumeGetsTwoAbsoluteLocators) {
    const std::wstring parent = Session(L"Y:\\other", 1);
    const std::wstring child = Session(L"X:\\dest", 2);
    // The backup moved from Y:\other to X:\dest: both are one chain.
    ScopedDestinationChain chain({L"X:\\dest", L"Y:\\other"});
    std::vector<uint8_t> model(8 * kMiB, 0);
    MakeBase(parent, model.size(), {1, 2}, 1, &model);
    MakeChild(child, parent, model.size(), {{kBlock + 4096, 4096}}, 2, &model);
    const std::string c = ReadHostFile(HostPath(child));
    const std::string h = c.substr(512, 1024);
    EXPECT_EQ("Wi2k", h.substr(576 + 24 * 7, 4));
    EXPECT_EQ("W2ku", h.substr(576 + 24 * 6, 4));
    // No relative path leads from X: to Y:, so only entries 6 and 7 are filled, and the first
    // block moves up to 2048 + 2 * 512 = 3072, sector 6.
    EXPECT_EQ(std::string(24 * 6, '\0'), h.substr(576, 24 * 6));
    EXPECT_EQ((2048u + 1024u) / 512, Be32(c, 1536 + 4));

    CVHDImage image;
    ASSERT_TRUE(image.Create(child.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    ASSERT_EQ(2u, image.GetChainLength());
    EXPECT_TRUE(plat::EqualsNoCase(parent, static_cast<CDiffVHD*>(image.GetDisk(0))->GetParentPath()));
    EXPECT_EQ(model, ReadImage(image, model.size()));
}

// A 4 KiB write into a block that only the parent stores copies the parent's
// whole block first; the chain reads the parent's bytes around it, zeros where
// no disk stores a block, and the newest bytes everywhere else.
TEST_F(DiffVhd, AChainOfVhdFilesOpensFromItsNewestFile) {
    const uint64_t size = 10 * kMiB;
    std::vector<uint8_t> model(size, 0);
    const std::wstring s1 = Session(L"X:\\dest", 1), s2 = Session(L"X:\\dest", 2), s3 = Session(L"X:\\dest", 3);
    // 10 MiB are five blocks. The first file stores 0, 1 and 3, the second 1 and 3, the third 1
    // and 4; block 2 is in none and reads as zeros.
    MakeBase(s1, size, {0, 1, 3}, 1, &model);
    MakeChild(s2, s1, size, {{kBlock + 8192, 4096}, {3 * kBlock, kBlock}}, 2, &model);
    MakeChild(s3, s2, size, {{kBlock, 512}, {4 * kBlock + 1024, 1024}}, 3, &model);

    const std::string f2 = ReadHostFile(HostPath(s2));
    // Block 1 of the second file holds the parent's block with the new piece in it.
    const uint64_t at = uint64_t{Be32(f2, 1536 + 4)} * 512 + 512;
    // The comparison starts at 16384 because model already holds the third file's write at the
    // start of the block, which the second file does not have. The second file's own piece ends at
    // 12288.
    EXPECT_EQ(0, std::memcmp(f2.data() + at + 16384, model.data() + kBlock + 16384, kBlock - 16384));

    CVHDImage image;
    ASSERT_TRUE(image.Create(s3.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    ASSERT_EQ(3u, image.GetChainLength());
    EXPECT_EQ(model, ReadImage(image, size));
    VHD_DISK_BITMAP* bitmap = nullptr;
    ASSERT_EQ(0u, image.GetDiskBitMap(0, &bitmap));
    EXPECT_EQ(5u, bitmap->NumberOfBlocks);
    EXPECT_EQ(0xD8, bitmap->Bitmap[0]);  // blocks 0, 1, 3, 4
    CVirtualHardDisk::FreeDiskBitMap(bitmap);
    // Writing on through the newest disk leaves the older files alone.
    const std::string before1 = ReadHostFile(HostPath(s1));
    // Only the first file stores block 0, so this write copies the block into the third file
    // before changing 512 bytes of it.
    ASSERT_EQ(0u, WriteAt(*image.GetDisk(0), 512, 512, 4, &model));
    ASSERT_TRUE(image.Close());
    EXPECT_EQ(before1, ReadHostFile(HostPath(s1)));
    CVHDImage again;
    ASSERT_TRUE(again.Create(s3.c_str(), nullptr, 3)) << std::hex << again.GetErrorCode();
    EXPECT_EQ(model, ReadImage(again, size));
}

TEST_F(DiffVhd, NativeExtensionChainFindsItsParentAfterTheFolderMoved) {
    const uint64_t size = 6 * kMiB;
    std::vector<uint8_t> model(size, 0);
    const std::wstring parent = Session(L"X:\\a", 1, L"disk0000000001.Nox");
    const std::wstring child = Session(L"X:\\a", 2, L"disk0000000001.Nox");
    MakeBase(parent, size, {0, 2}, 1, &model);
    MakeChild(child, parent, size, {{4096, 4096}}, 2, &model);
    const std::string c = ReadHostFile(HostPath(child));
    // Although the files end in .Nox, the locators and the name in the header carry .VHD; the
    // narrow absolute path is also upper-cased.
    EXPECT_EQ("X:\\A\\VSTORE\\S0000000001\\DISK0000000001.VHD", c.substr(2048, 42));
    EXPECT_EQ(plat::ToUtf16LeBytes(L"disk0000000001.VHD"), c.substr(512 + 64, 36));

    // After the rename the absolute locators still name X:\a, where nothing is left, so only the
    // relative ones can lead to the parent, starting from the folder the child is opened in.
    ASSERT_EQ(0, std::rename((hostX_ + "/a").c_str(), (hostX_ + "/b").c_str()));
    CVHDImage image;
    const std::wstring moved = L"X:\\b\\VStore\\S0000000002\\disk0000000001.Nox";
    ASSERT_TRUE(image.Create(moved.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    ASSERT_EQ(2u, image.GetChainLength());
    // The folder is that of the opened child, and the extension is .Nox again, not the .VHD that
    // the locators store.
    EXPECT_EQ(L"X:\\b\\VStore\\S0000000001\\DISK0000000001.Nox",
              static_cast<CDiffVHD*>(image.GetDisk(0))->GetParentPath());
    EXPECT_EQ(model, ReadImage(image, size));
}

namespace {
// TestLookup is called through a plain function pointer with no context argument, so its answer
// and its log live in globals, which a test must clear before it relies on them.
std::wstring g_lookupAnswer;
std::vector<std::wstring> g_lookupAsked;
DWORD TestLookup(const wchar_t* image, const wchar_t* wanted, wchar_t* result, DWORD chars) {
    g_lookupAsked.push_back(wanted);
    if (g_lookupAnswer.empty()) return ERROR_FILE_NOT_FOUND;
    std::wcsncpy(result, g_lookupAnswer.c_str(), chars - 1);
    return 0;
}
}  // namespace

TEST_F(DiffVhd, AMovedParentIsFoundThroughTheDestinationChain) {
    const uint64_t size = 4 * kMiB;
    std::vector<uint8_t> model(size, 0);
    const std::wstring parent = Session(L"X:\\dest", 1);
    const std::wstring child = Session(L"Y:\\newdest", 2);
    MakeBase(parent, size, {1}, 1, &model);
    MakeChild(child, parent, size, {{0, 4096}}, 2, &model);
    const std::wstring movedParent = Session(L"X:\\elsewhere", 1);
    ASSERT_EQ(0, std::rename(HostPath(parent).c_str(), HostPath(movedParent).c_str()));
    ScopedDestinationChain chain({L"Y:\\newdest", L"X:\\dest"});

    SetQxGetVhdPathForTesting(&TestLookup);
    g_lookupAsked.clear();
    g_lookupAnswer.clear();
    {
        ActivityCapture capture;
        CVHDImage image;
        EXPECT_FALSE(image.Create(child.c_str(), nullptr, 3));
        EXPECT_EQ(VHD_ERR_PARENT_NOT_FOUND, image.GetErrorCode());
        // Child and parent are on different drives, so the child has two absolute locators and no
        // relative one; each is looked up once, the UTF-16 one first.
        ASSERT_EQ(2u, g_lookupAsked.size());  // the UTF-16 and the narrow absolute locator
        EXPECT_EQ(parent, g_lookupAsked[0]);
    }
    // The answer lies in X:\elsewhere, which is not among the chain's folders, yet it is accepted:
    // what the lookup returns is not held to them as a locator is.
    g_lookupAnswer = movedParent;
    CVHDImage image;
    ASSERT_TRUE(image.Create(child.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    EXPECT_EQ(movedParent, static_cast<CDiffVHD*>(image.GetDisk(0))->GetParentPath());
    EXPECT_EQ(model, ReadImage(image, size));
}

TEST_F(DiffVhd, ALocatorToAFileWithAnotherIdIsPassedOver) {
    const uint64_t size = 4 * kMiB;
    std::vector<uint8_t> model(size, 0);
    const std::wstring parent = Session(L"X:\\dest", 1);
    const std::wstring decoy = Session(L"X:\\dest", 7);
    const std::wstring child = Session(L"X:\\dest", 2);
    MakeBase(parent, size, {0}, 1, &model);
    MakeBase(decoy, size, {0, 1}, 9, nullptr);
    MakeChild(child, parent, size, {{kBlock, 512}}, 2, &model);
    // The relative UTF-16 locator (tried first) now names the decoy.
    std::string c = ReadHostFile(HostPath(child));
    const std::string rel = plat::ToUtf16LeBytes(L"..\\S0000000007\\disk0000000001.VHD");
    // The new text has the length of the old, so the slot and its entry still agree, and the slots
    // lie outside the checksummed header. The decoy's id does not match the one in the header, and
    // the next locators are tried.
    std::memcpy(&c[2048 + 3 * 512], rel.data(), rel.size());
    WriteHostFile(HostPath(child), c.data(), c.size());

    CVHDImage image;
    ASSERT_TRUE(image.Create(child.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
    EXPECT_EQ(parent, static_cast<CDiffVHD*>(image.GetDisk(0))->GetParentPath());
    EXPECT_EQ(model, ReadImage(image, size));
}

// The locators are data on the destination: none is followed out of the
// destination chain, nor through a folder link inside it. The file they name
// is a good parent, so following it would succeed.
TEST_F(DiffVhd, LocatorsOutOfTheDestinationChainAreNotFollowed) {
    const uint64_t size = 4 * kMiB;
    std::vector<uint8_t> model(size, 0);
    const std::wstring parent = Session(L"X:\\dest", 1);
    const std::wstring child = Session(L"X:\\dest", 2);
    MakeBase(parent, size, {0}, 1, &model);
    MakeChild(child, parent, size, {{kBlock, 512}}, 2, &model);
    const std::wstring outside = Session(L"X:\\outside", 1);
    // A byte copy keeps the unique id, and the real parent is renamed away, so a refusal below can
    // only come from where the path leads.
    WriteHostFile(HostPath(outside), ReadHostFile(HostPath(parent)).data(), ReadHostFile(HostPath(parent)).size());
    ASSERT_EQ(0, std::rename(HostPath(parent).c_str(), (HostPath(parent) + ".away").c_str()));
    const std::wstring linked = L"X:\\dest\\VStore\\S0000000009";
    ASSERT_EQ(0, ::symlink(HostPath(L"X:\\outside\\VStore\\S0000000001").c_str(), HostPath(linked).c_str()));

    const std::string original = ReadHostFile(HostPath(child));
    // Every locator slot names the given parent: absolute or relative, wide or narrow.
    const auto pointAt = [&](const std::wstring& full, const std::wstring& relative) {
        std::string c = original;
        const std::pair<size_t, std::string> slots[] = {
            {2048 + 3 * 512, plat::ToUtf16LeBytes(relative)},
            {2048 + 2 * 512, plat::ToUtf16LeBytes(full)},
            {2048 + 512, plat::ToUtf8(relative)},
            {2048, plat::ToUtf8(full)},
        };
        for (const auto& [at, text] : slots) {
            // Clearing the whole 512-byte slot matters because the texts differ in length; a
            // shorter one would otherwise keep the tail of the path stored there at creation.
            std::memset(&c[at], 0, 512);
            std::memcpy(&c[at], text.data(), text.size());
        }
        WriteHostFile(HostPath(child), c.data(), c.size());
    };
    struct Case {
        const char* what;
        std::wstring full, relative;
        bool chainHoldsOutside;
        DWORD expected;
    } cases[] = {
        {"outside the chain", outside, L"..\\..\\..\\outside\\VStore\\S0000000001\\disk0000000001.VHD", false,
         ERROR_BAD_PATHNAME},
        {"through a folder link", linked + L"\\disk0000000001.VHD", L"..\\S0000000009\\disk0000000001.VHD", true,
         ERROR_BAD_PATHNAME},
        {"on another destination of the chain", outside,
         L"..\\..\\..\\outside\\VStore\\S0000000001\\disk0000000001.VHD", true, 0},
    };
    SetQxGetVhdPathForTesting(&TestLookup);
    g_lookupAnswer.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pointAt(c.full, c.relative);
        std::vector<std::wstring> folders{L"X:\\dest"};
        if (c.chainHoldsOutside) folders.push_back(L"X:\\outside");
        ScopedDestinationChain chain(folders);
        CVHDImage image;
        if (c.expected != 0) {
            EXPECT_FALSE(image.Create(child.c_str(), nullptr, 3));
            EXPECT_EQ(c.expected, image.GetErrorCode());
            continue;
        }
        ASSERT_TRUE(image.Create(child.c_str(), nullptr, 3)) << std::hex << image.GetErrorCode();
        EXPECT_TRUE(plat::EqualsNoCase(outside, static_cast<CDiffVHD*>(image.GetDisk(0))->GetParentPath()));
        EXPECT_EQ(model, ReadImage(image, size));
    }
}

TEST_F(DiffVhd, AParentInUseByAnotherProcessIsReported) {
    const uint64_t size = 4 * kMiB;
    const std::wstring parent = Session(L"X:\\dest", 1);
    const std::wstring child = Session(L"X:\\dest", 2);
    MakeBase(parent, size, {0}, 1, nullptr);
    MakeChild(child, parent, size, {{0, 512}}, 2, nullptr);
    std::unique_ptr<plat::IFile> holder;
    plat::OpenMode exclusive = plat::OpenMode::Read();
    // Sharing nothing makes the child's open of the parent fail for as long as holder lives, so it
    // must stay in scope past Create.
    exclusive.share = 0;
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(parent, exclusive, &holder));

    ActivityCapture capture;
    CActiveMsg message;
    CVHDImage image;
    image.SetActivityLog(&message);
    EXPECT_FALSE(image.Create(child.c_str(), nullptr, 3));
    EXPECT_EQ(VHD_ERR_PARENT_NOT_FOUND, image.GetErrorCode());
    ASSERT_EQ(1u, ActivityCapture::Entries().size());
    EXPECT_EQ(4113u, ActivityCapture::Entries()[0].messageId);
    EXPECT_EQ(parent, ActivityCapture::Entries()[0].firstArg);
}

TEST_F(DiffVhd, WrongKindsAndLoopsAreRefused) {
    const uint64_t size = 4 * kMiB;
    const std::wstring parent = Session(L"X:\\dest", 1);
    const std::wstring child = Session(L"X:\\dest", 2);
    MakeBase(parent, size, {0}, 1, nullptr);
    MakeChild(child, parent, size, {{0, 512}}, 2, nullptr);
    {
        // Create answers 2 for each failure here; the reason is read from GetLastErrorCode. A
        // differencing file is refused by CDynamicVHD and a dynamic one by CDiffVHD, and creating
        // a differencing disk needs a parent in the parameters.
        CVhdBlockMap map;
        CDynamicVHD asDynamic;
        EXPECT_EQ(2u, asDynamic.Create(child.c_str(), 3, &map, nullptr));
        EXPECT_EQ(VHD_ERR_DISK_TYPE, asDynamic.GetLastErrorCode());
        CDiffVHD asDiff;
        EXPECT_EQ(2u, asDiff.Create(parent.c_str(), 3, &map, nullptr));
        EXPECT_EQ(VHD_ERR_DISK_TYPE, asDiff.GetLastErrorCode());
        const VHD_CREATE_PARAMS noParent = Params(size);
        EXPECT_EQ(2u, asDiff.Create(Session(L"X:\\dest", 3).c_str(), 1, &map, &noParent));
        EXPECT_EQ(VHD_ERR_BAD_ARGUMENT, asDiff.GetLastErrorCode());
    }
    // A child that names itself as its parent: opening it must end.
    std::string c = ReadHostFile(HostPath(child));
    // The parent id in the header becomes the file's own id from its footer, or else the locator
    // to itself would be passed over as a file with another id and no loop would arise.
    std::memcpy(&c[512 + 40], &c[c.size() - 512 + 68], 16);
    std::memset(&c[512 + 36], 0, 4);
    // The header checksum is taken with its own field zeroed and stored big-endian, so the field
    // is cleared before the sum and the sum is swapped after.
    const uint32_t sum = __builtin_bswap32(CalcChecksum(c.data() + 512, 1024));
    std::memcpy(&c[512 + 36], &sum, 4);
    std::memset(&c[2048 + 3 * 512], 0, 512);
    const std::string self = plat::ToUtf16LeBytes(L".\\disk0000000001.VHD");
    std::memcpy(&c[2048 + 3 * 512], self.data(), self.size());
    WriteHostFile(HostPath(child), c.data(), c.size());
    CVHDImage image;
    EXPECT_FALSE(image.Create(child.c_str(), nullptr, 3));
    EXPECT_EQ(ERROR_CANT_RESOLVE_LOOP, image.GetErrorCode());
}
