// Merging a child image into its parent as the purge does it: merge lock,
// undo point of the parent, the image's merge, undo point removed. The merged
// file under the child's name reads as the child did; a stopped, failed,
// killed or power-cut merge leaves every session reading as before once the
// parent is opened again (its undo point rolled back).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include "BlockIo/tests/BsLogText.h"
#include "Errors.h"
#include "FaultFs.h"
#include "LateClose.h"
#include "ForwardingFs.h"
#include "Files.h"
#include "Image/VHDImage2.h"
#include "Image/tests/ImageTestSupport.h"
#include "KernelObjects.h"
#include "Merge/LargeBuffer.h"
#include "Merge/MergeCallback.h"
#include "Merge/VhdUndoPoint.h"
#include "Helpers/StoreHelpers.h"
#include "Helpers/StorePaths.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/tests/VhdTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- A VHD chain on a destination: session k holds disk 1 of generation k ----------------

struct VhdChain {
    std::wstring root;
    std::vector<std::wstring> disks;  // oldest (dynamic) first
    std::vector<Bytes> models;        // what each disk reads
    uint64_t size = 0;
};

std::wstring DiskOf(const std::wstring& root, int session) {
    return root + plat::Format(L"\\VStore\\S%010u\\disk0000000001.VHD", session);
}

// A full disk and incs differencing disks, each with random sector-aligned
// writes (whole blocks and pieces).
VhdChain MakeVhdChain(int incs, uint32_t seed, uint64_t size = 8 * vhdtest::kMiB) {
    VhdChain c;
    c.root = plat::FromUtf8(nox_test::MakeTempFolder("vmerge"));
    c.size = size;
    std::mt19937 rng(seed);
    Bytes model(size, 0);
    for (int g = 0; g <= incs; ++g) {
        const std::wstring path = DiskOf(c.root, g + 1);
        EXPECT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(path)));
        IMAGE_CREATE_REQUEST r = vhdtest::Request(size, g ? c.disks.back().c_str() : nullptr);
        CVHDImage image;
        EXPECT_TRUE(image.Create(path.c_str(), &r, 1)) << std::hex << image.GetErrorCode();
        const int writes = g == 0 ? 6 : 4;
        for (int w = 0; w < writes; ++w) {
            const uint64_t sectors = size / 512;
            const uint64_t at = (rng() % sectors) * 512;
            const uint64_t len = std::min<uint64_t>(size - at, ((rng() % 3 == 0) ? 2048 : 1 + rng() % 16) * 512);
            const Bytes data = vhdtest::Pattern(len, at, seed * 31 + g * 7 + w);
            DWORD done = 0;
            EXPECT_TRUE(image.Seek(static_cast<LONGLONG>(at), nullptr, 0));
            EXPECT_TRUE(image.Write(data.data(), static_cast<DWORD>(len), &done));
            std::memcpy(model.data() + at, data.data(), len);
        }
        EXPECT_TRUE(image.Close());
        c.disks.push_back(path);
        c.models.push_back(model);
    }
    return c;
}

// Reads a disk with its chain; empty when it does not open.
Bytes ReadVhd(const std::wstring& path, uint64_t size, DWORD* code = nullptr) {
    CVHDImage image;
    if (!image.Create(path.c_str(), nullptr, 3)) {
        if (code) *code = image.GetErrorCode();
        return {};
    }
    Bytes out = vhdtest::ReadImage(image, size);
    image.Close();
    return out;
}

class CountingCallback : public IMergeCallback {
public:
    std::function<void(int copiedPositions)> onBlock;
    int positions = 0;
    bool stop = false;
    BOOL IsStopped() override { return stop ? TRUE : FALSE; }
    void OnProgress(MergeProgressRecord* p) override {
        if (p->dwKind == 3) {
            ++positions;
            if (onBlock) onBlock(positions);
        }
    }
};

