// Sessions, files, directories and finds through the exported functions on
// the file-share plug-in, against a local folder and a share of the share
// table; ending a session and the library while threads run file calls; two
// threads reading one file at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "CloudGateApiTest.h"
#include "Coding.h"
#include "ExportFileCalls.h"
#include "Files.h"
#include "ShareConnections.h"

class SessionExportsTest : public CloudGateApiTest {
protected:
    void SetUp() override {
        CloudGateApiTest::SetUp();
        Open();
        m_root = nox_test::MakeTempFolder("shareroot");
    }
    // An account "acc" on the root, a session on it with directories
    // uploaded as they close (as the archive store has it) and a folder "top".
    void BeginOnTop(GUID* s) {
        CloudProviderInfo info = ShareAccount(plat::FromUtf8(m_root));
        ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"req", L"acc"));
        ASSERT_EQ(0, BeginCloudSession(0, L"acc", s));
        const CloudSessionParams synchronous{0, 1, 1};
        ASSERT_EQ(0, CloudSetVTQParams(0, s, &synchronous));
        ASSERT_EQ(0, CloudCreateDirectory(0, s, L"\\\\top"));
    }
    // The whole road on one account folder (a local folder or a share).
    void RunRoad(const std::wstring& folder, const std::string& hostRoot) {
        CloudProviderInfo info = ShareAccount(folder);
        ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 1, L"req", L"share-account"));
        GUID s1{}, s2{};
        ASSERT_EQ(0, BeginCloudSession(0, L"share-account", &s1));
        const std::string marker = nox_test::ReadHostFile(hostRoot + "/ZQ_VTQFS_C6DCCF63-EC57-45b2-87E7-D9B14B971CA3");
        ASSERT_EQ(88u, marker.size());
        EXPECT_EQ(1u, plat::LoadLe<uint32_t>(reinterpret_cast<const uint8_t*>(marker.data())));
        ASSERT_EQ(0, BeginCloudSession(0, L"SHARE-ACCOUNT", &s2));  // another token spelling, one store entry
        EXPECT_NE(0, std::memcmp(&s1, &s2, sizeof s1));
        EXPECT_EQ(marker, nox_test::ReadHostFile(hostRoot + "/ZQ_VTQFS_C6DCCF63-EC57-45b2-87E7-D9B14B971CA3"));
        // As the archive store does: directories are uploaded as they close.
        std::string a, b;
        MakeTopTree(s1, s2, &a, &b);
        EXPECT_EQ(1u, ExpectTopTree(s1, s2, a, b).Directories);
        std::string back;
        CloudFileParams infoParams = NewFile(0);
        EXPECT_EQ(0, CloudFileInfo(0, &s1, L"\\\\top\\a.bin", &infoParams));
        EXPECT_EQ(a.size(), infoParams.FileSize);
        // Current directory and relative paths.
        wchar_t* current = nullptr;
        EXPECT_EQ(21, CloudGetCurrentDirectory(0, &s1, &current));
        EXPECT_EQ(21, CloudDeleteFile(0, &s1, L"a.bin"));
        EXPECT_EQ(0, CloudSetCurrentDirectory(0, &s1, L"\\\\top\\ sub "));
        ASSERT_EQ(0, CloudGetCurrentDirectory(0, &s1, &current));
        EXPECT_EQ(L"\\\\top\\sub", std::wstring(current));
        VTQReleaseStringMemory(current);
        EXPECT_EQ(0, ReadWhole(s1, L"b.bin", &back));
        EXPECT_EQ(b, back);
        // Path faults and unknown handles.
        CloudFileParams p = NewFile(4096);
        int32_t file = 0;
        EXPECT_EQ(26, CloudCreateFile(0, &s1, L"\\\\top\\\\x", &p, &file));
        EXPECT_EQ(26, CloudCreateFile(0, &s1, L"\\\\top\\x:y", &p, &file));
        EXPECT_EQ(3, CloudCloseFile(0, &s1, 0x7000000));
        p.Option = kCloudFileEncrypt;
        EXPECT_EQ(27, CloudCreateFile(0, &s1, L"\\\\top\\enc", &p, &file));
        // Deletes: a file, then the tree.
        EXPECT_EQ(0, CloudDeleteFile(0, &s1, L"\\\\top\\a.bin"));
        p = NewFile(0);
        EXPECT_EQ(202, CloudOpenFile(0, &s1, L"\\\\top\\a.bin", &p, &file));
        EXPECT_EQ(23, CloudRemoveDirectory(0, &s1, L"\\\\top\\sub", 0));
        EXPECT_EQ(0, CloudRemoveDirectory(0, &s1, L"\\\\top\\sub", 1));
        EXPECT_EQ((std::vector<std::wstring>{}), List(s1, L"\\\\top\\*"));
        // The account is in use while a session is open.
        EXPECT_EQ(31, RemoveCloudProvider(0, L"share-account"));
        EXPECT_EQ(0, EndCloudSession(0, &s1));
        EXPECT_EQ(13, EndCloudSession(0, &s1));
        EXPECT_EQ(13, CloudFlushFile(0, &s1, 1));
        EXPECT_EQ(0, EndCloudSession(0, &s2));
        // Top folders reach the store when their directories leave the cache;
        // the root listing of a new session shows them.
        GUID s3{};
        ASSERT_EQ(0, BeginCloudSession(0, L"share-account", &s3));
        EXPECT_EQ((std::vector<std::wstring>{L"top\\"}), List(s3, L"\\\\*"));
        EXPECT_EQ((std::vector<std::wstring>{}), List(s3, L"\\\\x*"));
        EXPECT_EQ(0, EndCloudSession(0, &s3));
    }

    std::string m_root;
};

