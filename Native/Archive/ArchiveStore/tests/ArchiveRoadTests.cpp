// Files archived in versions through the write job onto a folder destination
// (the file-share plug-in), restored version by version, with the kept
// versions' clusters checked against the master file's bitmap by a reader
// written apart from the library's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "ArchiveRoad.h"
#include "FaultFs.h"
#include "Paths/ArchivePaths.h"
#include "StoredFiles.h"

using namespace archive_test;

namespace {

constexpr uint32_t kBlock = 4096;

struct File {
    std::wstring source;
    Streams streams;
    std::vector<Streams> versions;  // what each archived version held
};

// Changes a few blocks of every non-resident stream (and grows or cuts some
// at chosen versions); returns the source blocks to send per stream.
std::map<size_t, std::vector<uint32_t>> Mutate(File& f, int version) {
    std::map<size_t, std::vector<uint32_t>> rewrite;
    for (size_t k = 0; k < f.streams.size(); ++k) {
        Stream& s = f.streams[k];
        if (s.resident) {
            if (!s.bytes.empty()) s.bytes[0] = static_cast<char>(version);
            continue;
        }
        const size_t oldCount = (s.bytes.size() + kBlock - 1) / kBlock;
        if (version == 3 && s.bytes.size() > 1) s.bytes += Pattern(5000, version);                         // grows
        if (version == 4 && s.bytes.size() > 3 * kBlock) s.bytes.resize(s.bytes.size() - 2 * kBlock - 7);  // shrinks
        const size_t count = (s.bytes.size() + kBlock - 1) / kBlock;
        std::set<uint32_t> blocks;
        if (count == 0) {
            rewrite[k] = {};
            continue;
        }
        for (size_t b : {size_t{0}, count / 2, count - 1}) blocks.insert(static_cast<uint32_t>(b));
        for (size_t b = std::min(oldCount, count); b < count; ++b) blocks.insert(static_cast<uint32_t>(b));
        if (oldCount > 0 && oldCount <= count) blocks.insert(static_cast<uint32_t>(oldCount - 1));
        for (uint32_t b : blocks) s.bytes[size_t{b} * kBlock] = static_cast<char>(0x40 + version + b);
        rewrite[k] = std::vector<uint32_t>(blocks.begin(), blocks.end());
    }
    return rewrite;
}

std::wstring HostCatalogPath(const std::string& install, const std::wstring& source, const std::wstring& suffix) {
    return archive::LocalCatalogDirectoryOf(plat::FromUtf8(install), archive::HostNodeName(), L"", source) + L"\\" +
           archive::FileNameOf(source) + suffix;
}

}  // namespace