// The purge's side of one image merge: lock, check and take the undo point
// of the parent, merge the child, remove the undo point when it succeeded.
// The merge's result (TRUE/FALSE) and its code.
BOOL PurgeStyleMerge(const std::wstring& child, const std::wstring& parent, IMergeCallback* callback, DWORD* code) {
    std::unique_ptr<CDiskMergeLock> lock;
    const DWORD locked = CDiskMergeLock::Acquire(parent, &lock);
    if (locked != 0 && locked != ERROR_NOT_SUPPORTED) {
        *code = locked;
        return FALSE;
    }
    if (!VHDUndoPoint::CheckUndoPoint(parent, nullptr)) {
        *code = 0xF000000D;
        return FALSE;
    }
    DWORD error = 0;
    CDiskImage* image = OpenVDisk(child, &error, nullptr, 1, nullptr, 0, nullptr);
    if (!image) {
        *code = error;
        return FALSE;
    }
    if (!VHDUndoPoint::CreateUndoPoint(parent)) {
        ReleaseVDisk(image);
        *code = 0xF000000D;
        return FALSE;
    }
    const BOOL ok = image->Merge(0, callback);
    *code = image->GetErrorCode();
    ReleaseVDisk(image);
    if (ok) VHDUndoPoint::RemoveUndoPoint(parent);
    return ok;
}

bool HaveQemuImg() { return plat::PathExists(L"/usr/bin/qemu-img"); }

// ---- Large buffers and safe transfers ----------------------------------------------------

