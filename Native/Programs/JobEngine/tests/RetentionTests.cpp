// Retention under kills: the job's retention merge killed (SIGKILL, in a
// process of its own) right after each file operation that moves a purge on
// (journal flushes, index renames, disk moves, the base rename), in both disk
// formats, native sessions also encrypted. After each kill every recovery
// point still listed reads back equal at once (with its key), and the road
// goes on: a backup, a read-back of every session, a backup with retention;
// nothing is lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstring>
#include <filesystem>
#include <functional>

#include "BackupJob.h"
#include "Coding.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "FaultFs.h"
#include "Files.h"
#include "ForwardingFs.h"
#include "Retention.h"
#include "Text.h"
#include "testing/TestSupport.h"

using namespace jobengine;
namespace fs = std::filesystem;

namespace {

// The operations after which a kill leaves a purge part done: syncs of files
// (the journal's flushes) and folders, renames and deletions. With a limit,
// the process is killed right after the limit-th of them.
class KillingFs final : public nox_test::ForwardingFs {
public:
    explicit KillingFs(uint64_t limit = 0) : limit_(limit) {}
    // Killed right after the first operation that matches.
    explicit KillingFs(std::function<bool(const std::wstring&)> killAfter) : killAfter_(std::move(killAfter)) {}

    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        const DWORD rc = ForwardingFs::Open(path, mode, file);
        if (rc == 0 && *file) *file = std::make_unique<File>(std::move(*file), *this);
        return rc;
    }
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        return Counted(ForwardingFs::Rename(from, to, replace), from + L" -> " + to);
    }
    DWORD Delete(const std::wstring& path) override { return Counted(ForwardingFs::Delete(path), L"delete " + path); }
    DWORD SyncDirectory(const std::wstring& folder) override {
        return Counted(ForwardingFs::SyncDirectory(folder), L"sync " + folder);
    }

    uint64_t Count() const { return count_; }
    // What each counted operation was (only when no limit is set).
    std::vector<std::wstring> operations;

private:
    class File final : public nox_test::ForwardingFile {
    public:
        File(std::unique_ptr<plat::IFile> inner, KillingFs& owner) : ForwardingFile(std::move(inner)), owner_(owner) {}
        DWORD Sync() override { return owner_.Counted(ForwardingFile::Sync(), L"flush " + Path()); }

    private:
        KillingFs& owner_;
    };

    DWORD Counted(DWORD rc, const std::wstring& what) {
        ++count_;
        if (limit_ == 0 && !killAfter_) operations.push_back(what);
        if ((limit_ && count_ >= limit_) || (killAfter_ && killAfter_(what))) ::kill(::getpid(), SIGKILL);
        return rc;
    }

    uint64_t limit_ = 0;
    std::function<bool(const std::wstring&)> killAfter_;
    uint64_t count_ = 0;
};

bool Has(const std::wstring& what, const wchar_t* part) { return what.find(part) != std::wstring::npos; }

// The kinds of purge step the short form cuts after: the index file's move
// to ToPurge, one in the middle of the data merge (between the journal's
// record of the index move and the first disk move), a disk's move out of
// the kept session, the merged base's move from its temporary name to the
// disk's, and the folder's move.
enum CutKind : unsigned {
    kCutIndexMove = 1,
    kCutDataMerge = 2,
    kCutDiskOut = 4,
    kCutFromTemp = 8,
    kCutFolderMove = 16,
    kEveryCutKind = 31,
};

