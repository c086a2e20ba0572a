// The index file at open: a missing or short index file is rebuilt from the
// stored table to its full size, a sound one is used as it is, an index
// folder takes the index files, a forged stored table is not expanded, the
// open waits for an index held elsewhere, and a merge gets its own copy.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Files.h"
#include "Process.h"
#include "Image/FileLock.h"
#include "Image/tests/ImageChecker.h"
#include "Image/tests/ImageTestSupport.h"
#include "TestSupport.h"
#include "Text.h"

using namespace image_test;

namespace {

constexpr uint64_t kDiskSize = 40 * 65536;

std::string ReadBytes(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(0u, plat::ReadWholeFile(path, &bytes)) << plat::ToUtf8(path);
    return bytes;
}

void Truncate(const std::wstring& path, uint64_t size) {
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(0u, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(0u, f->SetSize(size));
}

class ImageIndex : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeChainFolders("idx", &folder_, &full_, &inc_));
        model_ = DiskModel(kDiskSize);
        // Every other block written, so the table has both kinds of entry.
        std::vector<Change> changes;
        for (uint64_t b = 0; b < 40; b += 2) changes.push_back({b * 65536, Pattern(65536, static_cast<uint32_t>(b))});
        ASSERT_EQ(0u, WriteImage(full_, L"", kDiskSize, 9, changes, &model_.bytes));
        ASSERT_EQ(0u, WriteImage(inc_, full_, kDiskSize, 2, {{3 * 65536, Pattern(4096, 99)}}, &model_.bytes));
        tableBytes_ = ReadHeader(full_).BATSize();
        ASSERT_EQ(40u * SIBAT_ENTRY_SIZE, tableBytes_);
        fullTable_ = ReadBytes(full_ + L".idx");
        ASSERT_EQ(tableBytes_, fullTable_.size());
    }
    void TearDown() override { CDynamicVHD2::SetIndexRetryWaitForTesting(0); }

    void ExpectChainReads(const wchar_t* indexFolder = nullptr) {
        CDynamicVHD2 image;
        ASSERT_EQ(0u, OpenImage(image, inc_, nullptr, indexFolder));
        std::vector<uint8_t> got;
        EXPECT_EQ(0u, ReadAll(image, kDiskSize, &got));
        EXPECT_TRUE(got == model_.bytes);
        EXPECT_EQ(0u, image.Close());
    }

    std::wstring folder_, full_, inc_;
    DiskModel model_;
    uint64_t tableBytes_ = 0;
    std::string fullTable_;
};

TEST_F(ImageIndex, MissingOrShortIndexIsRebuiltToItsFullSize) {
    const uint64_t sizes[] = {~0ull, 0, 1, tableBytes_ / 2, tableBytes_ - 1};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        if (size == ~0ull)
            ASSERT_EQ(0u, plat::Fs().Delete(full_ + L".idx"));
        else
            Truncate(full_ + L".idx", size);
        ExpectChainReads();
        EXPECT_EQ(tableBytes_, FileSize(full_ + L".idx"));
        EXPECT_EQ(fullTable_, ReadBytes(full_ + L".idx"));
        EXPECT_FALSE(plat::PathExists(full_ + L".idx.new"));
        EXPECT_FALSE(plat::PathExists(full_ + L".idx.lck"));
    }
    // The checker compares the rebuilt index with the stored table.
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(full_));
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(inc_, {.chain = true}));
}