TEST(LargeBuffer, MethodsSizesAndReuse) {
    CLargeBuffer b;
    EXPECT_EQ(nullptr, b.Allocate(0, 7));
    BYTE* p = b.Allocate(100, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(LARGE_BUFFER_HEAP, b.Method());
    EXPECT_EQ(nullptr, b.Allocate(0, 7));  // earlier memory kept
    EXPECT_EQ(p, b.Data());
    p[5] = 9;
    EXPECT_EQ(p, b.Allocate(50, 0));  // reused, zeroed again
    EXPECT_EQ(0, p[5]);
    ASSERT_NE(nullptr, b.Allocate(10000, LARGE_BUFFER_PAGES));
    EXPECT_EQ(LARGE_BUFFER_PAGES, b.Method());
    EXPECT_EQ(12288u, b.BufferSize());  // 10,004 rounded up to whole 4 KiB pages

    CLargeBuffer mapped;
    BYTE* m = mapped.Allocate(70000, LARGE_BUFFER_MAPPED_FILE);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(LARGE_BUFFER_MAPPED_FILE, mapped.Method());
    const std::wstring file = mapped.MappedFilePath();
    EXPECT_NE(std::wstring::npos, file.find(L"BIN\\Temp\\"));
    EXPECT_NE(std::wstring::npos, file.find(L".mem"));
    EXPECT_TRUE(plat::PathExists(file));
    m[69999] = 1;
    mapped.Free();
    EXPECT_FALSE(plat::PathExists(file));
    // Without the heap and pages the mapped file still serves.
    CLargeBuffer::FailMethodsForTesting(LARGE_BUFFER_HEAP | LARGE_BUFFER_PAGES);
    CLargeBuffer fallback;
    EXPECT_NE(nullptr, fallback.Allocate(4096, 0));
    EXPECT_EQ(LARGE_BUFFER_MAPPED_FILE, fallback.Method());
    CLargeBuffer::FailMethodsForTesting(0);
}

TEST(SafeTransfer, PiecesAndShortReads) {
    const std::wstring path = plat::FromUtf8(nox_test::MakeTempFolder("safe")) + L"\\f";
    const ULONGLONG length = 3 * 0x100000ull + 5;
    Bytes data(length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::unique_ptr<plat::IFile> file;
    ASSERT_EQ(0u, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &file));
    ULONGLONG done = 0;
    ASSERT_EQ(0u, SafeWriteFile(*file, 0, data.data(), length, &done));
    EXPECT_EQ(length, done);
    Bytes back(length);
    ASSERT_EQ(0u, SafeReadFile(*file, 0, back.data(), length, &done));
    EXPECT_EQ(data, back);
    // Reading past the end is a short transfer.
    EXPECT_EQ(0xFFFFFFFFu, SafeReadFile(*file, 10, back.data(), length, &done));
    EXPECT_EQ(length - 10, done);
    EXPECT_EQ(0u, SafeReadFile(*file, 0, back.data(), 0, &done));
}

// ---- Undo points ---------------------------------------------------------------------------

TEST(UndoPoint, VhdAppendedBlocksAndTablesRollBack) {
    VhdChain c = MakeVhdChain(0, 3);
    const std::wstring disk = c.disks[0];
    const uint64_t before = vhdtest::HostFileSize(disk);
    ASSERT_TRUE(VHDUndoPoint::CreateUndoPoint(disk));
    // A writer changes the disk: new blocks appended, old blocks relocated.
    {
        CVHDImage image;
        ASSERT_TRUE(image.Create(disk.c_str(), nullptr, 3));
        static_cast<CDynamicVHD*>(image.GetDisk(0))->SetKeepStoredBlocks(TRUE);
        const Bytes junk(c.size, 0x5A);
        DWORD done = 0;
        ASSERT_TRUE(image.Seek(0, nullptr, 0));
        ASSERT_TRUE(image.Write(junk.data(), static_cast<DWORD>(c.size), &done));
        ASSERT_TRUE(image.Close());
    }
    EXPECT_GT(vhdtest::HostFileSize(disk), before);
    // Without the merge lock held elsewhere, the next open rolls the disk back.
    EXPECT_EQ(c.models[0], ReadVhd(disk, c.size));
    EXPECT_EQ(before, vhdtest::HostFileSize(disk));
    EXPECT_TRUE(plat::PathExists(disk + L".undo"));  // only RemoveUndoPoint removes it
    EXPECT_TRUE(VHDUndoPoint::CheckUndoPoint(disk, nullptr));
    EXPECT_TRUE(VHDUndoPoint::RemoveUndoPoint(disk));
    EXPECT_FALSE(VHDUndoPoint::RemoveUndoPoint(disk));
}

TEST(UndoPoint, DamagedUndoFilesAreDeletedAndIgnored) {
    VhdChain c = MakeVhdChain(0, 4);
    const std::wstring disk = c.disks[0];
    ASSERT_TRUE(VHDUndoPoint::CreateUndoPoint(disk));
    std::string undo;
    ASSERT_EQ(0u, plat::ReadWholeFile(disk + L".undo", &undo));
    for (int variant = 0; variant < 3; ++variant) {
        std::string bad = undo;
        if (variant == 0) bad.resize(1000);
        if (variant == 1) bad[bad.size() - 1] ^= 1;  // checksum off
        if (variant == 2) bad.resize(bad.size() - 1);
        ASSERT_EQ(0u, plat::WriteFileAtomic(disk + L".undo", bad));
        EXPECT_TRUE(VHDUndoPoint::CheckUndoPoint(disk, nullptr)) << variant;
        EXPECT_FALSE(plat::PathExists(disk + L".undo")) << variant;
    }
    EXPECT_EQ(c.models[0], ReadVhd(disk, c.size));
}

// A failed write of the undo file leaves neither it nor its temporary file
// behind, and says which step failed; the next attempt writes it.
TEST(UndoPoint, AFailedUndoFileWriteLeavesNothingBehind) {
    struct Case {
        const char* step;
        unsigned ops;
        bool inFolder;  // the fault is on the disk's folder, else on the undo file's names
        const wchar_t* line;
    };
    const Case cases[] = {
        {"create", nox_test::kOpOpenCreate, false, L"Error creating a new undo file"},
        {"write", nox_test::kOpWrite, false, L"Error writing the undo file"},
        {"flush the folder after the rename", nox_test::kOpSyncDirectory, true, L"Error writing the undo file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.step);
        VhdChain c = MakeVhdChain(0, 5);
        const std::wstring disk = c.disks[0];
        const std::wstring folder = disk.substr(0, disk.find_last_of(L"\\/"));
        const size_t mark = BsLogText().size();
        {
            nox_test::FaultFs fs;
            nox_test::ScopedFs scoped(fs);
            nox_test::FaultSpec spec;
            spec.count = nox_test::FaultSpec::kForever;
            spec.error = ERROR_DISK_FULL;
            spec.ops = k.ops;
            spec.pathContains = k.inFolder ? folder : disk + L".undo";
            fs.InjectFault(spec);
            EXPECT_FALSE(VHDUndoPoint::CreateUndoPoint(disk));
            EXPECT_GE(fs.FaultsInjected(), 1u);
        }
        EXPECT_NE(std::wstring::npos, BsLogSince(mark).find(k.line)) << plat::ToUtf8(BsLogSince(mark));
        std::vector<plat::DirEntry> entries;
        ASSERT_EQ(0u, plat::Fs().List(folder, &entries));
        for (const plat::DirEntry& e : entries)
            EXPECT_EQ(std::wstring::npos, e.name.find(L".undo")) << plat::ToUtf8(e.name);
        EXPECT_TRUE(VHDUndoPoint::CreateUndoPoint(disk));
        EXPECT_TRUE(plat::PathExists(disk + L".undo"));
        EXPECT_TRUE(VHDUndoPoint::RemoveUndoPoint(disk));
    }
}

TEST(UndoPoint, NotAppliedWhileAMergeHoldsTheDisk) {
    VhdChain c = MakeVhdChain(0, 5);
    const std::wstring disk = c.disks[0];
    ASSERT_TRUE(VHDUndoPoint::CreateUndoPoint(disk));
    std::string undo;
    ASSERT_EQ(0u, plat::ReadWholeFile(disk + L".undo", &undo));
    const uint64_t before = vhdtest::HostFileSize(disk);
    // Another process holds the disk's merge lock and has grown the disk.
    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    const pid_t pid = fork();
    if (pid == 0) {
        std::unique_ptr<CDiskMergeLock> lock;
        const DWORD rc = CDiskMergeLock::Acquire(disk, &lock);
        char b = rc == 0 ? 'L' : 'F';
        (void)!write(toParent[1], &b, 1);
        (void)!read(toChild[0], &b, 1);
        _exit(0);
    }
    char b = 0;
    ASSERT_EQ(1, read(toParent[0], &b, 1));
    ASSERT_EQ('L', b);
    std::unique_ptr<plat::IFile> f;
    ASSERT_EQ(0u, plat::Fs().Open(disk, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
    ASSERT_EQ(0u, f->SetSize(before + 4096));
    f.reset();
    EXPECT_TRUE(VHDUndoPoint::CheckUndoPoint(disk, nullptr));
    EXPECT_EQ(before + 4096, vhdtest::HostFileSize(disk));  // left alone
    std::unique_ptr<CDiskMergeLock> mine;
    EXPECT_EQ(ERROR_SHARING_VIOLATION, CDiskMergeLock::Acquire(disk, &mine));
    (void)!write(toChild[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // The holder is gone: the undo point is left over and is applied.
    EXPECT_TRUE(VHDUndoPoint::CheckUndoPoint(disk, nullptr));
    EXPECT_EQ(before, vhdtest::HostFileSize(disk));
}

TEST(UndoPoint, NativeImageRollsBackIndexAndHoles) {
    image_test::ChainPaths p = image_test::NewChainPaths("undo2");
    const uint64_t size = 16 * image_test::kBlock;
    image_test::Bytes model(size, 0), child(size, 0);
    std::vector<image_test::Change> full, inc;
    for (DWORD b = 0; b < 16; ++b) full.push_back({b * uint64_t{image_test::kBlock}, image_test::BlockData(b, 1)});
    ASSERT_EQ(0u, image_test::WriteImage(p.parent, L"", size, 1, full, &model));
    child = model;
    for (DWORD b = 0; b < 16; b += 3) inc.push_back({b * uint64_t{image_test::kBlock}, image_test::BlockData(b, 2)});
    ASSERT_EQ(0u, image_test::WriteImage(p.child, p.parent, size, 1, inc, &child));
    ASSERT_EQ(0u, plat::WriteFileAtomic(p.parent + L".holes", std::string(8192 + 129 * 8, '\0')));
    std::string holesBefore;
    ASSERT_EQ(0u, plat::ReadWholeFile(p.parent + L".holes", &holesBefore));
    // A merge stopped half way has written into the parent.
    CountingCallback stopper;
    stopper.onBlock = [&](int n) { stopper.stop = n >= 8; };
    DWORD code = 0;
    EXPECT_FALSE(PurgeStyleMerge(p.child, p.parent, &stopper, &code));
    EXPECT_EQ(3u, code);
    EXPECT_TRUE(plat::PathExists(p.parent + L".undo"));
    // Both sessions read as before; the parent's hole file is the saved one.
    image_test::Bytes got;
    ASSERT_EQ(0u, image_test::ReadDisk(p.parent, &got));
    EXPECT_TRUE(got == model);
    ASSERT_EQ(0u, image_test::ReadDisk(p.child, &got));
    EXPECT_TRUE(got == child);
    std::string holesAfter;
    ASSERT_EQ(0u, plat::ReadWholeFile(p.parent + L".holes", &holesAfter));
    EXPECT_EQ(holesBefore, holesAfter);
    // A rerun finishes the merge: the child's name holds the merged image.
    ASSERT_TRUE(PurgeStyleMerge(p.child, p.parent, nullptr, &code)) << std::hex << code;
    EXPECT_FALSE(plat::PathExists(p.parent));
    ASSERT_EQ(0u, image_test::ReadDisk(p.child, &got));
    EXPECT_TRUE(got == child);
}

// ---- VHD image merge -------------------------------------------------------------------------

TEST(VhdImageMerge, RandomChainsReadBackAsTheChildDid) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const int incs = 1 + static_cast<int>(seed % 3);
        SCOPED_TRACE(seed);
        VhdChain c = MakeVhdChain(incs, seed);
        const std::wstring child = c.disks.back(), parent = c.disks[c.disks.size() - 2];
        DWORD code = 0;
        ASSERT_TRUE(PurgeStyleMerge(child, parent, nullptr, &code)) << std::hex << code;
        EXPECT_FALSE(plat::PathExists(parent));
        EXPECT_FALSE(plat::PathExists(parent + L".undo"));
        EXPECT_EQ(c.models.back(), ReadVhd(child, c.size));
        // Every older session still reads as it did.
        for (size_t g = 0; g + 2 < c.disks.size(); ++g) EXPECT_EQ(c.models[g], ReadVhd(c.disks[g], c.size));
        // A dynamic parent makes a plain dynamic disk: an outside reader agrees.
        if (incs == 1 && HaveQemuImg()) {
            const std::string raw = vhdtest::HostPath(c.root + L"\\expected.raw");
            vhdtest::WriteHostFile(raw, c.models.back().data(), c.models.back().size());
            const std::string cmd = "/usr/bin/qemu-img compare -q -f vpc -F raw '" + vhdtest::HostPath(child) + "' '" +
                                    raw + "' >/dev/null 2>&1";
            EXPECT_EQ(0, std::system(cmd.c_str()));
        }
    }
}

// Records, in order, the renames and folder flushes and every close of a
// handle on one file (watched), noting whether it was the last one open.
class CloseOrderFs final : public nox_test::ForwardingFs {
public:
    explicit CloseOrderFs(std::wstring watched) : watched_(std::move(watched)) {}

    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        const DWORD rc = ForwardingFs::Open(path, mode, file);
        if (rc == ERROR_SUCCESS && plat::SamePathNoCase(path, watched_)) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                ++open_;
            }
            *file = std::make_unique<Watched>(std::move(*file), this);
        }
        return rc;
    }
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        Note(L"rename");
        return ForwardingFs::Rename(from, to, replace);
    }
    DWORD SyncDirectory(const std::wstring& folder) override {
        const DWORD rc = ForwardingFs::SyncDirectory(folder);
        Note(L"flush folder");
        return rc;
    }
    std::vector<std::wstring> Events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }

private:
    class Watched final : public nox_test::ForwardingFile {
    public:
        Watched(std::unique_ptr<plat::IFile> inner, CloseOrderFs* fs) : ForwardingFile(std::move(inner)), fs_(fs) {}
        ~Watched() override { fs_->Closed(); }

    private:
        CloseOrderFs* fs_;
    };

    void Note(const wchar_t* what) {
        std::lock_guard<std::mutex> hold(lock_);
        events_.emplace_back(what);
    }
    void Closed() {
        std::lock_guard<std::mutex> hold(lock_);
        events_.emplace_back(--open_ == 0 ? L"last close" : L"close");
    }

    const std::wstring watched_;
    std::mutex lock_;
    int open_ = 0;
    std::vector<std::wstring> events_;
};

// The rename over the child only swaps names: the child's last close, which
// frees its blocks (and on a disk mounted with discard waits for their trim),
// comes after the merged file is in place and durable.
TEST(VhdImageMerge, TheChildIsLastClosedOnlyOnceTheMergedFileIsDurable) {
    VhdChain c = MakeVhdChain(1, 5);
    const std::wstring child = c.disks[1], parent = c.disks[0];
    CloseOrderFs fs(child);
    {
        nox_test::ScopedFs scoped(fs);
        DWORD code = 0;
        ASSERT_TRUE(PurgeStyleMerge(child, parent, nullptr, &code)) << std::hex << code;
        plat::WaitForLateCloses();
    }
    const std::vector<std::wstring> events = fs.Events();
    const auto rename = std::find(events.begin(), events.end(), L"rename");
    ASSERT_NE(events.end(), rename);
    // The child's final close (it is opened and closed several times before).
    const auto last = std::find(events.rbegin(), events.rend(), L"last close").base();
    ASSERT_NE(events.begin(), last);
    ASSERT_GT(last, rename) << "the rename freed the child";
    EXPECT_LE(2, std::count(rename, last, L"flush folder"));
    EXPECT_EQ(c.models[1], ReadVhd(child, c.size));
}

