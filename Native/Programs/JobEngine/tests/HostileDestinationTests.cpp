// A destination that other people and programs can write: links, FIFOs and
// damaged tables planted in it, then backup, verify, reclaim and retention
// (the purge transaction merging the oldest sessions into a kept one) run
// against the real storage library. Every call must come back (each test is bounded
// by an alarm), refuse with a clear error or ignore what was planted, leave
// a victim file outside the destination as it was, and every session that
// was not touched must still verify.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "BackupJob.h"
#include "Errors.h"
#include "Files.h"
#include "ReclaimJob.h"
#include "Retention.h"
#include "Text.h"
#include "testing/TestSupport.h"

using namespace jobengine;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kTestSeconds = 240;  // the whole test program, not one case: a hang ends it

std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHost(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class HostileDestinationTest : public ::testing::TestWithParam<DWORD> {
protected:
    void SetUp() override {
        ::alarm(kTestSeconds);
        std::string what;
        const std::wstring lib = plat::FromUtf8(nox_test::ProgramFolder() + "/libBlockStore.so");
        ASSERT_EQ(store.Load(lib, &what), 0u) << what;
        root = nox_test::MakeTempFolder("hostile");
        dest = root + "/dest";
        o.source = plat::FromUtf8(root + "/disk.img");
        o.destination = plat::FromUtf8(dest);
        o.diskFormat = GetParam();
        o.pieceSize = 1u << 20;
        ASSERT_EQ(MakeSampleDisk(o.source, 3u << 20, 7), 0u);
        ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
        victim = root + "/outside/victim";
        fs::create_directories(root + "/outside");
        victimBytes = std::string(4096, 'v') + "do not touch";
        WriteHost(victim, victimBytes);
        BackupReport full;
        std::string error;
        ASSERT_EQ(RunBackup(store, o, nullptr, &full, &error), 0u) << error;
        ASSERT_EQ(full.session, 1u);
        sourceOfFull = ReadHost(root + "/disk.img");
        ASSERT_EQ(MutateSampleDisk(o.source, 20, 3), 0u);
        pristine = root + "/pristine";
        fs::copy(dest, pristine, fs::copy_options::recursive);
    }
    void TearDown() override { ::alarm(0); }

    // Puts the destination back as the full backup left it.
    void Restore() {
        fs::remove_all(dest);
        fs::copy(pristine, dest, fs::copy_options::recursive);
    }
    std::string SessionFolder(DWORD n) const {
        char name[16];
        std::snprintf(name, sizeof(name), "S%010u", n);
        return dest + "/VStore/" + name;
    }
    // Whether a session reads back: with no bad chunk and, when the source is
    // compared, the source's digest.
    bool Reads(DWORD session) {
        VerifyReport v;
        std::string error;
        if (VerifySession(store, o, session, nullptr, &v, &error) != 0) return false;
        return v.badChunks == 0 && (!v.comparedWithSource || v.sessionSha256 == v.sourceSha256);
    }
    // Backup, verify of session 1, a reclaim scan and, after a backup,
    // retention down to one recovery point (the full session merged into the
    // new one), each allowed to fail but only with words. Retention loses no
    // session: what read back before it still reads back after it (the new
    // session, and session 1 unless it was merged away; *merged tells), in
    // either disk format. true when the backup succeeded.
    bool RunEverything(const std::string& what, DWORD* newSession = nullptr, bool* merged = nullptr) {
        SCOPED_TRACE(what);
        BackupReport r;
        std::string error;
        const DWORD backup = RunBackup(store, o, nullptr, &r, &error);
        if (backup != 0) {
            EXPECT_FALSE(error.empty());
        } else if (newSession) {
            *newSession = r.session;
        }
        VerifyReport v;
        error.clear();
        const DWORD verify = VerifySession(store, o, 1, nullptr, &v, &error);
        if (verify != 0) {
            EXPECT_FALSE(error.empty());
        }
        std::vector<ReclaimReport> reports;
        error.clear();
        const DWORD reclaim = RunReclaim(store.CreateReclaimObject, o.destination, plat::FromUtf8(root + "/work"),
                                         nullptr, &reports, &error);
        if (reclaim != 0) {
            EXPECT_FALSE(error.empty());
        }
        if (merged) *merged = false;
        if (backup == 0) {
            const bool newRead = Reads(r.session), fullRead = verify == 0 && Reads(1);
            RetentionReport kept;
            error.clear();
            const DWORD retention = ApplyRetention(store, o, 1, &error, &kept);
            if (retention != 0) {
                EXPECT_FALSE(error.empty());
            }
            if (newRead) {
                EXPECT_TRUE(Reads(r.session)) << "retention lost the new session";
            }
            if (fullRead && (retention != 0 || kept.first == 0)) {
                EXPECT_TRUE(Reads(1)) << "a retention that merged nothing lost session 1";
            }
            if (merged) *merged = retention == 0 && kept.first != 0;
        }
        EXPECT_EQ(ReadHost(victim), victimBytes) << "the file outside the destination changed";
        return backup == 0;
    }
    // The full session, from a clean copy of the destination, still reads back
    // (compared with the source as it was when it was written).
    void FullSessionStillVerifies() {
        Restore();
        const std::string now = ReadHost(root + "/disk.img");
        WriteHost(root + "/disk.img", sourceOfFull);
        VerifyReport v;
        std::string error;
        EXPECT_EQ(VerifySession(store, o, 1, nullptr, &v, &error), 0u) << error;
        EXPECT_EQ(v.badChunks, 0u);
        WriteHost(root + "/disk.img", now);
    }
    // The new session holds the source as it is now; unless mustRead, it may
    // instead fail to read (its parent holds what was planted), but only with words.
    void NewSessionReadsBack(DWORD session, bool mustRead) {
        VerifyReport v;
        std::string error;
        const DWORD rc = VerifySession(store, o, session, nullptr, &v, &error);
        if (mustRead) {
            EXPECT_EQ(rc, 0u) << error;
        }
        if (rc != 0) {
            EXPECT_FALSE(error.empty());
            return;
        }
        EXPECT_EQ(v.badChunks, 0u);
        EXPECT_TRUE(v.comparedWithSource);
        EXPECT_EQ(v.sessionSha256, v.sourceSha256) << "the new session reads back other data than the source's";
    }

    CBlockStoreBinding store;
    JobOptions o;
    std::string root, dest, pristine, victim, victimBytes, sourceOfFull;
};

// Nothing planted: the backup, the verify, the reclaim scan and the retention
// all succeed, and the retention merges the full session into the new one.
TEST_P(HostileDestinationTest, UntouchedDestinationRunsEverythingAndMerges) {
    Restore();
    DWORD session = 0;
    bool merged = false;
    ASSERT_TRUE(RunEverything("nothing planted", &session, &merged));
    EXPECT_TRUE(merged) << "retention to one point merged nothing";
    NewSessionReadsBack(session, true);
}

// Every stored file of the full session and its index file, replaced in turn
// by a link to the victim and by a FIFO.
TEST_P(HostileDestinationTest, LinksAndFifosInPlaceOfStoredFiles) {
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(SessionFolder(1)))
        if (e.is_regular_file()) stored.push_back(e.path().string());
    stored.push_back(dest + "/Index/S0000000001.idx");
    ASSERT_GE(stored.size(), 3u);
    for (const std::string& path : stored) {
        for (const char* kind : {"link", "fifo"}) {
            Restore();
            ASSERT_EQ(0, ::unlink(path.c_str())) << path;
            if (std::string(kind) == "link")
                ASSERT_EQ(0, ::symlink(victim.c_str(), path.c_str()));
            else
                ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
            DWORD session = 0;
            bool merged = false;
            if (RunEverything(std::string(kind) + " at " + path, &session, &merged))
                NewSessionReadsBack(session, false);
            // What was planted stays as it was, or (the working index, a copy of
            // the table stored in the image) is replaced by a file of its own, or
            // went with session 1's folder when retention merged it away.
            struct stat st;
            if (merged && ::lstat(path.c_str(), &st) != 0) continue;
            ASSERT_EQ(0, ::lstat(path.c_str(), &st));
            const bool workingIndex = path.find("/Index/") == std::string::npos && path.size() > 4 &&
                                      path.compare(path.size() - 4, 4, ".idx") == 0;
            EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || (workingIndex && S_ISREG(st.st_mode)))
                << "the planted file was taken for a stored one: " << path;
        }
    }
    FullSessionStillVerifies();
}