TEST_F(SessionExportsTest, TheWholeRoadOnALocalFolder) {
    RunRoad(plat::FromUtf8(m_root), m_root);
    // Another process reads the same marker and files.
    pid_t child = nox_test::RunInChild([this] {
        int32_t handle = 0;
        if (InitVTQ(&handle, plat::FromUtf8(m_home).c_str()) != 0) return 1;
        GUID s{};
        if (BeginCloudSession(0, L"share-account", &s) != 0) return 2;
        CloudDirStatistics stats;
        if (CloudDirectoryStatistics(0, &s, L"\\\\top", 1, &stats) != 0 || stats.Directories != 0) return 3;
        if (EndCloudSession(0, &s) != 0) return 4;
        return DeInitVTQ(0) == 0 ? 0 : 5;
    });
    EXPECT_EQ(0, nox_test::WaitChild(child));
    EXPECT_EQ(0, RemoveCloudProvider(0, L"share-account"));
}

TEST_F(SessionExportsTest, TheWholeRoadOnAShareOfTheShareTable) {
    const std::wstring server = L"nas29", share = L"cloud";
    plat::PathMap::SetShare(server, share, m_root);
    RunRoad(L"\\\\" + server + L"\\" + share + L"\\", m_root);
    EXPECT_EQ(0, RemoveCloudProvider(0, L"share-account"));
}

TEST_F(SessionExportsTest, AMarkerThatIsDamagedIsRefusedAndNeverRewritten) {
    CloudProviderInfo info = ShareAccount(plat::FromUtf8(m_root));
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"req", L"acc"));
    const std::string path = m_root + "/ZQ_VTQFS_C6DCCF63-EC57-45b2-87E7-D9B14B971CA3";
    GUID s{};
    ASSERT_EQ(0, BeginCloudSession(0, L"acc", &s));
    ASSERT_EQ(0, EndCloudSession(0, &s));
    const std::string good = nox_test::ReadHostFile(path);
    for (const std::string& bad : {good.substr(0, 84), std::string(88, '\0'), [&] {
                                       std::string b = good;
                                       b[84] ^= 1;
                                       return b;
                                   }()}) {
        nox_test::WriteHostFile(path, bad);
        EXPECT_EQ(34, BeginCloudSession(0, L"acc", &s));
        EXPECT_EQ(bad, nox_test::ReadHostFile(path));
    }
    EXPECT_EQ(12, BeginCloudSession(0, L"nobody", &s));
    // A failed begin gave its account count back: the account can be removed.
    EXPECT_EQ(0, RemoveCloudProvider(0, L"acc"));
}

