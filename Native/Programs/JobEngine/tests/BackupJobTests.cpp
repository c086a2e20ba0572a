#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "BackupJob.h"
#include "Errors.h"
#include "FaultFs.h"
#include "Files.h"
#include "LoopDisks.h"
#include "PartitionedDisk.h"
#include "RecoveryCore.h"
#include "RestoreJob.h"
#include "StreamParse.h"
#include "Text.h"
#include "testing/TestSupport.h"

using namespace jobengine;
using jobengine_test::ParsedCommand;
using jobengine_test::ParseStream;

namespace {

// A storage library in memory: sessions keep their command stream, and a
// released session's disk is its parent's disk with the stream's disk data
// applied, as the real library's chains read.
struct FakeStore {
    std::map<DWORD, std::vector<BYTE>> disks;
    std::map<DWORD, std::vector<ParsedCommand>> streams;
    DWORD nextSession = 1;
    std::vector<std::wstring> prepared;    // destinations made ready, in order
    uint64_t failWriteAfter = UINT64_MAX;  // bytes accepted before Write fails
    uint64_t failReadAt = UINT64_MAX;      // a disk read that reaches this offset fails
};
FakeStore g_store;

class FakeDesc final : public IBlockStoreErrorDesc {
public:
    explicit FakeDesc(DWORD c) : code(c) {}
    DWORD GetErrorCode() override { return code; }
    const wchar_t* GetErrorText() override { return nullptr; }
    void Release() override { delete this; }
    DWORD code;
};

class FakeVhd final : public IQxVHD {
public:
    explicit FakeVhd(const std::vector<BYTE>* d) : disk(d) {}
    IBlockStoreErrorDesc* GetErrorDesc() override { return new FakeDesc(error); }
    BOOL Release() override { return delete this, TRUE; }
    BOOL Read(void* buffer, DWORD length, DWORD* done) override {
        if (pos + length > g_store.failReadAt) {
            *done = 0;
            error = ERROR_READ_FAULT;
            return FALSE;
        }
        const size_t n = std::min<size_t>(length, disk->size() - pos);
        std::memcpy(buffer, disk->data() + pos, n);
        pos += n;
        *done = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL Seek(LONGLONG offset, ULONGLONG* position, DWORD) override {
        pos = static_cast<size_t>(offset);
        if (position) *position = static_cast<ULONGLONG>(offset);
        return TRUE;
    }
    BOOL Sort(DWORD*, DWORD) override { return TRUE; }
    BOOL GetSectorCount(DWORD* c) override { return *c = static_cast<DWORD>(disk->size() / 512), TRUE; }
    BOOL MarkOwnSectors(DWORD*, DWORD) override { return FALSE; }
    BOOL GetDiskBitMap(ULONGLONG, VHD_DISK_BITMAP**) override { return FALSE; }
    BOOL FreeBuffer(VHD_DISK_BITMAP*) override { return TRUE; }
    BOOL GetSectorCount64(ULONGLONG* c) override { return *c = disk->size() / 512, TRUE; }
    const std::vector<BYTE>* disk;
    size_t pos = 0;
    DWORD error = 0;
};

class FakeSession final : public IQxSession {
public:
    explicit FakeSession(DWORD n) : number(n) {}
    IBlockStoreErrorDesc* GetErrorDesc() override { return new FakeDesc(error); }
    BOOL Release() override {
        BOOL ok = error == 0;
        if (writing && ok) ok = Commit();
        delete this;
        return ok;
    }
    DWORD Write(const void* data, DWORD length) override {
        if (error) return error;
        if (stream.size() + length > g_store.failWriteAfter) return error = ERROR_DISK_FULL;
        stream.insert(stream.end(), static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + length);
        return 0;
    }
    DWORD Reserved1() override { return 0xFFFFFFFF; }
    DWORD Reserved2() override { return 0; }
    BOOL OpenVHD(DWORD disk, IQxVHD** out, DWORD) override {
        auto it = g_store.disks.find(number);
        if (disk != kSourceDiskNumber || it == g_store.disks.end()) return FALSE;
        *out = new FakeVhd(&it->second);
        return TRUE;
    }
    BOOL OpenVHD(const wchar_t*, IQxVHD**, DWORD) override { return FALSE; }
    BOOL OpenBlock(DWORD, IQxSessionBlock**) override { return FALSE; }
    BOOL GetSessionNumber(DWORD* n) override { return *n = number, TRUE; }
    BOOL GetDiskWrittenBytes(ULONGLONG* b) override { return *b = 0, TRUE; }
    BOOL EndWrite() override { return TRUE; }
    BOOL SetMaxWriteThroughput(ULONGLONG) override { return TRUE; }
    BOOL GetTotalWrittenBytes(ULONGLONG* b) override { return *b = stream.size(), TRUE; }
    BOOL SetBackupDataSize(ULONGLONG, DWORD) override { return TRUE; }
    DWORD SetActivityLog(IEventMessage*) override { return 0; }
    BOOL EnumDisks(IQxDiskEnumerator**) override { return FALSE; }