class ArchiveRoadFolderTest : public ArchiveRoadTest {
protected:
    // group: with group commits, so that the data files are written behind
    // the archive (a large file's writes then queue up and are joined).
    void RunVersions(const std::wstring& destination, bool group = false) {
        PrepareJob(destination, 3);
        OpenSession();
        const size_t big = nox_test::LongTests() ? 50u << 20 : 6u << 20;
        std::vector<File> files = {
            {L"C:\\data\\empty.bin", {Stream{0x80, u"$DATA", false, ""}}},
            {L"C:\\data\\one.bin", {Stream{0x80, u"$DATA", false, "x"}}},
            {L"C:\\data\\res.bin",
             {Stream{0x20, u"alt", true, Pattern(300, 1)}, Stream{0x80, u"$DATA", false, Pattern(5000, 2)}}},
            {L"C:\\data\\chunk.bin", {Stream{0x80, u"$DATA", false, Pattern(1048576 + 1, 3)}}},
            {L"C:\\data\\under.bin", {Stream{0x80, u"$DATA", false, Pattern(1048576 - 1, 4)}}},
            {L"C:\\data\\cluster.bin", {Stream{0x80, u"$DATA", false, Pattern(3 * kBlock - 1, 5)}}},
            {L"D:\\big.bin", {Stream{0x80, u"$DATA", false, Pattern(big, 6)}}},
        };
        if (group) files.push_back({L"D:\\bigger.bin", {Stream{0x80, u"$DATA", false, Pattern((19u << 20) + 5, 7)}}});
        IFileStoreApp* app = InitFileStore();
        ASSERT_NE(nullptr, app);
        if (group) {
            app->OverlapUploads(TRUE);
            app->GroupCommits(TRUE);
        }
        for (int v = 1; v <= 5; ++v) {
            for (File& f : files) {
                auto rewrite = v == 1 ? std::map<size_t, std::vector<uint32_t>>{} : Mutate(f, v);
                ASSERT_TRUE(Archive(app, f.source, f.streams, kBlock, rewrite)) << plat::ToUtf8(f.source) << " v" << v;
                f.versions.push_back(f.streams);
            }
        }
        EXPECT_TRUE(app->EndFileStore());
        EXPECT_EQ(1, EndFileStore(&app));

        for (File& f : files) {
            SCOPED_TRACE(plat::ToUtf8(f.source));
            for (uint32_t kept = 1; kept <= 3; ++kept) {
                Streams back;
                StandardInfo si{};
                ASSERT_TRUE(Restore(f.source, kept, &back, &si)) << "version " << kept;
                const Streams& want = f.versions[kept + 1];
                ASSERT_EQ(want.size(), back.size());
                for (size_t k = 0; k < want.size(); ++k) {
                    EXPECT_EQ(want[k].name, back[k].name);
                    EXPECT_EQ(want[k].resident, back[k].resident);
                    EXPECT_TRUE(want[k].bytes == back[k].bytes) << "stream " << k << " of version " << kept;
                }
                EXPECT_EQ(kept + 2, si.m_dwIncrementalVersion);
                EXPECT_EQ(0xABCDu, si.m_dwCallerValue1);
            }
            // Dropped versions are gone locally and at the destination.
            std::wstring cloudDir = archive::CloudDirectoryOf(archive::HostNodeName(), f.source);
            for (int v = 1; v <= 2; ++v) {
                std::wstring suffix = L"." + std::to_wstring(v) + L".NoxF";
                EXPECT_FALSE(plat::PathExists(HostCatalogPath(m_install, f.source, suffix))) << v;
                int32_t rc = CloudInfo(cloudDir + L"\\" + archive::FileNameOf(f.source) + suffix);
                EXPECT_TRUE(rc == 202 || rc == 7 || rc == 8) << rc;
            }
            for (int v = 3; v <= 5; ++v)
                EXPECT_EQ(0, CloudInfo(cloudDir + L"\\" + archive::FileNameOf(f.source) + L"." + std::to_wstring(v) +
                                       L".NoxF"));
            EXPECT_EQ(0, CloudInfo(cloudDir + L"\\" + archive::FileNameOf(f.source) + L".NoxM"));
            // The bitmap marks exactly the clusters the kept versions use.
            std::set<uint64_t> used;
            for (int v = 3; v <= 5; ++v) {
                std::string bytes;
                ASSERT_EQ(0u, plat::ReadWholeFile(
                                  HostCatalogPath(m_install, f.source, L"." + std::to_wstring(v) + L".NoxF"), &bytes));
                for (uint64_t c : ClustersOf(bytes)) used.insert(c);
            }
            std::string master;
            ASSERT_EQ(0u, plat::ReadWholeFile(HostCatalogPath(m_install, f.source, L".NoxM"), &master));
            EXPECT_EQ(3u, U32(master, 12));
            EXPECT_EQ(5u, U32(master, 16));
            EXPECT_TRUE(used == BitmapOf(master, kBlock));
        }
        CloseSession();
    }
};

TEST_F(ArchiveRoadFolderTest, FiveVersionsThreeKeptOnALocalFolder) { RunVersions(plat::FromUtf8(m_dest)); }

TEST_F(ArchiveRoadFolderTest, FiveVersionsThreeKeptWithGroupCommits) { RunVersions(plat::FromUtf8(m_dest), true); }

TEST_F(ArchiveRoadFolderTest, FiveVersionsThreeKeptOnAShare) {
    plat::PathMap::SetShare(L"h30nas", L"archive", m_dest);
    RunVersions(L"\\\\h30nas\\archive\\");
    plat::PathMap::RemoveShare(L"h30nas", L"archive");
}