TEST_F(ImageIndex, ProcessesRebuildingTheSameIndexAtOnceAllReadTheChain) {
    ASSERT_EQ(0u, plat::Fs().Delete(full_ + L".idx"));
    ASSERT_EQ(0u, plat::Fs().Delete(inc_ + L".idx"));
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(nox_test::RunInChild([this] {
            CDynamicVHD2 image;
            if (OpenImage(image, inc_) != 0) return 1;
            std::vector<uint8_t> got;
            const DWORD rc = ReadAll(image, kDiskSize, &got);
            image.Close();
            return rc == 0 && got == model_.bytes ? 0 : 2;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(0, nox_test::WaitChild(child));
    EXPECT_EQ(fullTable_, ReadBytes(full_ + L".idx"));
    EXPECT_EQ(tableBytes_, FileSize(inc_ + L".idx"));
    EXPECT_FALSE(plat::PathExists(full_ + L".idx.new"));
    EXPECT_FALSE(plat::PathExists(full_ + L".idx.lck"));
    EXPECT_TRUE(nox_image_test::ImagePassesChecker(inc_, {.chain = true}));
}

TEST_F(ImageIndex, SoundIndexIsUsedAsItIs) {
    // Block 2 marked unwritten in the index file only: an index of the full
    // size (or longer) is believed, so block 2 reads as zeros.
    std::string table = fullTable_;
    SIBAT_ENTRY unwritten{0, VHD2_UNUSED_SECTOR};
    StoreSiBat(table.data() + 2 * SIBAT_ENTRY_SIZE, unwritten);
    for (const std::string& content : {table, table + std::string(100, 'x')}) {
        ASSERT_EQ(0u, plat::WriteFileAtomic(full_ + L".idx", content));
        CDynamicVHD2 image;
        ASSERT_EQ(0u, OpenImage(image, full_));
        std::vector<uint8_t> got;
        EXPECT_EQ(0u, ReadAll(image, kDiskSize, &got));
        EXPECT_TRUE(std::all_of(got.begin() + 2 * 65536, got.begin() + 3 * 65536, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 65536, model_.bytes.begin()));
        image.Close();
        EXPECT_EQ(content, ReadBytes(full_ + L".idx"));
    }
}

TEST_F(ImageIndex, VerifyKeepsFullSizeAndDeletesShort) {
    CDynamicVHD2 image;
    VHD2_DISK_ENTRY entry;
    entry.hdr = ReadHeader(full_);
    entry.strImagePath = full_;
    entry.strIndexPath = full_ + L".idx";
    DWORD valid = 7;
    EXPECT_EQ(0u, image.VerifyIdxIntegrity(entry, valid));
    EXPECT_EQ(1u, valid);
    Truncate(full_ + L".idx", tableBytes_ - 1);
    EXPECT_EQ(0u, image.VerifyIdxIntegrity(entry, valid));
    EXPECT_EQ(0u, valid);
    EXPECT_FALSE(plat::PathExists(full_ + L".idx"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), image.VerifyIdxIntegrity(entry, valid));
}

TEST_F(ImageIndex, IndexFolderTakesTheIndexFiles) {
    const std::wstring idxFolder = W(nox_test::MakeTempFolder("idxfolder"));
    ExpectChainReads(idxFolder.c_str());
    // The newest image's index and the root's ("Full") moved into the folder.
    EXPECT_TRUE(plat::PathExists(idxFolder + L"\\disk0000000001.Nox.idx"));
    EXPECT_EQ(fullTable_, ReadBytes(idxFolder + L"\\disk0000000001.NoxFull.idx"));
    EXPECT_FALSE(plat::PathExists(full_ + L".idx"));
    EXPECT_FALSE(plat::PathExists(inc_ + L".idx"));
    // Opened again, the index files are unpacked into the folder.
    ExpectChainReads(idxFolder.c_str());
    EXPECT_EQ(fullTable_, ReadBytes(idxFolder + L"\\disk0000000001.NoxFull.idx"));
    // An image alone in the chain is its own root.
    CDynamicVHD2 image;
    ASSERT_EQ(0u, OpenImage(image, full_, nullptr, idxFolder.c_str()));
    EXPECT_TRUE(plat::EqualsNoCase(image.DiskList()[0].strIndexPath, idxFolder + L"\\disk0000000001.NoxFull.idx"));
    image.Close();
}

TEST_F(ImageIndex, IndexFolderNeedsMoreFreeSpaceThanTheTable) {
    const std::wstring idxFolder = W(nox_test::MakeTempFolder("tight"));
    RecordingFs fs;
    nox_test::ScopedFs scoped(fs);
    // Moving an existing index, and unpacking a missing one.
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        if (!present) {
            ASSERT_EQ(0u, plat::Fs().Delete(inc_ + L".idx"));
        }
        fs.SetFreeSpace(plat::FileNamePart(idxFolder), tableBytes_);
        EXPECT_EQ(VHD2_ERR_NO_SPACE, OpenCode(inc_, nullptr, idxFolder.c_str()));
        EXPECT_FALSE(plat::PathExists(idxFolder + L"\\disk0000000001.Nox.idx"));
        fs.SetFreeSpace(plat::FileNamePart(idxFolder), tableBytes_ + 1);
        EXPECT_EQ(0u, OpenCode(inc_, nullptr, idxFolder.c_str()));
        EXPECT_TRUE(plat::PathExists(idxFolder + L"\\disk0000000001.Nox.idx"));
        EXPECT_EQ(0u, plat::Fs().Rename(idxFolder + L"\\disk0000000001.Nox.idx", inc_ + L".idx", true));
    }
}

TEST_F(ImageIndex, LockedIndexFolderIsRefused) {
    const std::wstring idxFolder = W(nox_test::MakeTempFolder("locked"));
    CFileLock::SetWaitForTesting(1);
    std::unique_ptr<plat::IFile> holder;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.share = 0;
    ASSERT_EQ(0u, plat::Fs().Open(idxFolder + L"\\disk0000000001.Nox.idx.lck", mode, &holder));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OpenCode(inc_, nullptr, idxFolder.c_str()));
    holder.reset();
    CFileLock::SetWaitForTesting(0);
    EXPECT_TRUE(plat::PathExists(inc_ + L".idx"));
}

// Chunks of the compressed-file form: each 2 MiB of zeros, compressed.
std::string ForgedTable(int chunks) {
    std::string zeros(2097152, '\0');
    uLongf len = compressBound(zeros.size());
    std::string packed(len, '\0');
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(packed.data()), &len,
                             reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()));
    packed.resize(len);
    std::string out;
    auto header = [&](uint32_t length, uint32_t flags) {
        out += "CMPR";
        out.append(reinterpret_cast<const char*>(&length), 4);
        out.append(reinterpret_cast<const char*>(&flags), 4);
    };
    for (int i = 0; i < chunks; ++i) {
        header(static_cast<uint32_t>(packed.size()), 1);
        out += packed;
    }
    header(0, 0);
    return out;
}