    bool Commit() {
        std::vector<ParsedCommand> cmds;
        if (!ParseStream(stream, &cmds) || cmds.empty() || cmds.back().command != CMD_EOS) return false;
        std::vector<BYTE> disk;
        for (const ParsedCommand& c : cmds) {
            if (c.command == CMD_CREATE_DISK) {
                const DWORD parent = c.Arg<DWORD>(16);
                disk = parent ? g_store.disks.at(parent) : std::vector<BYTE>(c.Arg<uint64_t>(44), 0);
            } else if (c.command == CMD_DISK_DATA) {
                const uint64_t off = c.Arg<uint64_t>(16);
                if (off + c.data.size() > disk.size()) return false;
                std::copy(c.data.begin(), c.data.end(), disk.begin() + static_cast<std::ptrdiff_t>(off));
            }
        }
        g_store.disks[number] = std::move(disk);
        g_store.streams[number] = std::move(cmds);
        return true;
    }

    DWORD number;
    bool writing = true;
    DWORD error = 0;
    std::vector<BYTE> stream;
};

DWORD FakeNewSession(const wchar_t* root, IQxSession** out, const BYTE*, DWORD) {
    // As the library does, the new session has its folder, where the job's records go.
    const DWORD number = g_store.nextSession++;
    if (DWORD rc = plat::CreateDirectoryTree(std::wstring(root) + plat::Format(L"\\VStore\\S%010u", number))) return rc;
    *out = new FakeSession(number);
    return 0;
}
DWORD FakeInitBackupDest(const wchar_t* dest, const wchar_t*, const wchar_t*, const wchar_t*) {
    g_store.prepared.push_back(dest);
    return 0;
}
DWORD FakeOpenSession(const wchar_t*, DWORD n, IQxSession** out, const BYTE*) {
    if (!g_store.disks.count(n)) return 2;
    auto* s = new FakeSession(n);
    s->writing = false;
    *out = s;
    return 0;
}

class BackupJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_store = FakeStore{};
        store.NewSession = FakeNewSession;
        store.OpenSession = FakeOpenSession;
        store.InitBackupDest = FakeInitBackupDest;
        const std::string root = nox_test::MakeTempFolder("job");
        o.source = plat::FromUtf8(root + "/disk.img");
        o.destination = plat::FromUtf8(root + "/dest");
        ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
        ASSERT_EQ(MakeSampleDisk(o.source, 4u << 20, 7), 0u);
    }
    std::vector<BYTE> Source() {
        std::string bytes;
        EXPECT_EQ(plat::ReadWholeFile(o.source, &bytes), 0u);
        return std::vector<BYTE>(bytes.begin(), bytes.end());
    }
    BackupReport Backup() {
        BackupReport r;
        std::string error;
        EXPECT_EQ(RunBackup(store, o, nullptr, &r, &error), 0u) << error;
        return r;
    }
    DWORD Verify(DWORD session, VerifyReport* r) {
        std::string error;
        return VerifySession(store, o, session, nullptr, r, &error);
    }
    // Disks of one read buffer or less, of a whole one, and of several with
    // a short last one (more than the buffers that take turns, so that each
    // is read into again), in chunks that divide the buffers or not, and in
    // small ones: body(chunkSize) runs for each on a new destination with a
    // new source disk.
    template <class Body>
    void ForEachBufferLayout(Body body) {
        struct Case {
            uint64_t diskSize;
            DWORD chunkSize;
        };
        const Case cases[] = {{65536, kDefaultChunkSize},
                              {2u << 20, kDefaultChunkSize},
                              {(6u << 20) + 65536, kDefaultChunkSize},
                              {(6u << 20) + 65536, 12288},
                              {(10u << 20) + 65536, 4096}};
        const std::wstring root = o.destination;
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.diskSize << " bytes in chunks of " << c.chunkSize);
            g_store = FakeStore{};
            o.destination = root + L"-" + std::to_wstring(++n);
            ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
            ASSERT_EQ(MakeSampleDisk(o.source, c.diskSize, n), 0u);
            o.chunkSize = c.chunkSize;
            body(c.chunkSize, n);
        }
        o.destination = root;
        o.chunkSize = kDefaultChunkSize;
    }
    size_t DataCommands(DWORD session) {
        size_t n = 0;
        for (const auto& c : g_store.streams[session]) n += c.command == CMD_DISK_DATA;
        return n;
    }

    CBlockStoreBinding store;
    JobOptions o;
};

}  // namespace