// Fails every read of one file's whole blocks from the n-th on (counted
// from 1), as a disk that stops answering part-way through would.
class FailingBlockReadsFs final : public nox_test::ForwardingFs {
public:
    FailingBlockReadsFs(std::wstring watched, int failFrom) : watched_(std::move(watched)), failFrom_(failFrom) {}

    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        const DWORD rc = ForwardingFs::Open(path, mode, file);
        if (rc == ERROR_SUCCESS && plat::SamePathNoCase(path, watched_))
            *file = std::make_unique<Failing>(std::move(*file), this);
        return rc;
    }
    int Failed() const { return failed_.load(); }

private:
    class Failing final : public nox_test::ForwardingFile {
    public:
        Failing(std::unique_ptr<plat::IFile> inner, FailingBlockReadsFs* fs)
            : ForwardingFile(std::move(inner)), fs_(fs) {}
        DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
            if (len >= vhdtest::kBlock && ++fs_->reads_ >= fs_->failFrom_) {
                ++fs_->failed_;
                *done = 0;
                return ERROR_READ_FAULT;
            }
            return ForwardingFile::ReadAt(offset, buffer, len, done);
        }

    private:
        FailingBlockReadsFs* fs_;
    };

    const std::wstring watched_;
    const int failFrom_;
    std::atomic<int> reads_{0};
    std::atomic<int> failed_{0};
};