// The operations to cut after (1-based). Every one with NOX_LONG_TESTS=1;
// else the first of each kind of step in kinds.
std::vector<uint64_t> CutsOf(const std::vector<std::wstring>& ops, unsigned kinds = kEveryCutKind) {
    std::vector<uint64_t> cuts;
    if (nox_test::LongTests()) {
        for (uint64_t k = 1; k <= ops.size(); ++k) cuts.push_back(k);
        return cuts;
    }
    const auto first = [&](uint64_t from, const std::function<bool(const std::wstring&)>& is) -> uint64_t {
        for (uint64_t k = from; k <= ops.size(); ++k)
            if (is(ops[k - 1])) return k;
        return 0;
    };
    const auto rename = [](const std::wstring& w) { return Has(w, L" -> "); };
    const uint64_t index = first(1, [&](const std::wstring& w) { return rename(w) && Has(w, L"\\Index\\"); });
    const uint64_t journal = first(index + 1, [&](const std::wstring& w) {
        return rename(w) && w.size() > 14 && w.compare(w.size() - 14, 14, L"CheckPointMark") == 0;
    });
    const uint64_t diskOut = first(index + 1, [&](const std::wstring& w) {
        return rename(w) && Has(w, L"\\VStore\\") && Has(w, L"\\disk") && Has(w, L"\\ToPurge\\S");
    });
    const uint64_t fromTemp =
        first(index + 1, [&](const std::wstring& w) { return rename(w) && w.find(L"_tmp") < w.find(L" -> "); });
    const uint64_t folder = first(
        index + 1, [&](const std::wstring& w) { return rename(w) && Has(w, L"\\ToPurge\\S") && !Has(w, L"\\disk"); });
    const std::pair<unsigned, uint64_t> byKind[] = {{kCutIndexMove, index},
                                                    {kCutDataMerge, (journal + (diskOut ? diskOut : folder)) / 2},
                                                    {kCutDiskOut, diskOut},
                                                    {kCutFromTemp, fromTemp},
                                                    {kCutFolderMove, folder}};
    for (const auto& [kind, k] : byKind)
        if ((kinds & kind) && k && std::find(cuts.begin(), cuts.end(), k) == cuts.end()) cuts.push_back(k);
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

class RetentionCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string what;
        ASSERT_EQ(store.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libBlockStore.so"), &what), 0u) << what;
        ASSERT_EQ(keeper.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libSessionKeeper.so"), &what), 0u) << what;
        root = nox_test::MakeTempFolder("retention");
        o.source = plat::FromUtf8(root + "/disk.img");
        o.destination = plat::FromUtf8(root + "/dest");
        o.keeper = &keeper;
    }

    void Backup(uint32_t mutateSeed) {
        if (mutateSeed) {
            ASSERT_EQ(MutateSampleDisk(o.source, 10, mutateSeed), 0u);
        }
        BackupReport r;
        std::string error;
        ASSERT_EQ(RunBackup(store, o, nullptr, &r, &error), 0u) << error;
    }
    void Verify(DWORD session) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        VerifyReport r;
        std::string error;
        EXPECT_EQ(VerifySession(store, o, session, nullptr, &r, &error), 0u) << error;
        EXPECT_EQ(r.badChunks, 0u);
        if (r.comparedWithSource) {
            EXPECT_EQ(r.sessionSha256, r.sourceSha256);
        }
    }

    // The job's sessions encrypted with one key, as a job record asking for
    // AES-256 with a password makes them, or not encrypted.
    void UseEncryption(bool on) {
        o.encryption = EncryptionRecord{};
        o.info.encryptType.clear();
        o.info.passwordHash.clear();
        if (!on) return;
        const std::wstring password = L"retention key";
        const std::u16string units = plat::ToU16(password);
        std::memcpy(o.encryption.bytes, units.data(), units.size() * 2);
        plat::StoreLe<uint16_t>(o.encryption.bytes + kEncryptionTypeOffset, 1);
        o.encryption.bytes[kEncryptionAlgorithmOffset] = 2;
        o.info.encryptType = L"65538";
        ASSERT_EQ(QxGetHashValueStringForStr(password.c_str(), o.info.passwordHash), 0u);
    }

    // The recovery points the job lists and the destination's index holds.
    std::vector<DWORD> Listed() {
        std::vector<DWORD> out;
        for (DWORD s : CompletedSessions(o.destination, o.source))
            if (plat::PathExists(o.destination + plat::Format(L"/Index/S%010u.idx", s))) out.push_back(s);
        return out;
    }

    CBlockStoreBinding store;
    CKeeperBinding keeper;
    JobOptions o;
    std::string root;
};