// The next session's folder made before its session: holding links named like
// the files the session writes, or being a link itself.
TEST_P(HostileDestinationTest, NextSessionFolderPlantedInAdvance) {
    const std::string next = SessionFolder(2);
    const std::string outside = root + "/outside/folder";
    struct Plant {
        const char* what;
        std::function<void()> make;
    };
    const Plant plants[] = {
        {"links named like the new files",
         [&] {
             fs::create_directories(next);
             for (const char* name : {"SessionMap.dsc", "disk0000000001.Nox", "disk0000000001.VHD",
                                      "disk0000000001.nox.mta", "disk0000000001.Nox.idx"})
                 ASSERT_EQ(0, ::symlink(victim.c_str(), (next + "/" + name).c_str()));
         }},
        {"a FIFO named like the session map",
         [&] {
             fs::create_directories(next);
             ASSERT_EQ(0, ::mkfifo((next + "/SessionMap.dsc").c_str(), 0600));
         }},
        {"the folder a link to a folder outside",
         [&] {
             fs::create_directories(outside);
             ASSERT_EQ(0, ::symlink(outside.c_str(), next.c_str()));
         }},
        {"the base folder a link to a folder outside",
         [&] {
             fs::create_directories(outside);
             fs::rename(dest + "/VStore", root + "/moved-vstore");
             ASSERT_EQ(0, ::symlink(outside.c_str(), (dest + "/VStore").c_str()));
         }},
    };
    for (const Plant& p : plants) {
        Restore();
        fs::remove_all(outside);
        p.make();
        DWORD session = 0;
        const bool ok = RunEverything(p.what, &session);
        EXPECT_FALSE(ok) << p.what << ": the session was written through what was planted";
        if (fs::exists(outside)) {
            EXPECT_TRUE(fs::is_empty(outside)) << p.what << ": files were written outside the destination";
        }
    }
    FullSessionStillVerifies();
}