// With group commits a full group is committed behind the archive while the
// next one is written: a file archived again while its last version is in
// that commit waits for it, and every version restores equal.
TEST_F(ArchiveRoadFolderTest, AFileArchivedAgainWhileItsGroupCommitsBehindKeepsBothVersions) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    OpenSession();
    constexpr unsigned kFiles = 150;
    const auto source = [](unsigned f) { return plat::Format(L"C:\\many\\f%03u.bin", f); };
    const auto bytes = [](unsigned f, unsigned v) { return Pattern(100 + (f * 977) % 9000, f * 10 + v); };
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    app->OverlapUploads(TRUE);
    app->GroupCommits(TRUE);
    // The 64th close hands the first group over; the files around it are
    // archived again at once, while that group may still be in its commit.
    const std::vector<unsigned> order = [&] {
        std::vector<unsigned> o;
        for (unsigned f = 0; f < kFiles; ++f) {
            o.push_back(f);
            if (f == 63 || f == 127) o.insert(o.end(), {f, f - 1, f - 40});
        }
        for (unsigned f = 0; f < kFiles; ++f)
            if (f != 63 && f != 62 && f != 23 && f != 127 && f != 126 && f != 87) o.push_back(f);
        return o;
    }();
    std::vector<unsigned> versions(kFiles, 0);
    for (unsigned f : order) {
        ++versions[f];
        ASSERT_TRUE(Archive(app, source(f), {Stream{0x80, u"$DATA", false, bytes(f, versions[f])}}, kBlock)) << f;
    }
    EXPECT_TRUE(app->EndFileStore());
    EXPECT_EQ(1, EndFileStore(&app));
    for (unsigned f = 0; f < kFiles; ++f) {
        ASSERT_EQ(2u, versions[f]);
        for (unsigned v = 1; v <= 2; ++v) {
            Streams back;
            EXPECT_TRUE(Restore(source(f), v, &back) && back.size() == 1 && back[0].bytes == bytes(f, v))
                << "version " << v << " of file " << f;
        }
    }
    CloseSession();
}

// With group commits the data files are written behind the archive: a file
// whose data writes fail is not listed by its group's commit (the others
// are), the end of the archive tells of it, and the next archive of the file
// completes.
TEST_F(ArchiveRoadFolderTest, AFileWhoseDataWritesFailBehindTheArchiveIsNotListed) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs use(fs);
    PrepareJob(plat::FromUtf8(m_dest), 3);
    OpenSession();
    const std::wstring failing = L"C:\\fails\\a.bin", other = L"C:\\data\\b.bin";
    const auto listed = [&](const std::wstring& source) {
        std::string master;
        EXPECT_EQ(0u, plat::ReadWholeFile(HostCatalogPath(m_install, source, L".NoxM"), &master));
        return master.size() >= 20 ? U32(master, 16) : 0u;
    };
    const auto restoresAs = [&](const std::wstring& source, uint32_t kept, const std::string& bytes) {
        Streams back;
        return Restore(source, kept, &back) && back.size() == 1 && back[0].bytes == bytes;
    };
    const std::string a1 = Pattern(300000, 1), b1 = Pattern(70000, 2), a2 = Pattern(1500000, 3), b2 = Pattern(90000, 4),
                      a3 = Pattern(200000, 5);
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    app->GroupCommits(TRUE);
    ASSERT_TRUE(Archive(app, failing, {Stream{0x80, u"$DATA", false, a1}}, kBlock));
    ASSERT_TRUE(Archive(app, other, {Stream{0x80, u"$DATA", false, b1}}, kBlock));
    ASSERT_TRUE(app->EndFileStore());

    // The failing file's cloud folder, not its catalog folder.
    fs.FailWrites(ERROR_DISK_FULL, L"ZQ_ROOT_" + archive::HostNodeName() + L"\\C\\fails");
    (void)Archive(app, failing, {Stream{0x80, u"$DATA", false, a2}}, kBlock);
    EXPECT_TRUE(Archive(app, other, {Stream{0x80, u"$DATA", false, b2}}, kBlock));
    EXPECT_FALSE(app->EndFileStore());
    fs.ClearFaults();
    EXPECT_EQ(1u, listed(failing));
    EXPECT_EQ(2u, listed(other));
    EXPECT_TRUE(restoresAs(failing, 1, a1));
    EXPECT_TRUE(restoresAs(other, 2, b2));

    EXPECT_TRUE(Archive(app, failing, {Stream{0x80, u"$DATA", false, a3}}, kBlock));
    EXPECT_TRUE(app->EndFileStore());
    EXPECT_EQ(1, EndFileStore(&app));
    EXPECT_EQ(2u, listed(failing));
    EXPECT_TRUE(restoresAs(failing, 1, a1));
    EXPECT_TRUE(restoresAs(failing, 2, a3));
    CloseSession();
}