TEST_F(ImageIndex, ForgedStoredTableIsNotExpanded) {
    const VHD2_HEADER good = ReadHeader(full_);
    struct Case {
        const char* name;
        std::string table;
    };
    std::string badSignature = ForgedTable(1);
    badSignature[0] = 'X';
    const Case cases[] = {{"more chunks than the table needs", ForgedTable(3)},
                          {"not the compressed form", badSignature}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<plat::IFile> f;
        ASSERT_EQ(0u, plat::Fs().Open(full_, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
        std::string padded = c.table;
        padded.resize((padded.size() + 511) / 512 * 512, '\0');
        ASSERT_EQ(0u, plat::WriteAll(*f, good.BATOffset(), padded.data(), padded.size()));
        ASSERT_EQ(0u, f->SetSize(good.BATOffset() + padded.size()));
        f.reset();
        VHD2_HEADER h = good;
        h.SetBATStoredSize(static_cast<DWORD>(c.table.size()));
        h.SetBATPaddedSize(padded.size());
        WriteHeader(full_, h);
        (void)plat::Fs().Delete(full_ + L".idx");  // it may be missing
        {
            CDynamicVHD2 image;
            EXPECT_NE(0u, OpenImage(image, inc_));
            image.Close();
        }
        EXPECT_FALSE(plat::PathExists(full_ + L".idx"));
        EXPECT_FALSE(plat::PathExists(full_ + L".idx.new"));
        EXPECT_NE(0, nox_image_test::RunImageChecker(full_).exitCode);
    }
}

TEST_F(ImageIndex, TemporaryImageNameUsesTheIndexWithoutIt) {
    const std::wstring temp = full_ + L"_tmp";
    ASSERT_EQ(0u, plat::Fs().Rename(full_, temp, false));
    CDynamicVHD2 image;
    ASSERT_EQ(0u, OpenImage(image, temp));
    EXPECT_EQ(full_ + L".idx", image.DiskList()[0].strIndexPath);
    image.Close();
    EXPECT_FALSE(plat::PathExists(temp + L".idx"));
}

TEST_F(ImageIndex, IndexHeldExclusivelyIsWaitedFor) {
    CDynamicVHD2::SetIndexRetryWaitForTesting(20);
    std::unique_ptr<plat::IFile> holder;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = 0;
    ASSERT_EQ(0u, plat::Fs().Open(full_ + L".idx", mode, &holder));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
    });
    EXPECT_EQ(0u, OpenCode(full_));
    release.join();

    // Held for longer than every attempt: 32, and no index object is left.
    CDynamicVHD2::SetIndexRetryWaitForTesting(1);
    ASSERT_EQ(0u, plat::Fs().Open(full_ + L".idx", mode, &holder));
    CDynamicVHD2 image;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), OpenImage(image, full_));
    ASSERT_EQ(1u, image.DiskList().size());
    EXPECT_EQ(nullptr, image.DiskList()[0].hIndexFile);
    image.Close();
    holder.reset();
    EXPECT_TRUE(plat::PathExists(full_ + L".idx"));
}