TEST_F(BackupJobTest, FullThenIncrementalStoreTheSourceAndSendOnlyChangedChunks) {
    const BackupReport full = Backup();
    EXPECT_EQ(full.session, 1u);
    EXPECT_EQ(full.parentSession, 0u);
    // The folder is made a destination before its first session.
    EXPECT_EQ(g_store.prepared, std::vector<std::wstring>{o.destination});
    EXPECT_EQ(g_store.disks[1], Source());
    EXPECT_LT(full.dataBytes, full.diskSize);  // chunks of zeros stay unwritten
    const auto& cmds = g_store.streams[1];
    ASSERT_GE(cmds.size(), 8u);
    EXPECT_EQ(cmds.front().command, CMD_INIT_BACKUP);
    EXPECT_EQ(cmds.back().command, CMD_EOS);
    // A full session says before its data what it may write (the disk), so
    // that its image grows ahead in steps; an incremental one cannot know.
    auto sizeBeforeData = [](const std::vector<ParsedCommand>& stream) -> uint64_t {
        for (const ParsedCommand& c : stream) {
            if (c.command == CMD_DISK_DATA) break;
            if (c.command == CMD_SET_BACKUP_SIZE) return c.Arg<uint64_t>(bcmd::kBackupSize);
        }
        return 0;
    };
    EXPECT_EQ(sizeBeforeData(cmds), full.diskSize);

    const std::vector<BYTE> before = Source();
    ASSERT_EQ(MutateSampleDisk(o.source, 10, 3), 0u);
    const std::vector<BYTE> after = Source();
    uint64_t changed = 0;
    for (size_t c = 0; c < after.size(); c += kDefaultChunkSize)
        changed += std::memcmp(before.data() + c, after.data() + c, kDefaultChunkSize) != 0 ? kDefaultChunkSize : 0;
    ASSERT_GT(changed, 0u);

    const BackupReport inc = Backup();
    EXPECT_EQ(inc.session, 2u);
    EXPECT_EQ(inc.parentSession, 1u);
    EXPECT_EQ(inc.dataBytes, changed);
    EXPECT_EQ(g_store.disks[2], after);
    EXPECT_EQ(g_store.streams[2][1].Arg<DWORD>(16), 1u);  // CMD_CREATE_DISK names its parent session
    EXPECT_EQ(sizeBeforeData(g_store.streams[2]), 0u);
    EXPECT_EQ(CompletedSessions(o.destination, o.source), (std::vector<DWORD>{1, 2}));

    // An unchanged source gives an incremental without disk data.
    const BackupReport same = Backup();
    EXPECT_EQ(same.parentSession, 2u);
    EXPECT_EQ(same.dataBytes, 0u);
    EXPECT_EQ(DataCommands(3), 0u);

    VerifyReport r;
    EXPECT_EQ(Verify(1, &r), 0u);  // checked against its digests: the source has moved on
    EXPECT_FALSE(r.comparedWithSource);
    EXPECT_EQ(Verify(3, &r), 0u);
    EXPECT_TRUE(r.comparedWithSource);
    EXPECT_EQ(r.sessionSha256, r.sourceSha256);
}