struct Format {
    const char* name;
    DWORD format;
    DWORD compression;
    bool encrypted;
    // What the short form cuts after; 0: the case runs in the long form only.
    unsigned shortCuts;
};

}  // namespace

// Three sessions, keep 2: the retention merges session 1 into session 2. It
// is killed after each counted operation of its purge in turn (short form:
// the first of each kind of step, CutsOf, and a few of them for encrypted
// sessions; NOX_LONG_TESTS=1: every one). Encrypted sessions are read back
// with their key.
TEST_F(RetentionCrashTest, AKilledRetentionNeverCostsARecoveryPoint) {
    const Format formats[] = {
        {"native", 0, 1, false, kEveryCutKind},
        {"vhd", 1, 0, false, kEveryCutKind},
        {"native uncompressed", 0, 0, false, kEveryCutKind},
        {"native encrypted", 0, 1, true, kCutDataMerge | kCutDiskOut},
        {"native encrypted uncompressed", 0, 0, true, kCutFromTemp},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        if (!nox_test::LongTests() && f.shortCuts == 0) continue;
        o.diskFormat = f.format;
        o.compressionLevel = f.compression;
        UseEncryption(f.encrypted);
        ASSERT_EQ(MakeSampleDisk(o.source, 1u << 20, 5), 0u);
        const std::string dest = root + "/dest", base = root + "/base-" + f.name, source = root + "/source-base";
        fs::remove_all(dest);
        ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
        Backup(0);
        Backup(21);
        Backup(22);
        ASSERT_EQ(Listed(), (std::vector<DWORD>{1, 2, 3}));
        // Encrypted sessions need their key: without it nothing reads.
        const auto readsWithoutKey = [&](DWORD session) {
            JobOptions keyless = o;
            keyless.encryption = EncryptionRecord{};
            VerifyReport r;
            std::string error;
            return VerifySession(store, keyless, session, nullptr, &r, &error) == 0;
        };
        if (f.encrypted) {
            EXPECT_FALSE(readsWithoutKey(3));
        }
        fs::copy(dest, base, fs::copy_options::recursive);
        fs::copy_file(root + "/disk.img", source, fs::copy_options::overwrite_existing);

        // The uncut run: which operations there are.
        std::vector<std::wstring> operations;
        {
            KillingFs counting;
            nox_test::ScopedFs scoped(counting);
            std::string warning;
            ASSERT_EQ(ApplyRetention(store, o, 2, &warning), 0u) << warning;
            operations = counting.operations;
        }
        ASSERT_EQ(Listed(), (std::vector<DWORD>{2, 3}));
        if (f.encrypted) {
            EXPECT_FALSE(readsWithoutKey(2)) << "the merged session stays encrypted";
        }
        const std::vector<uint64_t> cuts = CutsOf(operations, f.shortCuts ? f.shortCuts : kEveryCutKind);
        // Sessions that neither compress nor encrypt hold VHD images whatever
        // their disk format: their merge moves no disk from a temporary name.
        const bool vhdImages = f.compression == 0 && !f.encrypted;
        ASSERT_GE(cuts.size(), vhdImages ? 3u : std::bitset<5>(f.shortCuts ? f.shortCuts : kEveryCutKind).count());
        for (uint64_t k : cuts) {
            SCOPED_TRACE(::testing::Message() << "killed after operation " << k << " of " << operations.size() << ": "
                                              << plat::ToUtf8(operations[k - 1]));
            fs::remove_all(dest);
            fs::copy(base, dest, fs::copy_options::recursive);
            fs::copy_file(source, root + "/disk.img", fs::copy_options::overwrite_existing);
            const pid_t child = nox_test::RunInChild([&] {
                KillingFs killing(k);
                nox_test::ScopedFs scoped(killing);
                std::string warning;
                return ApplyRetention(store, o, 2, &warning) == 0 ? 0 : 1;
            });
            ASSERT_EQ(nox_test::WaitChild(child), 128 + SIGKILL);
            // Every recovery point still listed reads back at once; the
            // session that survives the merge is always one of them.
            const std::vector<DWORD> listed = Listed();
            EXPECT_TRUE(std::find(listed.begin(), listed.end(), 2u) != listed.end());
            EXPECT_TRUE(std::find(listed.begin(), listed.end(), 3u) != listed.end());
            for (DWORD s : listed) Verify(s);
            // The road goes on.
            Backup(40 + static_cast<uint32_t>(k));
            for (DWORD s : Listed()) Verify(s);
            Backup(80 + static_cast<uint32_t>(k));
            std::string warning;
            RetentionReport kept;
            ASSERT_EQ(ApplyRetention(store, o, 2, &warning, &kept), 0u) << warning;
            EXPECT_EQ(Listed(), (std::vector<DWORD>{4, 5}));
            EXPECT_EQ(CompletedSessions(o.destination, o.source), (std::vector<DWORD>{4, 5}));
            for (DWORD s : Listed()) Verify(s);
            std::vector<plat::DirEntry> left;
            (void)plat::Fs().List(o.destination + L"/ToPurge", &left);  // a missing folder lists nothing
            EXPECT_TRUE(left.empty());
            if (HasFailure()) return;
        }
    }
}