TEST_F(SessionExportsTest, EndingWhileSixteenThreadsRunFileCalls) {
    CloudProviderInfo info = ShareAccount(plat::FromUtf8(m_root));
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"req", L"acc"));
    for (int round = 0; round < 2; ++round) {
        GUID s{};
        ASSERT_EQ(0, BeginCloudSession(0, L"acc", &s));
        const int32_t created = CloudCreateDirectory(0, &s, L"\\\\busy");
        ASSERT_TRUE(created == 0 || created == 100) << created;
        std::atomic<int> done{0};
        std::atomic<bool> stop{false};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                const std::string bytes = Bytes(20000, t);
                for (int i = 0; !stop; ++i) {
                    const std::wstring path = L"\\\\busy\\f" + std::to_wstring(t) + L"_" + std::to_wstring(i % 4);
                    int32_t rc = WriteWhole(s, path, bytes);
                    if (rc == 13 || rc == 501 || rc == 502 || rc == -777) break;
                    if (rc != 0 && rc != 14) ++unexpected;
                    ++done;
                }
            });
        }
        while (done < 40) std::this_thread::yield();
        if (round == 0) {
            EXPECT_EQ(0, EndCloudSession(0, &s));
        } else {
            Close();  // the last DeInitVTQ ends the session itself
        }
        stop = true;
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(0, unexpected.load());
    }
    Open();
    EXPECT_EQ(0, RemoveCloudProvider(0, L"acc"));
}

namespace {
// The host file of a file's metadata object below the account's root.
std::string MetaFileOf(const std::string& root, const std::string& fileName) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename() == fileName + ".meta") return entry.path().string();
    return std::string();
}
}  // namespace

TEST_F(SessionExportsTest, AMissingObjectIsForgottenOnlyWhenTheCloudConfirmsItIsGone) {
    GUID s{};
    BeginOnTop(&s);
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, WriteWhole(s, L"\\\\top\\gone.bin", Bytes(5000, 1)));
    ASSERT_EQ(0, WriteWhole(s, L"\\\\top\\again.bin", Bytes(5000, 2)));
    ASSERT_EQ(0, WriteWhole(s, L"\\\\top\\damaged.bin", Bytes(5000, 3)));

    // Open: the metadata object vanished from the store: 202, and again 202.
    const std::string gone = MetaFileOf(m_root, "gone.bin");
    ASSERT_FALSE(gone.empty());
    ASSERT_EQ(0, std::remove(gone.c_str()));
    CloudFileParams p = NewFile(0);
    int32_t file = 0;
    EXPECT_EQ(202, CloudOpenFile(0, &s, L"\\\\top\\gone.bin", &p, &file));
    EXPECT_EQ(202, CloudOpenFile(0, &s, L"\\\\top\\gone.bin", &p, &file));
    EXPECT_EQ((std::vector<std::wstring>{L"again.bin", L"damaged.bin"}), List(s, L"\\\\top\\*"));

    // Create over a file whose metadata vanished: the entry goes, the file is made anew.
    ASSERT_EQ(0, std::remove(MetaFileOf(m_root, "again.bin").c_str()));
    EXPECT_EQ(0, WriteWhole(s, L"\\\\top\\again.bin", Bytes(70, 4)));
    std::string back;
    EXPECT_EQ(0, ReadWhole(s, L"\\\\top\\again.bin", &back));
    EXPECT_EQ(Bytes(70, 4), back);

    // A metadata object that is there but damaged is never taken for a gone one.
    const std::string damaged = MetaFileOf(m_root, "damaged.bin");
    nox_test::WriteHostFile(damaged, "not a metadata image");
    p = NewFile(0);
    const int32_t rc = CloudOpenFile(0, &s, L"\\\\top\\damaged.bin", &p, &file);
    EXPECT_NE(0, rc);
    EXPECT_NE(202, rc);
    EXPECT_EQ((std::vector<std::wstring>{L"again.bin", L"damaged.bin"}), List(s, L"\\\\top\\*"));
    EXPECT_EQ("not a metadata image", nox_test::ReadHostFile(damaged));
    EXPECT_EQ(0, EndCloudSession(0, &s));
}