// Every read buffer's digests (taken while the next ones are read) name its
// own chunks, in every layout of buffers and chunks.
TEST_F(BackupJobTest, EveryReadBufferOfADiskIsStoredAndComparedByItsOwnDigests) {
    ForEachBufferLayout([&](DWORD chunkSize, int n) {
        const BackupReport full = Backup();
        EXPECT_EQ(g_store.disks[full.session], Source());
        const std::vector<BYTE> before = Source();
        ASSERT_EQ(MutateSampleDisk(o.source, 20, n), 0u);
        const std::vector<BYTE> after = Source();
        uint64_t changed = 0;
        for (size_t at = 0; at < after.size(); at += chunkSize) {
            const size_t len = std::min<size_t>(chunkSize, after.size() - at);
            changed += std::memcmp(before.data() + at, after.data() + at, len) != 0 ? len : 0;
        }
        const BackupReport inc = Backup();
        EXPECT_EQ(inc.parentSession, full.session);
        EXPECT_EQ(inc.dataBytes, changed);
        EXPECT_EQ(g_store.disks[inc.session], after);
        VerifyReport r;
        EXPECT_EQ(Verify(full.session, &r), 0u);  // by its digests alone: the source has changed
        EXPECT_EQ(Verify(inc.session, &r), 0u);
    });
}

TEST_F(BackupJobTest, VerifyFindsADamagedSession) {
    Backup();
    Backup();
    g_store.disks[1][70000] ^= 1;          // an older session, checked by its digests
    g_store.disks[2][3 * 65536 + 5] ^= 1;  // the newest, checked against the source too
    for (DWORD s : {1u, 2u}) {
        VerifyReport r;
        EXPECT_EQ(Verify(s, &r), static_cast<DWORD>(ERROR_CRC)) << s;
        EXPECT_GE(r.badChunks, 1u);
    }
}

