// The archive road for tests: an installation folder whose BIN folder holds
// the file-share plug-in, a job record for a folder destination, and helpers
// that archive a file (given as its streams) through the write job and
// restore a version through the restore object.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ArchiveStoreExports.h"
#include "ArchiveTestSupport.h"
#include "CloudGateExports.h"
#include "Files.h"
#include "Paths/ArchivePaths.h"
#include "Session/CloudSession.h"
#include "Store/CloudFiles.h"
#include "Text.h"

namespace archive_test {

// One stream of a file: its type, name, residency and bytes.
struct Stream {
    uint8_t type = 0x80;
    std::u16string name = u"$DATA";
    bool resident = false;
    std::string bytes;
};
using Streams = std::vector<Stream>;

// A source file of a test's tree: its path and the size of its first version.
struct SourceFile {
    std::wstring source;
    size_t size;
};

// The bytes follow from n and seed alone, so a test can build the expected contents again instead
// of keeping them. A longer pattern of the same seed begins with the shorter one. The
// multiplications wrap at 32 bits, which is defined for unsigned values, and the + 1 keeps seed 0
// from starting at zero.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte of the state, since the low bits of such a generator repeat after
        // short periods.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Describes the whole stream, not one write: the size is the stream's full length. A name is cut
// to 259 UTF-16 units (two bytes each), and the zeroed header supplies the terminator behind it.
inline FMBlockHeader HeaderOf(const Stream& s) {
    FMBlockHeader h;
    std::memset(&h, 0, sizeof h);
    h.DataBlockSizeInBytes = s.bytes.size();
    h.IsResident = s.resident ? 1 : 0;
    h.BlockType = s.type;
    std::memcpy(h.BlockName, s.name.data(), std::min<size_t>(259, s.name.size()) * 2);
    return h;
}

// A cloud file copied to a local path through the library's download.
inline bool DownloadForTest(const std::wstring& local, const std::wstring& cloud) {
    return archive::CloudDownload(local, cloud) == TRUE;
}

// Every regular file below a host folder, path from the folder -> bytes.
inline std::map<std::string, std::string> FilesBelow(const std::string& root) {
    std::map<std::string, std::string> out;
    // Cutting off root's length leaves the separator in the key when root has none at its end:
    // below "/tmp/a", the file "/tmp/a/x/y" gets the key "/x/y".
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string().substr(root.size())] = nox_test::ReadHostFile(e.path().string());
    return out;
}

// One catalog sync of this node's catalog from the cloud into the host folder
// root, through a sync manager of its own that is ended and gone after it.
inline void SyncCatalog(const std::string& root, int refresh = 0) {
    // The ASSERT lines return from this helper only, so a calling test goes on unless it checks
    // for a fatal failure itself.
    ICatalogSyncMgr* sync = InitCSM();
    ASSERT_NE(nullptr, sync);
    std::wstring cloudRoot = L"\\\\" + archive::HostNodeName(), localRoot = plat::FromUtf8(root);
    ASSERT_TRUE(sync->InitCatalogSyncMgr(cloudRoot, localRoot));
    EXPECT_EQ(0, sync->DoCatalogSync(1, refresh));
    EXPECT_TRUE(sync->DeInitCatalogSyncMgr());
    EXPECT_EQ(1, EndCSM(&sync));
    EXPECT_EQ(nullptr, sync);
}