// Two sources backed up in turn to one destination with a retention of two
// each: every retention merges within its own chain only, leaving the other
// source's sessions in between where they are; each source keeps exactly
// its two newest sessions and every one reads back equal.
TEST_F(RetentionCrashTest, TwoSourcesOnOneDestinationEachKeepTheirOwnNewest) {
    for (DWORD format : {0u, 1u}) {
        if (format == 1 && !nox_test::LongTests()) continue;  // the long form: VHD disks too
        SCOPED_TRACE(format ? "vhd" : "native");
        o.diskFormat = format;
        o.destination = plat::FromUtf8(root + (format ? "/shared-vhd" : "/shared"));
        ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
        JobOptions jobs[2] = {o, o};
        jobs[1].source = plat::FromUtf8(root + "/disk2.img");
        ASSERT_EQ(MakeSampleDisk(jobs[0].source, 1u << 20, 5), 0u);
        ASSERT_EQ(MakeSampleDisk(jobs[1].source, 1u << 20, 6), 0u);
        std::vector<DWORD> written[2];
        for (uint32_t round = 1; round <= 5; ++round) {
            for (int j = 0; j < 2; ++j) {
                SCOPED_TRACE(::testing::Message() << "round " << round << ", source " << j);
                o = jobs[j];
                if (round > 1) {
                    ASSERT_EQ(MutateSampleDisk(o.source, 10, 10 * round + j), 0u);
                }
                BackupReport r;
                std::string error;
                ASSERT_EQ(RunBackup(store, o, nullptr, &r, &error), 0u) << error;
                written[j].push_back(r.session);
                RetentionReport kept;
                ASSERT_EQ(ApplyRetention(store, o, 2, &error, &kept), 0u) << error;
                const std::vector<DWORD> newest(written[j].end() - std::min<size_t>(2, written[j].size()),
                                                written[j].end());
                EXPECT_EQ(Listed(), newest);
                EXPECT_EQ(CompletedSessions(o.destination, o.source), newest);
                Verify(newest.front());  // the merged one
            }
        }
        for (int j = 0; j < 2; ++j) {
            o = jobs[j];
            EXPECT_EQ(Listed(), (std::vector<DWORD>(written[j].end() - 2, written[j].end())));
            for (DWORD s : Listed()) Verify(s);
        }
        std::vector<plat::DirEntry> index;
        ASSERT_EQ(plat::Fs().List(o.destination + L"/Index", &index), 0u);
        EXPECT_EQ(index.size(), 4u);
        o = jobs[0];
    }
}

namespace {

// Holds a process at the first operation that matches, until told to go on.
class PausingFs final : public nox_test::ForwardingFs {
public:
    PausingFs(std::function<bool(const std::wstring&)> match, nox_test::SignalPipe& paused, nox_test::SignalPipe& go)
        : match_(std::move(match)), paused_(paused), go_(go) {}
    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        Hold(path);
        return ForwardingFs::Open(path, mode, file);
    }
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        const DWORD rc = ForwardingFs::Rename(from, to, replace);
        Hold(from + L" -> " + to);
        return rc;
    }