// A differencing child of the chain's first disk that holds 4 KiB of its own
// (pattern seed, at offset within each block) in every block; the disk as it
// then reads into *model.
void MakeChildHoldingEveryBlock(const VhdChain& c, const std::wstring& child, uint64_t offset, uint32_t seed,
                                Bytes* model) {
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(child)));
    *model = c.models[0];
    IMAGE_CREATE_REQUEST r = vhdtest::Request(c.size, c.disks[0].c_str());
    CVHDImage image;
    ASSERT_TRUE(image.Create(child.c_str(), &r, 1));
    for (uint64_t at = 0; at < c.size; at += vhdtest::kBlock) {
        const Bytes data = vhdtest::Pattern(4096, at, seed);
        DWORD done = 0;
        ASSERT_TRUE(image.Seek(static_cast<LONGLONG>(at + offset), nullptr, 0));
        ASSERT_TRUE(image.Write(data.data(), 4096, &done));
        std::memcpy(model->data() + at + offset, data.data(), 4096);
    }
    ASSERT_TRUE(image.Close());
}

// A read of the child that fails at its first, a middle or its last block
// (read ahead of the parent's writes) fails the merge: both disks read as they
// did, and a second run without the fault merges them.
TEST(VhdImageMerge, AChildReadThatFailsPartWayFailsTheMergeAndKeepsBothDisks) {
    for (const int failAt : {1, 2, 9, 16}) {
        SCOPED_TRACE(failAt);
        // 16 blocks of 2 MiB, each held by the child.
        VhdChain c = MakeVhdChain(0, 13, 32 * vhdtest::kMiB);
        const std::wstring child = DiskOf(c.root, 2);
        Bytes childModel;
        ASSERT_NO_FATAL_FAILURE(MakeChildHoldingEveryBlock(c, child, 4096, 91, &childModel));
        {
            FailingBlockReadsFs fs(child, failAt);
            nox_test::ScopedFs scoped(fs);
            DWORD code = 0;
            EXPECT_FALSE(PurgeStyleMerge(child, c.disks[0], nullptr, &code));
            EXPECT_NE(0u, code);
            EXPECT_EQ(1, fs.Failed()) << "nothing is read after a failed read";
        }
        EXPECT_EQ(c.models[0], ReadVhd(c.disks[0], c.size));
        EXPECT_EQ(childModel, ReadVhd(child, c.size));
        DWORD code = 0;
        ASSERT_TRUE(PurgeStyleMerge(child, c.disks[0], nullptr, &code)) << std::hex << code;
        EXPECT_FALSE(plat::PathExists(c.disks[0]));
        EXPECT_EQ(childModel, ReadVhd(child, c.size));
    }
}