TEST_F(BackupJobTest, AFailedSessionLeavesTheJobStateAtTheLastGoodOne) {
    Backup();
    ASSERT_EQ(MutateSampleDisk(o.source, 50, 9), 0u);
    g_store.failWriteAfter = 100000;
    BackupReport r;
    std::string error;
    EXPECT_EQ(RunBackup(store, o, nullptr, &r, &error), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_NE(error.find("failed"), std::string::npos);
    EXPECT_EQ(CompletedSessions(o.destination, o.source), (std::vector<DWORD>{1}));

    g_store.failWriteAfter = UINT64_MAX;
    const BackupReport next = Backup();
    EXPECT_EQ(next.session, 3u);
    EXPECT_EQ(next.parentSession, 1u);
    EXPECT_EQ(g_store.disks[3], Source());
}

TEST_F(BackupJobTest, ADamagedOrForeignDigestMapGivesAFullBackup) {
    Backup();
    const std::wstring map = plat::JoinPath(JobStateFolder(o.destination, o.source), L"S0000000001.map");
    std::string bytes;
    ASSERT_EQ(plat::ReadWholeFile(map, &bytes), 0u);
    bytes[kDigestMapHeaderSize + 3] ^= 0x40;
    ASSERT_EQ(plat::WriteFileAtomic(map, bytes), 0u);
    DigestMap m;
    EXPECT_EQ(LoadDigestMap(map, &m), static_cast<DWORD>(ERROR_FILE_CORRUPT));
    EXPECT_EQ(Backup().parentSession, 0u);

    o.forceFull = true;
    EXPECT_EQ(Backup().parentSession, 0u);
    o.forceFull = false;
    o.chunkSize = 2 * kDefaultChunkSize;  // a map of another chunk size cannot name changes
    EXPECT_EQ(Backup().parentSession, 0u);
    EXPECT_EQ(Backup().parentSession, 4u);
}

namespace {

bool HaveDiskTools() {
    for (const char* tool : {"mkfs.ext4", "mkfs.vfat", "mmd", "mcopy", "sfdisk"})
        if (nox_test::FindTool(tool).empty()) return false;
    return true;
}

BackupInfoRecord InfoOf(const std::wstring& destination, DWORD session) {
    BackupInfoRecord info;
    const std::wstring path = destination + plat::Format(L"/VStore/S%010u/BackupInfo.XML", session);
    EXPECT_EQ(0u, ReadBackupInfoXml(path.c_str(), &info));
    return info;
}

}  // namespace

// The records of a session of a partitioned disk: the volume layout block in
// the session's stream, AdrConfigure.xml and BackupInfo.XML with one item per
// volume of the table, named by the partitions' GUIDs. The job's progress
// names the session from its first report on.
TEST_F(BackupJobTest, ASessionRecordsTheVolumesOfItsDiskAndIsNamedFromItsFirstProgress) {
    if (!HaveDiskTools()) GTEST_SKIP() << "mkfs.ext4, mkfs.vfat, mtools or sfdisk is not installed";
    const std::vector<DiskFile> files = SampleDiskFiles(2, 1);
    std::string error;
    ASSERT_EQ(0u, MakePartitionedDisk(o.source, 24, files, files, &error)) << error;
    BackupReport r;
    std::vector<DWORD> reported;
    const ProgressFn progress = [&](const char*, uint64_t, uint64_t) { reported.push_back(r.session); };
    ASSERT_EQ(0u, RunBackup(store, o, progress, &r, &error)) << error;
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(1u, reported.front());

    // Block 2 is the volume layout, as the mount reads it.
    std::vector<SourceVolume> volumes;
    ASSERT_EQ(0u, DescribeSourceVolumes(o.source, r.diskSize, &volumes, &error)) << error;
    ASSERT_EQ(2u, volumes.size());
    EXPECT_EQ(std::wstring(L"\\\\?\\Volume") + kExt4VolumeGuid, volumes[0].guidPath);
    EXPECT_EQ(std::wstring(L"\\\\?\\Volume") + kFatVolumeGuid, volumes[1].guidPath);
    EXPECT_EQ(L"ext4", volumes[0].fileSystem);
    EXPECT_EQ(1u << 20, volumes[0].offset);
    EXPECT_EQ(volumes[0].offset + volumes[0].length, volumes[1].offset);
    bool layout = false;
    const auto& cmds = g_store.streams[1];
    for (size_t i = 0; i + 1 < cmds.size(); ++i) {
        if (cmds[i].command != CMD_CREATE_BLOCK || cmds[i].Arg<DWORD>(bcmd::kBlock) != 2) continue;
        EXPECT_EQ(static_cast<DWORD>(SECTION_SUBSESSION_METADATA), cmds[i].Arg<DWORD>(bcmd::kSectionType));
        ASSERT_EQ(static_cast<DWORD>(CMD_BLOCK_DATA), cmds[i + 1].command);
        const std::string expected = VolumeLayoutBlock(volumes, kSourceDiskNumber);
        EXPECT_EQ(std::vector<BYTE>(expected.begin(), expected.end()), cmds[i + 1].data);
        layout = true;
    }
    EXPECT_TRUE(layout);

    const std::string folder = plat::ToUtf8(o.destination) + "/VStore/S0000000001";
    const BackupInfoRecord info = InfoOf(o.destination, 1);
    EXPECT_EQ(L"Finished", info.BackupStatus.Status);
    EXPECT_EQ(L"0", info.BackupDetail.EncryptType);
    ASSERT_EQ(2u, info.BackupDetail.RootItems.size());
    ASSERT_EQ(2u, info.BackupDetail.PartItems.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(L"Volume", info.BackupDetail.RootItems[i].Type);
        EXPECT_EQ(volumes[i].guidPath, info.BackupDetail.RootItems[i].GUID);
        EXPECT_LT(0u, std::stoull(info.BackupDetail.RootItems[i].VolumeDataSizeB));
        EXPECT_EQ(o.source, info.BackupDetail.PartItems[i].DosDeviceName);
        EXPECT_EQ(std::to_wstring(volumes[i].offset), info.BackupDetail.PartItems[i].Offset);
    }
    EXPECT_EQ(o.source, SourceOfSession(info));
    EXPECT_EQ(DiskLayoutXml(volumes, kSourceDiskNumber), nox_test::ReadHostFile(folder + "/AdrConfigure.xml"));
    // Both files are well-formed XML for an outside reader.
    if (nox_test::FindTool("xmllint").empty())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the files were not read by an outside XML reader";
    std::string text;
    for (const char* name : {"/AdrConfigure.xml", "/BackupInfo.XML"})
        EXPECT_EQ(0, nox_test::RunTool({"xmllint", "--noout", folder + name}, &text)) << name << text;
}

// A disk without a partition table is one volume over the whole disk.
TEST_F(BackupJobTest, ADiskWithoutAPartitionTableIsOneVolume) {
    std::vector<SourceVolume> volumes;
    std::string error;
    ASSERT_EQ(0u, DescribeSourceVolumes(o.source, 4u << 20, &volumes, &error)) << error;
    ASSERT_EQ(1u, volumes.size());
    EXPECT_EQ(0u, volumes[0].offset);
    EXPECT_EQ(4u << 20, volumes[0].length);
    EXPECT_EQ(L"Disk", volumes[0].displayName);
    std::vector<SourceVolume> again;
    ASSERT_EQ(0u, DescribeSourceVolumes(o.source, 4u << 20, &again, &error));
    EXPECT_EQ(volumes[0].guidPath, again[0].guidPath);  // the same name in every session
}

// The information file is the last record: when it cannot be written the
// session is not one the job counts, and the next backup is full again.
TEST_F(BackupJobTest, ASessionWhoseInformationFileFailsIsNotCounted) {
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    faults.FailWrites(ERROR_DISK_FULL, L"BackupInfo.XML");
    BackupReport r;
    std::string error;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), RunBackup(store, o, nullptr, &r, &error));
    EXPECT_NE(std::string::npos, error.find("BackupInfo.XML")) << error;
    EXPECT_TRUE(CompletedSessions(o.destination, o.source).empty());
    faults.ClearFaults();
    const BackupReport next = Backup();
    EXPECT_EQ(0u, next.parentSession);
}