namespace {
// Runs body on a thread of its own and waits at most the bound: a body that
// hangs ends the test program with a message instead of the whole run.
void WithinBound(std::chrono::seconds bound, const char* what, std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    std::future<void> finished = task.get_future();
    std::thread runner(std::move(task));
    if (finished.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within %llds: a lock is left held\n", what,
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
    finished.get();
}
}  // namespace

// The versions of an archived file share its data file: a restore of two of
// them opens the one file from two threads at once, each reading its own
// range, and they close in either order.
TEST_F(SessionExportsTest, TwoThreadsOpenAndReadOneFileAtOnce) {
    GUID s{};
    BeginOnTop(&s);
    if (HasFatalFailure()) return;
    const size_t half = 3 * 64 * 1024 + 100;
    const std::string bytes = Bytes(2 * half, 5);
    ASSERT_EQ(0, WriteWhole(s, L"\\\\top\\data.bin", bytes));

    const int rounds = nox_test::LongTests() ? 400 : 60;
    // Each of the two threads opens, reads its range (the first thread the
    // whole file, the second its second half, as a later version) and closes.
    struct Reader {
        int32_t rc = 0;
        std::string back;
    };
    const auto readRange = [&](bool second, Reader* out) {
        CloudFileParams p = NewFile(0);
        p.fileAccessMode = 1;
        int32_t file = 0;
        out->rc = CloudOpenFile(0, &s, L"\\\\top\\data.bin", &p, &file);
        if (out->rc != 0) return;
        if (p.FileSize != bytes.size()) {
            out->rc = -1;
        } else {
            const uint64_t from = second ? half : 0;
            if (from != 0) {
                CloudFileParams seek = NewFile(0);
                seek.distanceToMove = static_cast<int64_t>(from);
                seek.MoveMethod = 0;
                out->rc = CloudSetFilePointer(0, &s, file, &seek);
            }
            out->back.assign(bytes.size() - from, '\0');
            uint64_t done = 0;
            if (out->rc == 0) out->rc = CloudReadFile(0, &s, file, out->back.data(), out->back.size(), &done);
            if (out->rc == 0 && done != out->back.size()) out->rc = -2;
        }
        const int32_t closed = CloudCloseFile(0, &s, file);
        if (out->rc == 0) out->rc = closed;
    };
    const auto check = [&](int round, const Reader& first, const Reader& second) {
        ASSERT_EQ(0, first.rc) << "round " << round;
        ASSERT_EQ(0, second.rc) << "round " << round;
        ASSERT_EQ(bytes, first.back) << "round " << round;
        ASSERT_EQ(bytes.substr(half), second.back) << "round " << round;
    };
    const std::chrono::seconds bound(nox_test::LongTests() ? 600 : 120);
    // The two open at the same moment, round after round.
    WithinBound(bound, "two opens of one file at once", [&] {
        for (int round = 0; round < rounds; ++round) {
            std::atomic<int> ready{0};
            Reader first, second;
            const auto run = [&](bool isSecond, Reader* out) {
                ++ready;
                while (ready < 2) std::this_thread::yield();
                readRange(isSecond, out);
            };
            std::thread a(run, false, &first);
            std::thread b(run, true, &second);
            a.join();
            b.join();
            check(round, first, second);
            if (HasFatalFailure()) return;
        }
    });
    // Each runs on by itself: one opens while the other reads or closes.
    WithinBound(bound, "overlapping opens and closes of one file", [&] {
        std::vector<Reader> firsts(static_cast<size_t>(rounds)), seconds(static_cast<size_t>(rounds));
        const auto run = [&](bool isSecond) {
            for (Reader& out : isSecond ? seconds : firsts) readRange(isSecond, &out);
        };
        std::thread a(run, false);
        std::thread b(run, true);
        a.join();
        b.join();
        for (int round = 0; round < rounds && !HasFatalFailure(); ++round)
            check(round, firsts[static_cast<size_t>(round)], seconds[static_cast<size_t>(round)]);
    });
    // Nothing is left open: the file reads again and the session ends.
    std::string back;
    EXPECT_EQ(0, ReadWhole(s, L"\\\\top\\data.bin", &back));
    EXPECT_EQ(bytes, back);
    EXPECT_EQ(0, EndCloudSession(0, &s));
    EXPECT_EQ(0, RemoveCloudProvider(0, L"acc"));
}