private:
    void Hold(const std::wstring& what) {
        if (!match_(what) || done_.exchange(true)) return;
        paused_.Send();
        go_.Receive();
    }
    std::function<bool(const std::wstring&)> match_;
    nox_test::SignalPipe& paused_;
    nox_test::SignalPipe& go_;
    std::atomic<bool> done_{false};
};

}  // namespace

// A backup and a retention purge of the same destination in two processes.
// A backup that starts while the purge runs stops it at its next step
// boundary and goes on once it has stopped; a purge that starts while a
// backup runs keeps off. Either way the cut purge is finished by the next
// retention and every session reads back equal. The jobs run without session
// locks here: with them the lock manager keeps the two apart before either
// starts; this is what holds on the roads without them.
TEST_F(RetentionCrashTest, ABackupAndARetentionPurgeOfOneDestinationInTwoProcesses) {
    o.keeper = nullptr;
    for (DWORD format : {0u, 1u}) {
        for (bool purgeFirst : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << (format ? "vhd" : "native") << (purgeFirst ? ", purge first" : ", backup first"));
            o.diskFormat = format;
            o.destination = plat::FromUtf8(root + "/two-" + std::to_string(format) + (purgeFirst ? "p" : "b"));
            ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
            ASSERT_EQ(MakeSampleDisk(o.source, 1u << 20, 5), 0u);
            Backup(0);
            Backup(31);
            Backup(32);
            ASSERT_EQ(MutateSampleDisk(o.source, 10, 33), 0u);
            nox_test::SignalPipe paused, go;
            // The purge holds after moving the first index file to ToPurge;
            // the backup holds as it creates its disk image.
            const auto purgeStep = [](const std::wstring& w) {
                return w.find(L"Index") != std::wstring::npos && w.find(L"ToPurge") != std::wstring::npos;
            };
            const auto backupStep = [](const std::wstring& w) {
                return w.find(L"S0000000004") != std::wstring::npos && w.find(L"disk0000000001") != std::wstring::npos;
            };
            const pid_t first = nox_test::RunInChild([&] {
                PausingFs fs(purgeFirst ? std::function<bool(const std::wstring&)>(purgeStep) : backupStep, paused, go);
                nox_test::ScopedFs scoped(fs);
                std::string error;
                if (purgeFirst) return ApplyRetention(store, o, 2, &error) == 3 ? 0 : 1;
                BackupReport r;
                return RunBackup(store, o, nullptr, &r, &error) == 0 ? 0 : 1;
            });
            ASSERT_TRUE(paused.Receive());
            const pid_t second = nox_test::RunInChild([&] {
                std::string error;
                if (purgeFirst) {
                    BackupReport r;
                    return RunBackup(store, o, nullptr, &r, &error) == 0 ? 0 : 1;
                }
                return ApplyRetention(store, o, 2, &error) == ERROR_BUSY ? 0 : 1;
            });
            if (purgeFirst) {
                ::sleep(2);  // the backup has asked the purge to stop meanwhile
            } else {
                EXPECT_EQ(nox_test::WaitChild(second), 0);  // kept off while the backup runs
            }
            ASSERT_TRUE(go.Send());
            EXPECT_EQ(nox_test::WaitChild(first), 0);
            if (purgeFirst) {
                EXPECT_EQ(nox_test::WaitChild(second), 0);  // went on once the purge stopped
            }
            // Nothing is lost: the sessions listed read back, then the next
            // retention finishes what was cut.
            const std::vector<DWORD> listed = Listed();
            EXPECT_TRUE(std::find(listed.begin(), listed.end(), 4u) != listed.end());
            for (DWORD s : listed) Verify(s);
            std::string warning;
            ASSERT_EQ(ApplyRetention(store, o, 2, &warning), 0u) << warning;
            EXPECT_EQ(Listed(), (std::vector<DWORD>{3, 4}));
            for (DWORD s : Listed()) Verify(s);
        }
    }
}