namespace {

// The host's files, with every open of a path holding `slow` made late.
class SlowOpens final : public plat::IFileSystem {
public:
    explicit SlowOpens(std::wstring slow) : m_base(&plat::Fs()), m_slow(std::move(slow)) {}
    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        if (path.find(m_slow) != std::wstring::npos) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return m_base->Open(path, mode, file);
    }
    DWORD GetInfo(const std::wstring& path, plat::FileInfo* info) override { return m_base->GetInfo(path, info); }
    DWORD Delete(const std::wstring& path) override { return m_base->Delete(path); }
    DWORD CreateDirectory(const std::wstring& path, unsigned permissions) override {
        return m_base->CreateDirectory(path, permissions);
    }
    DWORD RemoveDirectory(const std::wstring& path) override { return m_base->RemoveDirectory(path); }
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        return m_base->Rename(from, to, replace);
    }
    DWORD List(const std::wstring& folder, std::vector<plat::DirEntry>* entries) override {
        return m_base->List(folder, entries);
    }
    DWORD SyncDirectory(const std::wstring& folder) override { return m_base->SyncDirectory(folder); }
    DWORD GetDiskSpace(const std::wstring& path, uint64_t* freeBytes, uint64_t* totalBytes) override {
        return m_base->GetDiskSpace(path, freeBytes, totalBytes);
    }
    DWORD SetAttributes(const std::wstring& path, DWORD attributes) override {
        return m_base->SetAttributes(path, attributes);
    }
    DWORD SetTimes(const std::wstring& path, const FILETIME* lastAccess, const FILETIME* lastWrite) override {
        return m_base->SetTimes(path, lastAccess, lastWrite);
    }
    DWORD SetPermissions(const std::wstring& path, unsigned permissions) override {
        return m_base->SetPermissions(path, permissions);
    }

private:
    plat::IFileSystem* m_base;
    std::wstring m_slow;
};

}  // namespace

// Overlapped uploads go one after the other, the later waiting for the one
// before it: a file archived again while its upload waits behind another
// file's still waits for its own before its new version starts.
TEST_F(ArchiveRoadFolderTest, AFileArchivedAgainWaitsForItsUploadBehindAnother) {
    PrepareJob(plat::FromUtf8(m_dest), 3);
    OpenSession();
    const std::wstring slow = L"C:\\slow\\a.bin", other = L"C:\\fast\\b.bin";
    const std::string a1 = Pattern(40000, 1), b1 = Pattern(30000, 2), a2 = Pattern(50000, 3);
    const std::wstring master = archive::CloudDirectoryOf(archive::HostNodeName(), slow) + L"\\a.bin.NoxM";
    IFileStoreApp* app = InitFileStore();
    ASSERT_NE(nullptr, app);
    app->OverlapUploads(TRUE);
    {
        SlowOpens fs(L"\\C\\slow");
        nox_test::ScopedFs use(fs);
        ASSERT_TRUE(Archive(app, slow, {Stream{0x80, u"$DATA", false, a1}}, kBlock));
        // b's upload starts behind a's, which is still on its way.
        ASSERT_TRUE(Archive(app, other, {Stream{0x80, u"$DATA", false, b1}}, kBlock));
        WriteInit init;
        std::memset(&init, 0, sizeof init);
        init.BlockSize = kBlock;
        ASSERT_TRUE(plat::ToU16Field(slow, init.SourceFileAbsolutePath, 512));
        ASSERT_TRUE(app->CreateFileW(init));
        // The first version's master reached the destination first.
        EXPECT_EQ(0, CloudInfo(master));
        // This version holds nothing: whether it is listed does not matter here.
        (void)app->CloseFile();
        EXPECT_TRUE(app->InitFileStore());
        (void)app->EndFileStore();
    }
    ASSERT_TRUE(Archive(app, slow, {Stream{0x80, u"$DATA", false, a2}}, kBlock));
    EXPECT_TRUE(app->EndFileStore());
    EXPECT_EQ(1, EndFileStore(&app));
    Streams back;
    EXPECT_TRUE(Restore(slow, 1, &back) && back.size() == 1 && back[0].bytes == a1);
    EXPECT_TRUE(Restore(other, 1, &back) && back.size() == 1 && back[0].bytes == b1);
    CloseSession();
}