class MergeCopy : public ImageIndex {
protected:
    // Opens the full image and hands the merge copy step its first entry.
    DWORD Copy(CDynamicVHD2& image, VHD2_DISK_ENTRY* entry) {
        const DWORD rc = OpenImage(image, full_);
        if (rc) return rc;
        *entry = image.DiskList()[0];
        if (entry->hIndexFile) {
            // The copy is taken before the index is opened.
            entry->hIndexFile = nullptr;
        }
        return image.CopyIndexFile(*entry);
    }
    // The merge mark beside the image: its name carries the check point
    // ("disk%010u-<blocks>-<size>", or the older "disk%010u-<blocks>").
    void WriteCheckpoint(uint64_t blocks, uint64_t dataSize, bool oldForm = false) {
        const std::wstring folder = plat::ParentPath(full_) + L"\\";
        const std::wstring mark = oldForm ? plat::Format(L"disk0000000001-%I64u", blocks)
                                          : plat::Format(L"disk0000000001-%I64u-%I64u", blocks, dataSize);
        ASSERT_EQ(0u, plat::WriteFileAtomic(folder + mark, std::string()));
        ASSERT_EQ(0u, plat::WriteFileAtomic(full_ + L".crh", std::string()));
    }
    std::wstring Mrg() const { return full_ + L".idx.mrg"; }
};

TEST_F(MergeCopy, FreshCopyAndTakenUpCopy) {
    {
        CDynamicVHD2 image;
        VHD2_DISK_ENTRY entry;
        ASSERT_EQ(0u, Copy(image, &entry));
        EXPECT_EQ(Mrg(), entry.strIndexPath);
        EXPECT_EQ(fullTable_, ReadBytes(Mrg()));
        EXPECT_FALSE(image.IsMergeResume());
        image.Close();
    }
    // An existing copy without a crash flag is the copy of an unfinished merge.
    ASSERT_EQ(0u, plat::WriteFileAtomic(Mrg(), std::string(tableBytes_, '\7')));
    CDynamicVHD2 image;
    VHD2_DISK_ENTRY entry;
    ASSERT_EQ(0u, Copy(image, &entry));
    EXPECT_EQ(Mrg(), entry.strIndexPath);
    EXPECT_TRUE(image.IsMergeResume());
    EXPECT_EQ(std::string(tableBytes_, '\7'), ReadBytes(Mrg()));
    image.Close();
}

TEST_F(MergeCopy, CrashCheckpointRestoresTheCopyFromItsBlock) {
    ASSERT_EQ(0u, plat::WriteFileAtomic(Mrg(), std::string(tableBytes_, '\7')));
    WriteCheckpoint(5, 0);
    CDynamicVHD2 image;
    VHD2_DISK_ENTRY entry;
    ASSERT_EQ(0u, Copy(image, &entry));
    const std::string copy = ReadBytes(Mrg());
    EXPECT_EQ(std::string(60, '\7'), copy.substr(0, 60));
    EXPECT_EQ(fullTable_.substr(60), copy.substr(60));
    EXPECT_TRUE(image.IsMergeResume());
    image.Close();
}