TEST(VhdImageMerge, EmptyChildAndNotDifferencing) {
    VhdChain c = MakeVhdChain(1, 9);
    // A third disk that holds nothing of its own.
    const std::wstring empty = DiskOf(c.root, 3);
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(empty)));
    {
        IMAGE_CREATE_REQUEST r = vhdtest::Request(c.size, c.disks[1].c_str());
        CVHDImage image;
        ASSERT_TRUE(image.Create(empty.c_str(), &r, 1));
        ASSERT_TRUE(image.Close());
    }
    DWORD code = 0;
    ASSERT_TRUE(PurgeStyleMerge(empty, c.disks[1], nullptr, &code)) << std::hex << code;
    EXPECT_EQ(c.models[1], ReadVhd(empty, c.size));
    EXPECT_FALSE(plat::PathExists(c.disks[1]));
    // A dynamic disk has no parent to merge into: the image stays open.
    CVHDImage full;
    ASSERT_TRUE(full.Create(c.disks[0].c_str(), nullptr, 3));
    EXPECT_FALSE(full.Merge(0, nullptr));
    EXPECT_EQ(1u, full.GetChainLength());
}

TEST(VhdImageMerge, StopFromAnotherProcessEndsWithinTheBoundAndKeepsEverySession) {
    // 30 blocks of 2 MiB, each held by the child.
    VhdChain c = MakeVhdChain(0, 11, 60 * vhdtest::kMiB);
    const std::wstring child = DiskOf(c.root, 2);
    Bytes childModel;
    ASSERT_NO_FATAL_FAILURE(MakeChildHoldingEveryBlock(c, child, 8192, 77, &childModel));
    // The stop event of the destination that holds the child.
    std::wstring lock;
    GetDestinationLockName(GetFolderOfPath(child), lock);
    std::unique_ptr<plat::NamedEvent> event = CreateAccessableEvent(lock);
    ASSERT_TRUE(event);
    event->Reset();
    // Already set: nothing is copied.
    {
        ASSERT_TRUE(event->Set());
        DWORD code = 0;
        EXPECT_FALSE(PurgeStyleMerge(child, c.disks[0], nullptr, &code));
        EXPECT_EQ(1u, code);
        event->Reset();
    }
    int copied = 0;
    CountingCallback callback;
    callback.onBlock = [&](int n) {
        copied = n;
        if (n != 2) return;
        // A starting backup in another process sets the event.
        const pid_t pid = fork();
        if (pid == 0) {
            std::unique_ptr<plat::NamedEvent> other;
            _exit(plat::NamedEvent::Open(PurgeStopEventName(lock), &other) == 0 && other->Set() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    DWORD code = 0;
    EXPECT_FALSE(PurgeStyleMerge(child, c.disks[0], &callback, &code));
    EXPECT_EQ(1u, code);
    EXPECT_LE(copied, 2 + 25);
    EXPECT_LT(copied, 30);
    event->Reset();
    EXPECT_EQ(c.models[0], ReadVhd(c.disks[0], c.size));
    EXPECT_EQ(childModel, ReadVhd(child, c.size));
}

TEST(VhdImageMerge, KilledAnywhereThenRerunEndsLikeAnUninterruptedMerge) {
    VhdChain base = MakeVhdChain(1, 21);
    const int runs = image_test::LongTests() ? 60 : 20;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        // A copy of the chain: same folders, same names.
        VhdChain c = base;
        c.root = plat::FromUtf8(nox_test::MakeTempFolder("vkill"));
        for (size_t g = 0; g < base.disks.size(); ++g) {
            c.disks[g] = DiskOf(c.root, static_cast<int>(g) + 1);
            ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(c.disks[g])));
            ASSERT_EQ(0u, plat::CopyWholeFile(base.disks[g], c.disks[g], true));
        }
        // The child's locator names the original parent: point it at the copy
        // by keeping the relative layout (sessions side by side).
        const int killAt = 1 + run % 4;
        const pid_t pid = fork();
        if (pid == 0) {
            CountingCallback cb;
            cb.onBlock = [&](int n) {
                if (n >= killAt) raise(SIGKILL);
            };
            DWORD code = 0;
            PurgeStyleMerge(c.disks[1], c.disks[0], &cb, &code);
            _exit(run % 5 == 0 ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Every session reads as before, then a rerun finishes.
        DWORD code = 0;
        if (plat::PathExists(c.disks[0])) {
            DWORD open = 0;
            EXPECT_EQ(c.models[0], ReadVhd(c.disks[0], c.size, &open))
                << std::hex << open << " undo " << plat::PathExists(c.disks[0] + L".undo");
        }
        EXPECT_EQ(c.models[1], ReadVhd(c.disks[1], c.size));
        if (plat::PathExists(c.disks[0])) {
            ASSERT_TRUE(PurgeStyleMerge(c.disks[1], c.disks[0], nullptr, &code)) << code;
        }
        EXPECT_FALSE(plat::PathExists(c.disks[0]));
        EXPECT_EQ(c.models[1], ReadVhd(c.disks[1], c.size));
    }
}

// The child is opened first, before anything opened the parent: the child's
// open has to put the parent's undo point back itself.
TEST(VhdImageMerge, PowerCutAfterEveryStepLeavesTheStateBeforeOrAfter) {
    VhdChain base = MakeVhdChain(1, 31, 4 * vhdtest::kMiB);
    uint64_t total = 0;
    {
        VhdChain c = MakeVhdChain(1, 31, 4 * vhdtest::kMiB);
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        fs.SyncEverything();
        fs.ResetOperationCount();
        DWORD code = 0;
        ASSERT_TRUE(PurgeStyleMerge(c.disks[1], c.disks[0], nullptr, &code)) << std::hex << code;
        total = fs.OperationCount();
    }
    ASSERT_GT(total, 10u);
    int after = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        VhdChain c = MakeVhdChain(1, 31, 4 * vhdtest::kMiB);
        ASSERT_EQ(base.models, c.models);
        {
            nox_test::FaultFs fs;
            nox_test::ScopedFs scoped(fs);
            fs.SyncEverything();
            fs.ResetOperationCount();
            fs.CrashAfter(k);
            DWORD code = 0;
            PurgeStyleMerge(c.disks[1], c.disks[0], nullptr, &code);
            ASSERT_EQ(ERROR_SUCCESS, fs.Recover());
        }
        // The child always reads as it did; the parent, while it exists, as it did.
        DWORD open = 0;
        EXPECT_EQ(c.models[1], ReadVhd(c.disks[1], c.size, &open))
            << std::hex << open << " parent " << plat::PathExists(c.disks[0]) << " undo "
            << plat::PathExists(c.disks[0] + L".undo") << " size " << std::dec << vhdtest::HostFileSize(c.disks[1]);
        if (plat::PathExists(c.disks[0])) {
            EXPECT_EQ(c.models[0], ReadVhd(c.disks[0], c.size));
        } else {
            ++after;
        }
    }
    EXPECT_GE(after, 1);
}

}  // namespace