// What the session cannot be written in is refused before a session is
// made; an incremental whose encryption differs from its parent's is full.
TEST_F(BackupJobTest, EncryptionIsRefusedForVhdAndAChangedEncryptionGivesAFullSession) {
    o.encryption.bytes[0] = 'p';
    o.encryption.bytes[kEncryptionTypeOffset] = 1;
    o.encryption.bytes[kEncryptionAlgorithmOffset] = 2;
    o.info.encryptType = L"65538";
    o.info.passwordHash = L"abc";
    o.diskFormat = kDiskFormatVhd;
    BackupReport r;
    std::string error;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), RunBackup(store, o, nullptr, &r, &error));
    EXPECT_EQ(1u, g_store.nextSession) << "no session was made";
    o.diskFormat = 7;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), RunBackup(store, o, nullptr, &r, &error));

    o.diskFormat = kDiskFormatNative;
    EXPECT_EQ(0u, Backup().parentSession);
    EXPECT_EQ(L"65538", InfoOf(o.destination, 1).BackupDetail.EncryptType);
    EXPECT_EQ(1u, Backup().parentSession);  // the same encryption: incremental
    o.info.passwordHash = L"def";
    const BackupReport changed = Backup();
    EXPECT_EQ(0u, changed.parentSession);
    EXPECT_NE(std::string::npos, changed.warning.find("encryption differs")) << changed.warning;
    o.encryption = EncryptionRecord{};
    o.info.encryptType = L"0";
    o.info.passwordHash.clear();
    EXPECT_EQ(0u, Backup().parentSession);
}

// ---- Restore ---------------------------------------------------------------------------------