TEST_F(MergeCopy, CheckpointDataSizeBecomesTheDataEnd) {
    const uint64_t end = ReadHeader(full_).BATOffset();
    WriteCheckpoint(3, end - 512);
    CDynamicVHD2 image;
    VHD2_DISK_ENTRY entry;
    ASSERT_EQ(0u, Copy(image, &entry));
    EXPECT_FALSE(image.IsMergeResume());
    EXPECT_EQ(end - 512, image.DiskList()[0].hdr.BATOffset());
    EXPECT_EQ(fullTable_, ReadBytes(Mrg()));
    image.Close();
}

TEST_F(MergeCopy, OldCheckpointStartsAgainAndDropsTheHoles) {
    ASSERT_EQ(0u, plat::WriteFileAtomic(full_ + L".holes", std::string(9224, '\0')));
    ASSERT_EQ(0u, plat::WriteFileAtomic(full_ + L".holes.bak", std::string(9224, '\0')));
    ASSERT_EQ(0u, plat::WriteFileAtomic(Mrg(), std::string(tableBytes_, '\7')));
    WriteCheckpoint(0, 0, true);
    CDynamicVHD2 image;
    VHD2_DISK_ENTRY entry;
    ASSERT_EQ(0u, Copy(image, &entry));
    EXPECT_EQ(fullTable_, ReadBytes(Mrg()));
    EXPECT_FALSE(plat::PathExists(full_ + L".holes"));
    EXPECT_FALSE(plat::PathExists(full_ + L".holes.bak"));
    EXPECT_TRUE(image.IsMergeResume());
    image.Close();
}

TEST_F(MergeCopy, CheckpointThatDoesNotFitTheImageIsRefused) {
    const uint64_t length = FileSize(full_);
    const std::pair<uint64_t, uint64_t> cases[] = {
        {41, 0},                     // more blocks than the disk has
        {0x1555555555555556ull, 0},  // 12 x blocks would wrap around
        {3, length + 512},           // a data end beyond the file
        {3, 1000},                   // inside the header, not a sector
    };
    for (const auto& [blocks, size] : cases) {
        SCOPED_TRACE(blocks);
        WriteCheckpoint(blocks, size);
        CDynamicVHD2 image;
        VHD2_DISK_ENTRY entry;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), Copy(image, &entry));
        image.Close();
    }
}

TEST(HeaderDump, HeadersBackToBackNewestFirst) {
    std::vector<VHD2_DISK_ENTRY> list(2);
    list[0].hdr.SetMagic();
    list[0].hdr.bytes[100] = 1;
    list[1].hdr.SetMagic();
    list[1].hdr.bytes[100] = 2;
    std::wstring install;
    ASSERT_TRUE(plat::GetEnv(L"VantorInstallPath", &install));
    const std::wstring logs = install + L"/Logs";
    const auto dumps = [&] {
        std::vector<plat::DirEntry> entries;
        (void)plat::Fs().List(logs, &entries);  // a missing folder lists nothing
        std::vector<std::wstring> names;
        for (const auto& e : entries)
            if (e.name.rfind(L"HeaderDump-", 0) == 0) names.push_back(e.name);
        return names;
    };
    const size_t before = dumps().size();
    CDynamicVHD2::DumpDisksHeader({});
    EXPECT_EQ(before, dumps().size());
    for (const auto& name : dumps()) EXPECT_EQ(0u, plat::Fs().Delete(logs + L"/" + name));
    CDynamicVHD2::DumpDisksHeader(list);
    const auto names = dumps();
    ASSERT_EQ(1u, names.size());
    const std::string bytes = ReadBytes(logs + L"/" + names[0]);
    ASSERT_EQ(2u * VHD2_HEADER_SIZE, bytes.size());
    EXPECT_EQ(1, bytes[100]);
    EXPECT_EQ(2, bytes[VHD2_HEADER_SIZE + 100]);
    EXPECT_EQ(0, std::memcmp(bytes.data(), "ZQ.VDISK", 8));
}

}  // namespace