namespace {

// A destination with almost no free space left.
class FullDiskFs final : public nox_test::ForwardingFs {
public:
    DWORD GetDiskSpace(const std::wstring& path, uint64_t* freeBytes, uint64_t* totalBytes) override {
        const DWORD rc = ForwardingFs::GetDiskSpace(path, freeBytes, totalBytes);
        if (rc == 0 && freeBytes) *freeBytes = 4096;
        return rc;
    }
};

}  // namespace

// A retention whose merge needs more room than the destination has free is
// refused before any data moves: every session stays a recovery point and
// reads back; with room the same retention runs.
TEST_F(RetentionCrashTest, AMergeWithTooLittleFreeSpaceIsRefusedBeforeAnythingMoves) {
    for (DWORD format : {1u, 0u}) {
        SCOPED_TRACE(format ? "vhd" : "native");
        o.diskFormat = format;
        o.destination = plat::FromUtf8(root + "/room-" + std::to_string(format));
        ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
        ASSERT_EQ(MakeSampleDisk(o.source, 1u << 20, 5), 0u);
        Backup(0);
        Backup(61);
        Backup(62);
        std::string warning;
        {
            FullDiskFs full;
            nox_test::ScopedFs scoped(full);
            EXPECT_EQ(ApplyRetention(store, o, 2, &warning), static_cast<DWORD>(ERROR_DISK_FULL));
        }
        EXPECT_NE(warning.find("more bytes than the destination has free"), std::string::npos) << warning;
        EXPECT_EQ(Listed(), (std::vector<DWORD>{1, 2, 3}));
        std::vector<plat::DirEntry> left;
        (void)plat::Fs().List(o.destination + L"/ToPurge", &left);  // a missing folder lists nothing
        EXPECT_TRUE(left.empty());
        for (DWORD s : Listed()) Verify(s);
        ASSERT_EQ(ApplyRetention(store, o, 2, &warning), 0u) << warning;
        EXPECT_EQ(Listed(), (std::vector<DWORD>{2, 3}));
        for (DWORD s : Listed()) Verify(s);
    }
}

// Killed right after it took session 1 out of the index, the retention
// leaves two recovery points: the next one has nothing over the count, yet
// finishes the cut purge (session 2 becomes the full one), and the job state
// follows.
TEST_F(RetentionCrashTest, TheNextRetentionFinishesACutPurgeWithNothingOverTheCount) {
    o.destination = plat::FromUtf8(root + "/next");
    ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
    ASSERT_EQ(MakeSampleDisk(o.source, 1u << 20, 5), 0u);
    Backup(0);
    Backup(71);
    Backup(72);
    const pid_t child = nox_test::RunInChild([&] {
        KillingFs killing([](const std::wstring& w) { return Has(w, L"\\Index\\") && Has(w, L"idx_step1"); });
        nox_test::ScopedFs scoped(killing);
        std::string warning;
        return ApplyRetention(store, o, 2, &warning) == 0 ? 0 : 1;
    });
    ASSERT_EQ(nox_test::WaitChild(child), 128 + SIGKILL);
    ASSERT_EQ(Listed(), (std::vector<DWORD>{2, 3}));
    EXPECT_EQ(CompletedSessions(o.destination, o.source), (std::vector<DWORD>{1, 2, 3}));  // 1 is still needed
    for (DWORD s : Listed()) Verify(s);
    std::string warning;
    ASSERT_EQ(ApplyRetention(store, o, 2, &warning), 0u) << warning;
    EXPECT_EQ(Listed(), (std::vector<DWORD>{2, 3}));
    EXPECT_EQ(CompletedSessions(o.destination, o.source), (std::vector<DWORD>{2, 3}));
    DWORD full = 0;
    ASSERT_EQ(ChainFullSession(o.destination, o.source, 3, &full), 0u);
    EXPECT_EQ(full, 2u);
    std::vector<plat::DirEntry> left;
    (void)plat::Fs().List(o.destination + L"/ToPurge", &left);  // a missing folder lists nothing
    EXPECT_TRUE(left.empty());
    for (DWORD s : Listed()) Verify(s);
}