namespace {

std::vector<BYTE> FileBytes(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(plat::ReadWholeFile(path, &bytes), 0u);
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

}  // namespace

// In every layout of buffers and chunks (each of the buffers that take turns
// is read into again while the ones before it are checked and written), the
// target of a full and of an incremental session equals its source as it was,
// written over a longer file that stood there.
TEST_F(BackupJobTest, RestoreWritesEveryBufferOfTheDiskEqualToItsSession) {
    ForEachBufferLayout([&](DWORD, int n) {
        const BackupReport full = Backup();
        const std::vector<BYTE> before = Source();
        ASSERT_EQ(MutateSampleDisk(o.source, 20, n), 0u);
        const BackupReport inc = Backup();
        ASSERT_EQ(inc.parentSession, full.session);
        const std::wstring target = o.destination + L"-restored.img";
        ASSERT_EQ(plat::WriteFileAtomic(target, std::string(before.size() + 70000, 'x')), 0u);
        for (const auto& [session, expected] : {std::pair{full.session, before}, std::pair{inc.session, Source()}}) {
            RestoreReport r;
            std::string error;
            std::vector<uint64_t> progress;
            ASSERT_EQ(RestoreSession(
                          store, o, session, kSessLockRestore, target,
                          [&](const char*, uint64_t done, uint64_t) { progress.push_back(done); }, &r, &error),
                      0u)
                << error;
            EXPECT_EQ(r.bytesWritten, before.size());
            EXPECT_TRUE(FileBytes(target) == expected) << "session " << session;
            ASSERT_FALSE(progress.empty());
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
            EXPECT_EQ(progress.back(), before.size());
        }
    });
}

// A restore that stops part-way, at a damaged chunk, a read of the session
// that fails, a write of the target that fails or a cancel, says so with the
// code and the step, and writes nothing of the disk from where it stopped
// (only whole buffers checked before, in order).
TEST_F(BackupJobTest, ARestoreThatStopsPartWayReportsWhyAndWritesNothingUnchecked) {
    ASSERT_EQ(MakeSampleDisk(o.source, 12u << 20, 11), 0u);
    const BackupReport full = Backup();
    const std::vector<BYTE> source = Source();
    const std::wstring target = o.destination + L"-restored.img";
    const uint64_t buffer = ReadSizeFor(kDefaultChunkSize);
    enum Stop { kDamaged, kReadFails, kWriteFails, kCancelled };
    struct Case {
        Stop stop;
        DWORD code;
        const char* says;
    };
    const Case cases[] = {{kDamaged, ERROR_CRC, "does not match its recorded digest"},
                          {kReadFails, ERROR_READ_FAULT, "reading the session's disk failed"},
                          {kWriteFails, ERROR_DISK_FULL, "writing the target failed"},
                          {kCancelled, ERROR_CANCELLED, "canceled"}};
    const std::vector<BYTE> good = g_store.disks[full.session];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        g_store.disks[full.session] = good;
        g_store.failReadAt = UINT64_MAX;
        nox_test::FaultFs faults;
        nox_test::ScopedFs installed(faults);
        uint64_t stopsAt = 3 * buffer;  // where the first byte not to be written lies
        JobOptions opts = o;
        int asked = 0;
        switch (c.stop) {
            case kDamaged:
                g_store.disks[full.session][3 * buffer + 5 * kDefaultChunkSize + 7] ^= 1;
                break;
            case kReadFails:
                g_store.failReadAt = 3 * buffer + 100;
                break;
            case kWriteFails: {
                nox_test::FaultSpec f;
                f.first = 4;  // the fourth buffer's write
                f.error = ERROR_DISK_FULL;
                f.ops = nox_test::kOpWrite;
                f.pathContains = L"-restored.img";
                faults.InjectFault(f);
                break;
            }
            case kCancelled:
                opts.cancelled = [&] { return ++asked >= 3; };  // after the third buffer read
                stopsAt = 2 * buffer;
                break;
        }
        RestoreReport r;
        std::string error;
        EXPECT_EQ(RestoreSession(store, opts, full.session, kSessLockRestore, target, nullptr, &r, &error), c.code);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        const std::vector<BYTE> written = FileBytes(target);
        EXPECT_LE(written.size(), stopsAt);
        EXPECT_EQ(written.size() % buffer, 0u) << "whole buffers only";
        EXPECT_EQ(r.bytesWritten, written.size());
        EXPECT_TRUE(std::equal(written.begin(), written.end(), source.begin())) << "what is written is the disk";
    }
}