// A test calls PrepareJob, then OpenSession, then archives and restores, then CloseSession. The
// job record holds raw pointers into other members, so those strings and the disk record have to
// live as long as the fixture.
class ArchiveRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_install = MakeInstallFolder();
        std::string bin = m_install + "/BIN";
        ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
        std::string target = nox_test::ProgramFolder() + "/libShareConnector.so";
        ASSERT_EQ(0, symlink(target.c_str(), (bin + "/libShareConnector.so").c_str()));
        m_dest = nox_test::MakeTempFolder("archdest");
        InitQxARCHLog(L"ArchRoad", 1);
        SetQxARCHLogParameters(1, 200000);
    }
    // Sessions still counted as open, for instance after an ASSERT left the test early, are closed
    // before the block store and the log are shut down.
    void TearDown() override {
        while (m_open > 0) CloseSession();
        BLOCKSTORE_DeInitVTQ();
        DeInitQxARCHLog();
    }

    void PrepareJob(const std::wstring& destination, uint32_t keep, bool encrypt = false) {
        m_destPath = destination;
        // Points into m_destPath, so the member is assigned first; changing that string later can
        // leave this pointer dangling.
        m_disk = _QXARCHIVEDISKDESTINFO{m_destPath.data(), nullptr, nullptr};
        m_job = _QXARCHIVEJOBSCRIPT{};
        m_job.ulShrMemID = 0;
        m_job.usJobType = 8;
        m_job.pDiskDest = &m_disk;
        m_job.dwDestType = 4;
        // The number of versions kept per file: with 3, archiving five versions leaves versions 3,
        // 4 and 5.
        m_job.usRestPoint = keep;
        m_job.dwCompressionLevel = 1;
        m_job.dwEncryptionEnabled = encrypt ? 1 : 0;
        m_job.pwszEncrptionPassword = encrypt ? m_password.data() : nullptr;
    }
    // Pass 0 to expect a refused start: no session is then counted, and m_lastError holds the
    // error reported.
    void OpenSession(int32_t expect = 1) {
        uint32_t error = 0;
        int32_t rc = InitCloudSessionEx(&m_job, &error);
        ASSERT_EQ(expect, rc) << "error " << error;
        if (rc) ++m_open;
        m_lastError = error;
    }
    void CloseSession() {
        // Counted down before the check, so the loop in TearDown ends even when closing fails.
        --m_open;
        EXPECT_EQ(1, CloseCloudSession());
    }

    // Archives one version of a file: streams as given; `rewrite` names the
    // source blocks of each non-resident stream to send (empty: all).
    bool Archive(IFileStoreApp* app, const std::wstring& source, const Streams& streams, uint32_t blockSize,
                 const std::map<size_t, std::vector<uint32_t>>& rewrite = {}) {
        WriteInit init;
        std::memset(&init, 0, sizeof init);
        init.BlockSize = blockSize;
        EXPECT_TRUE(plat::ToU16Field(source, init.SourceFileAbsolutePath, 512));
        if (!app->CreateFileW(init)) return false;
        StandardInfo si;
        std::memset(&si, 0, sizeof si);
        si.m_dwCallerValue1 = 0xABCD;
        // The first stream's length travels with the version, so a test can compare it with what
        // GetSTDInfo returns after a restore.
        si.m_ullCallerValue3 = streams.empty() ? 0 : streams[0].bytes.size();
        si.dwFileAttributes = 0x20;
        app->InitStandardInfo(si);
        app->EndStandardInfo();
        std::vector<FMBlockHeader> headers;
        // Reserving keeps push_back from moving earlier headers, so the references handed to
        // InitBlockWrite stay valid until this function returns.
        headers.reserve(streams.size());
        for (size_t k = 0; k < streams.size(); ++k) {
            const Stream& s = streams[k];
            headers.push_back(HeaderOf(s));
            if (!app->InitBlockWrite(headers.back())) return false;
            ::StartBlockWrite start{};
            app->StartBlockWrite(start);
            if (s.resident) {
                // An empty resident stream sends no data, only its header and the start and end of
                // the block write.
                if (!s.bytes.empty()) {
                    // The buffer belongs to the caller and is freed here with delete[] after the
                    // write, whether or not that succeeded.
                    BYTE* buffer = app->GetBuffer();
                    std::memcpy(buffer, s.bytes.data(), s.bytes.size());
                    bool ok = app->WriteFile(buffer, static_cast<int64_t>(s.bytes.size()), nullptr, 0);
                    delete[] buffer;
                    if (!ok) return false;
                }
            } else {
                // Rounds up: 5000 bytes in blocks of 4096 make 2 blocks, and an empty stream makes
                // none, so it sends no write.
                const uint32_t count = static_cast<uint32_t>((s.bytes.size() + blockSize - 1) / blockSize);
                std::vector<uint32_t> blocks;
                auto it = rewrite.find(k);
                // A stream with an entry sends just the blocks listed, none if the list is empty;
                // a stream without an entry sends all of them.
                if (it != rewrite.end()) {
                    blocks = it->second;
                } else {
                    for (uint32_t i = 0; i < count; ++i) blocks.push_back(i);
                }
                // One buffer takes 1 MiB, or 256 blocks of 4096. The block size must lie between 1
                // and 1048576, because a larger one gives 0 here and the loop below would not
                // advance.
                const uint32_t perBuffer = 1048576 / blockSize;
                for (size_t first = 0; first < blocks.size(); first += perBuffer) {
                    const size_t n = std::min<size_t>(perBuffer, blocks.size() - first);
                    BYTE* buffer = app->GetBuffer();
                    std::vector<DWORD> numbers;
                    size_t length = 0;
                    for (size_t i = 0; i < n; ++i) {
                        uint32_t b = blocks[first + i];
                        numbers.push_back(b);
                        // Widened before multiplying, so offsets beyond 4 GiB do not wrap.
                        size_t off = size_t{b} * blockSize;
                        // The stream's last block may be short: block 1 of 5000 bytes starts at
                        // 4096 and has 904. Listed blocks must lie inside the stream, or the
                        // subtraction wraps.
                        size_t len = std::min<size_t>(blockSize, s.bytes.size() - off);
                        // Blocks are packed one after another whatever their place in the source;
                        // the numbers array tells where each belongs.
                        std::memcpy(buffer + i * blockSize, s.bytes.data() + off, len);
                        // Ends at the last block copied, 4096 + 904 = 5000 in the example. A short
                        // block therefore has to come last in the list, which ascending order
                        // ensures.
                        length = i * blockSize + len;
                    }
                    bool ok =
                        app->WriteFile(buffer, static_cast<int64_t>(length), numbers.data(), static_cast<DWORD>(n));
                    delete[] buffer;
                    if (!ok) return false;
                }
            }
            app->EndBlockWrite();
        }
        bool closed = app->CloseFile();
        // Called after the close and before the same store takes its next file; the result
        // returned is that of the close alone.
        app->InitFileStore();
        return closed;
    }

    // Restores version v (1 = oldest kept); false when the restore fails.
    bool Restore(const std::wstring& source, uint32_t version, Streams* out, StandardInfo* info = nullptr) {
        FileRestoreInit r;
        std::memset(&r, 0, sizeof r);
        EXPECT_TRUE(plat::ToU16Field(source, r.SourceFileAbsolutePath, 512));
        // Counts among the kept versions: when 3, 4 and 5 remain, version 1 here restores the one
        // archived third.
        r.Version = version;
        IFileRestoreApp* app = InitFileRestore(&r);
        if (!app) return false;
        bool ok = true;
        // A failure here makes the result false, but the streams are still read.
        if (info) ok = app->GetSTDInfo(info);
        std::vector<RestoreBlockEntry*>* list = nullptr;
        app->GetBlockList(&list);
        out->clear();
        for (RestoreBlockEntry* e : *list) {
            Stream s;
            s.type = e->Header->BlockType;
            s.name = plat::ToU16(plat::FromU16Field(e->Header->BlockName, 260));
            s.resident = e->Header->IsResident != 0;
            // Sized in full first, as fragments are copied to their own offsets; a range that is
            // not delivered stays zero.
            s.bytes.assign(e->Header->DataBlockSizeInBytes, '\0');
            int bs = 0;
            if (app->restoreDataInit(e, &bs) != 0) {
                ok = false;
                break;
            }
            // The bound keeps a restore that never reports its end from hanging the test.
            for (int guard = 0; guard < 1000000; ++guard) {
                int start = 0, count = 0;
                BYTE* data = nullptr;
                int rc = app->getNextFileFragment(&start, &count, &data);
                // 1 means no more fragments, 0 a fragment delivered, and other values a failure.
                if (rc == 1) break;
                if (rc != 0) {
                    ok = false;
                    break;
                }
                // Start and count are in blocks of the size restoreDataInit gave.
                uint64_t off = uint64_t(start) * bs;
                // Cuts the last fragment to the stream's end: for 5000 bytes, block 1 at offset
                // 4096 yields 904. The inner minimum stops the subtraction from wrapping when the
                // offset lies past the end; the length is then 0 and the check below fails the
                // restore.
                uint64_t len =
                    std::min<uint64_t>(uint64_t(count) * bs, s.bytes.size() - std::min<uint64_t>(off, s.bytes.size()));
                if (off + len > s.bytes.size()) {
                    ok = false;
                    break;
                }
                std::memcpy(s.bytes.data() + off, data, len);
                if (s.resident) break;
            }
            // Also reached after a failed fragment, and the partly filled stream is still handed
            // to the caller.
            app->restoreDataEnd();
            out->push_back(s);
        }
        // The entries in the list are read before this call and not freed here.
        EndFileRestore(&app);
        return ok;
    }

    // One archive job of one version: a store of its own, the version
    // archived (rewrite as for Archive) and the store ended.
    ::testing::AssertionResult ArchiveInOwnStore(const std::wstring& source, const Streams& streams, uint32_t blockSize,
                                                 const std::map<size_t, std::vector<uint32_t>>& rewrite = {}) {
        IFileStoreApp* app = InitFileStore();
        if (!app) return ::testing::AssertionFailure() << "no store";
        const bool archived = Archive(app, source, streams, blockSize, rewrite);
        // The store is ended before the archive's result is looked at, so a failed archive does
        // not leave it open.
        const int32_t ended = EndFileStore(&app);
        if (!archived) return ::testing::AssertionFailure() << "the archive failed";
        if (ended != 1) return ::testing::AssertionFailure() << "the store ended with " << ended;
        return ::testing::AssertionSuccess();
    }

    // Restores version v: it holds as many streams as expected, and stream i
    // the bytes of expected's (with info, its standard information too).
    ::testing::AssertionResult RestoresStream(const std::wstring& source, uint32_t version, const Streams& expected,
                                              size_t i, StandardInfo* info = nullptr) {
        Streams out;
        if (!Restore(source, version, &out, info)) return ::testing::AssertionFailure() << "version " << version;
        // Comparing the counts first keeps out[i] in range as long as i is valid for expected.
        // Names, types and residency are not compared.
        if (out.size() != expected.size())
            return ::testing::AssertionFailure() << "version " << version << ": " << out.size() << " streams";
        if (out[i].bytes != expected[i].bytes)
            return ::testing::AssertionFailure() << "version " << version << ": other bytes in stream " << i;
        return ::testing::AssertionSuccess();
    }

    // Needs an open session, whose id it passes on. The result is the library's code: 0 when the
    // file is there.
    int32_t CloudInfo(const std::wstring& path) {
        CloudFileParams p;
        std::memset(static_cast<void*>(&p), 0, sizeof p);
        return ::CloudFileInfo(0, &archive::GetSession()->sessionId, path.c_str(), &p);
    }

    std::string m_install, m_dest;
    std::wstring m_destPath;
    // Not const, because the job record takes a writable pointer to its characters.
    std::wstring m_password = L"s3cret-Pass";
    _QXARCHIVEDISKDESTINFO m_disk{};
    _QXARCHIVEJOBSCRIPT m_job{};
    int m_open = 0;
    uint32_t m_lastError = 0;
};

}  // namespace archive_test