// Index files that name the wrong folder, and a planted one at the top of the
// number range.
TEST_P(HostileDestinationTest, PlantedAndForeignIndexFiles) {
    // A second session, so that there is another session's folder to name.
    Restore();
    BackupReport second;
    std::string error;
    ASSERT_EQ(RunBackup(store, o, nullptr, &second, &error), 0u) << error;
    ASSERT_EQ(second.session, 2u);
    fs::remove_all(pristine);
    fs::copy(dest, pristine, fs::copy_options::recursive);
    // Index\<file> naming folder (UTF-16LE, as the store writes it).
    const auto writeIndex = [&](const std::string& file, const std::u16string& folder) {
        WriteHost(dest + "/Index/" + file,
                  std::string(reinterpret_cast<const char*>(folder.data()), folder.size() * 2));
    };

    // Index\S0000000001.idx naming session 2's folder: session 1 is refused,
    // never read back as session 2's data.
    {
        writeIndex("S0000000001.idx", u"VStore\\S0000000002");
        VerifyReport v;
        error.clear();
        EXPECT_NE(VerifySession(store, o, 1, nullptr, &v, &error), 0u) << "session 1 read through session 2's folder";
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(ReadHost(victim), victimBytes);
    }
    // The same with session 2's folder copied under session 1's name: the
    // name fits, the folder's link files say whose it is.
    {
        Restore();
        fs::create_directories(dest + "/Other");
        fs::copy(SessionFolder(2), dest + "/Other/S0000000001", fs::copy_options::recursive);
        writeIndex("S0000000001.idx", u"Other\\S0000000001");
        VerifyReport v;
        error.clear();
        EXPECT_NE(VerifySession(store, o, 1, nullptr, &v, &error), 0u) << "session 1 read from a copy of session 2";
        EXPECT_FALSE(error.empty());
        // Refused by the library, not only noticed by the job's own digests.
        EXPECT_EQ(error.find("does not match"), std::string::npos) << error;
        // Nor does retention merge through it.
        RetentionReport kept;
        error.clear();
        if (ApplyRetention(store, o, 1, &error, &kept) != 0) {
            EXPECT_FALSE(error.empty());
        }
        EXPECT_EQ(VerifySession(store, o, 2, nullptr, &v, &error), 0u) << error;
        EXPECT_EQ(ReadHost(victim), victimBytes);
    }
    // Index\S4294967294.idx: no number is left, and the job says so.
    {
        Restore();
        writeIndex("S4294967294.idx", u"VStore\\S4294967294");
        BackupReport r;
        error.clear();
        EXPECT_NE(RunBackup(store, o, nullptr, &r, &error), 0u);
        EXPECT_NE(error.find("no session number is left"), std::string::npos) << error;
    }
    Restore();
    VerifyReport v;
    error.clear();
    EXPECT_EQ(VerifySession(store, o, 2, nullptr, &v, &error), 0u) << error;
    FullSessionStillVerifies();
}

// The working index of the full session damaged: replaced by another
// session's, or with an entry far past the end of the image. A new
// incremental either refuses or is built on the stored table; what it
// stores reads back as the source.
TEST_P(HostileDestinationTest, DamagedWorkingIndexOfTheParent) {
    if (GetParam() != 0) GTEST_SKIP() << "the working index belongs to the native image";
    const std::string index = SessionFolder(1) + "/disk0000000001.Nox.idx";
    if (!fs::exists(index)) GTEST_SKIP() << "the full session keeps no working index beside its image";
    const std::string good = ReadHost(index);
    ASSERT_GE(good.size(), 24u);
    struct Damage {
        const char* what;
        std::function<std::string()> bytes;
    };
    const Damage damages[] = {
        {"all entries unwritten", [&] { return std::string(good.size(), '\xff'); }},
        {"first entry far past the end",
         [&] {
             std::string b = good;
             const uint32_t index0 = 0;
             const uint64_t far = 1ull << 40;
             std::memcpy(&b[0], &index0, 4);
             std::memcpy(&b[4], &far, 8);
             return b;
         }},
        {"entries shifted by one block", [&] { return good.substr(12) + good.substr(0, 12); }},
    };
    for (const Damage& d : damages) {
        Restore();
        WriteHost(index, d.bytes());
        DWORD session = 0;
        if (RunEverything(d.what, &session)) NewSessionReadsBack(session, true);
    }
    FullSessionStillVerifies();
}

INSTANTIATE_TEST_SUITE_P(Formats, HostileDestinationTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<DWORD>& format) {
                             return format.param == 0 ? std::string("Native") : std::string("Vhd");
                         });

}  // namespace
