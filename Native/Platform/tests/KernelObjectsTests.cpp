#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "DataRoot.h"
#include "Errors.h"
#include "KernelObjects.h"
#include "TestSupport.h"

using namespace plat;
using nox_test::RunInChild;
using nox_test::WaitChild;

namespace {

using Pipe = nox_test::SignalPipe;

std::wstring UniqueName(const wchar_t* base) {
    static int n = 0;
    return std::wstring(L"Global\\") + base + L"-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++n);
}

// Under the thread checker, the cases that misuse a mutex on purpose (an
// owner thread that ends holding it) are left out: it reports the misuse
// itself, which is what they test.
#if defined(__SANITIZE_THREAD__)
#define SKIP_DELIBERATE_MISUSE() GTEST_SKIP() << "deliberate mutex misuse: not run under the thread checker"
#else
#define SKIP_DELIBERATE_MISUSE() static_cast<void>(0)
#endif

}  // namespace

TEST(NamedMutex, HolderKilledGivesAbandonedToWaiterPromptly) {
    const std::wstring name = UniqueName(L"abandon");
    Pipe ready;
    pid_t child = RunInChild([&] {
        std::unique_ptr<NamedMutex> m;
        if (NamedMutex::Create(name, false, &m)) return 1;
        if (m->Wait(INFINITE) != WAIT_OBJECT_0) return 2;
        ready.Send();
        for (;;) ::pause();
    });
    ASSERT_TRUE(ready.Receive());
    std::unique_ptr<NamedMutex> m;
    bool existed = false;
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(name, false, &m, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(WAIT_TIMEOUT, m->Wait(50));

    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<int64_t> acquiredAt{0};
    std::thread waiter([&] {
        result = m->Wait(10000);
        acquiredAt = std::chrono::steady_clock::now().time_since_epoch().count();
        if (result == WAIT_ABANDONED) {
            EXPECT_TRUE(m->Release());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto killedAt = std::chrono::steady_clock::now();
    ::kill(child, SIGKILL);
    waiter.join();
    EXPECT_EQ(128 + SIGKILL, WaitChild(child));
    EXPECT_EQ(WAIT_ABANDONED, result.load());
    const auto waited = std::chrono::steady_clock::duration(acquiredAt.load()) - killedAt.time_since_epoch();
    EXPECT_LT(waited, std::chrono::seconds(1));
    // Released by its new owner, it is plainly available again.
    EXPECT_EQ(WAIT_OBJECT_0, m->Wait(0));
    EXPECT_TRUE(m->Release());
}

TEST(NamedMutex, ProcessesIncrementingSharedCounterLoseNothing) {
    const std::wstring mutexName = UniqueName(L"counter-mutex");
    const std::wstring mapName = UniqueName(L"counter-map");
    std::unique_ptr<FileMapping> map;
    ASSERT_EQ(ERROR_SUCCESS, FileMapping::Create(mapName, 4096, &map));
    constexpr int kProcs = 8, kIncrements = 2000;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        kids.push_back(RunInChild([&] {
            std::unique_ptr<NamedMutex> m;
            std::unique_ptr<FileMapping> fm;
            MappedView v;
            if (NamedMutex::Create(mutexName, false, &m) || FileMapping::Open(mapName, &fm) || fm->Map(0, 0, &v))
                return 1;
            auto* counter = static_cast<volatile uint64_t*>(v.data());
            for (int i = 0; i < kIncrements; ++i) {
                if (m->Wait(INFINITE) != WAIT_OBJECT_0) return 2;
                const uint64_t x = *counter;
                if (i % 64 == 0) std::this_thread::yield();
                *counter = x + 1;
                m->Release();
            }
            return 0;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(0, WaitChild(k));
    MappedView v;
    ASSERT_EQ(ERROR_SUCCESS, map->Map(0, 8, &v));
    EXPECT_EQ(static_cast<uint64_t>(kProcs) * kIncrements, *static_cast<uint64_t*>(v.data()));
}

// A release by a thread that does not own the mutex is refused before it
// reaches the mutex itself, so the thread checker sees nothing amiss.
TEST(NamedMutex, RecursiveOwnershipAndForeignRelease) {
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(UniqueName(L"recursive"), true, &m));
    EXPECT_EQ(WAIT_OBJECT_0, m->Wait(0));  // owner again (count 2)
    std::thread other([&] {
        EXPECT_FALSE(m->Release());
        EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
        EXPECT_EQ(WAIT_TIMEOUT, m->Wait(20));
    });
    other.join();
    EXPECT_TRUE(m->Release());
    EXPECT_TRUE(m->Release());
    EXPECT_FALSE(m->Release());
    std::thread again([&] {
        EXPECT_EQ(WAIT_OBJECT_0, m->Wait(0));
        EXPECT_TRUE(m->Release());
    });
    again.join();
}

TEST(NamedMutex, ThreadEndingWhileOwnerAbandonsIt) {
    SKIP_DELIBERATE_MISUSE();
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(UniqueName(L"thread-abandon"), false, &m));
    std::thread([&] { EXPECT_EQ(WAIT_OBJECT_0, m->Wait(0)); }).join();
    EXPECT_EQ(WAIT_ABANDONED, m->Wait(1000));
    EXPECT_TRUE(m->Release());
    EXPECT_FALSE(m->Release()) << "the dead thread's acquisition is not counted for the new owner";
    EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
}

TEST(NamedMutex, TwoHandlesInOneProcessAreOneMutex) {
    const std::wstring name = UniqueName(L"two-handles");
    std::unique_ptr<NamedMutex> a, b;
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(name, false, &a));
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Open(name, &b));
    EXPECT_EQ(WAIT_OBJECT_0, a->Wait(0));
    EXPECT_TRUE(b->Release());  // same thread, same mutex, other handle
    std::thread t([&] {
        EXPECT_EQ(WAIT_OBJECT_0, b->Wait(0));
        EXPECT_TRUE(a->Release());
    });
    t.join();
}

TEST(KernelObjects, ObjectLivesWhileAnyHandleIsOpen) {
    const std::wstring name = UniqueName(L"lifetime");
    std::unique_ptr<NamedEvent> probe;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, NamedEvent::Open(name, &probe));
    EXPECT_FALSE(NamedEvent::Exists(name));
    {
        std::unique_ptr<NamedEvent> e1, e2;
        bool existed = true;
        ASSERT_EQ(ERROR_SUCCESS, NamedEvent::Create(name, true, false, &e1, &existed));
        EXPECT_FALSE(existed);
        ASSERT_EQ(ERROR_SUCCESS, NamedEvent::Create(name, true, false, &e2, &existed));
        EXPECT_TRUE(existed);
        e1.reset();
        EXPECT_TRUE(NamedEvent::Exists(name));
    }
    EXPECT_FALSE(NamedEvent::Exists(name));
    EXPECT_NE(0, ::access(KernelObjectHostPath(name).c_str(), F_OK));
}

TEST(KernelObjects, ObjectOfKilledSoleHolderIsGoneForTheNextOpener) {
    const std::wstring name = UniqueName(L"stale");
    Pipe ready;
    pid_t child = RunInChild([&] {
        std::unique_ptr<NamedEvent> e;
        if (NamedEvent::Create(name, true, true, &e)) return 1;
        ready.Send();
        for (;;) ::pause();
    });
    ASSERT_TRUE(ready.Receive());
    EXPECT_TRUE(NamedEvent::Exists(name));
    ::kill(child, SIGKILL);
    WaitChild(child);
    EXPECT_FALSE(NamedEvent::Exists(name));
    std::unique_ptr<NamedEvent> e;
    bool existed = true;
    ASSERT_EQ(ERROR_SUCCESS, NamedEvent::Create(name, true, false, &e, &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(WAIT_TIMEOUT, e->Wait(0));  // a new object, not the dead one's set event
}

TEST(KernelObjects, NameOfAnotherKindIsRefused) {
    const std::wstring name = UniqueName(L"kind");
    std::unique_ptr<NamedEvent> e;
    ASSERT_EQ(ERROR_SUCCESS, NamedEvent::Create(name, false, false, &e));
    std::unique_ptr<NamedMutex> m;
    EXPECT_EQ(ERROR_INVALID_HANDLE, NamedMutex::Create(name, false, &m));
    std::unique_ptr<FileMapping> f;
    EXPECT_EQ(ERROR_INVALID_HANDLE, FileMapping::Open(name, &f));
}

TEST(KernelObjects, ObjectsAreOwnerOnly) {
    const std::wstring name = UniqueName(L"perm");
    std::unique_ptr<FileMapping> f;
    ASSERT_EQ(ERROR_SUCCESS, FileMapping::Create(name, 100, &f));
    struct stat st;
    ASSERT_EQ(0, ::stat(KernelObjectHostPath(name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string folder = KernelObjectHostPath(name).substr(0, KernelObjectHostPath(name).find_last_of('/'));
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077);
}

TEST(KernelObjects, NamesWithSeparatorsAndCaseAreDistinctObjects) {
    std::unique_ptr<NamedMutex> a, b, c;
    bool existed = true;
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(L"Global\\C:/LOGS/APP.LOG", false, &a, &existed));
    EXPECT_FALSE(existed);
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(L"Global\\c:/logs/app.log", false, &b, &existed));
    EXPECT_FALSE(existed);  // object names are case-sensitive
    ASSERT_EQ(ERROR_SUCCESS, NamedMutex::Create(L"Global\\C:/LOGS/APP.LOG", false, &c, &existed));
    EXPECT_TRUE(existed);
    std::unique_ptr<NamedMutex> longName;
    EXPECT_EQ(ERROR_SUCCESS, NamedMutex::Create(L"Global\\" + std::wstring(600, L'x'), false, &longName));
}

TEST(NamedEvent, AutoResetReleasesOneWaiterManualReleasesAll) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        const std::wstring name = UniqueName(L"event");
        std::unique_ptr<NamedEvent> e;
        ASSERT_EQ(ERROR_SUCCESS, NamedEvent::Create(name, manual, false, &e));
        Pipe results;
        std::vector<pid_t> kids;
        Pipe started;
        for (int i = 0; i < 3; ++i) {
            kids.push_back(RunInChild([&] {
                std::unique_ptr<NamedEvent> mine;
                if (NamedEvent::Open(name, &mine)) return 1;
                started.Send();
                if (mine->Wait(1500) == WAIT_OBJECT_0) results.Send();
                return 0;
            }));
        }
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.Receive());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(e->Set());
        for (pid_t k : kids) EXPECT_EQ(0, WaitChild(k));
        results.CloseWriteEnd();
        int woken = 0;
        while (results.Receive()) ++woken;
        EXPECT_EQ(manual ? 3 : 1, woken);
        EXPECT_EQ(manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT, e->Wait(0));
    }
}

TEST(NamedEvent, ResetAndTimeout) {
    std::unique_ptr<NamedEvent> e;
    ASSERT_EQ(ERROR_SUCCESS, NamedEvent::Create(L"", true, true, &e));
    EXPECT_EQ(WAIT_OBJECT_0, e->Wait(0));
    EXPECT_EQ(WAIT_OBJECT_0, e->Wait(0));
    e->Reset();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, e->Wait(100));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
}

TEST(NamedSemaphore, CountsAndMaximum) {
    std::unique_ptr<NamedSemaphore> s;
    ASSERT_EQ(ERROR_SUCCESS, NamedSemaphore::Create(UniqueName(L"sem"), 2, 3, &s));
    EXPECT_EQ(WAIT_OBJECT_0, s->Wait(0));
    EXPECT_EQ(WAIT_OBJECT_0, s->Wait(0));
    EXPECT_EQ(WAIT_TIMEOUT, s->Wait(10));
    LONG prev = -1;
    EXPECT_TRUE(s->Release(3, &prev));
    EXPECT_EQ(0, prev);
    EXPECT_FALSE(s->Release(1));
    EXPECT_EQ(ERROR_TOO_MANY_POSTS, GetLastError());
    std::unique_ptr<NamedSemaphore> bad;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, NamedSemaphore::Create(L"", 4, 3, &bad));
}

// On a full disk a new object is refused with "disk full"; it never becomes a
// mapping whose first write is a bus fault. A child with a mount namespace of
// its own puts a file system of 64 KiB under the objects' folder.
TEST(FileMapping, AFullDiskRefusesTheObjectInsteadOfFaultingLater) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string folder = DataRootFolder("objects/Global");
    const pid_t child = RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("nox-full", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return 12;
        std::unique_ptr<FileMapping> m;
        bool existed = true;
        if (FileMapping::Create(UniqueName(L"full"), 1 << 20, &m, &existed) != ERROR_DISK_FULL) return 1;
        if (m) return 2;
        // What fits is made and written as usual.
        if (FileMapping::Create(UniqueName(L"fits"), 8192, &m, &existed) != ERROR_SUCCESS) return 3;
        MappedView v;
        if (m->Map(0, 0, &v) != ERROR_SUCCESS) return 4;
        std::memset(v.data(), 0x5a, v.size());
        return 0;
    });
    EXPECT_EQ(0, WaitChild(child));
}

// A mapping handed out as a generic handle: the same object as its name
// opens, alive while the handle (or a lookup) holds it, and no other handle's
// object is taken for one.
TEST(FileMapping, AsAHandleItIsTheNamedMappingUntilClosed) {
    const std::wstring name = UniqueName(L"maphandle");
    HANDLE h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, CreateFileMappingHandle(name, 4096, &h));
    std::shared_ptr<FileMapping> viaHandle = FileMappingOfHandle(h);
    ASSERT_TRUE(viaHandle);
    std::unique_ptr<FileMapping> byName;
    ASSERT_EQ(ERROR_SUCCESS, FileMapping::Open(name, &byName));
    MappedView a, b;
    ASSERT_EQ(ERROR_SUCCESS, viaHandle->Map(0, 16, &a));
    ASSERT_EQ(ERROR_SUCCESS, byName->Map(0, 16, &b));
    std::memcpy(a.data(), "through a handle", 16);
    EXPECT_EQ(0, std::memcmp(b.data(), "through a handle", 16));
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandleLocal(h, &copy));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(viaHandle.get(), FileMappingOfHandle(copy).get());
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_FALSE(FileMappingOfHandle(copy));
    EXPECT_FALSE(FileMappingOfHandle(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateFileMappingHandle(name, 16, nullptr));
}

TEST(FileMapping, SharedAcrossProcessesWithItsCreatedSize) {
    const std::wstring name = UniqueName(L"map");
    std::unique_ptr<FileMapping> m;
    bool existed = true;
    ASSERT_EQ(ERROR_SUCCESS, FileMapping::Create(name, 2392576, &m, &existed));
    EXPECT_FALSE(existed);
    MappedView v;
    ASSERT_EQ(ERROR_SUCCESS, m->Map(0, 0, &v));
    ASSERT_EQ(2392576u, v.size());
    const auto* bytes = static_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size(); i += 4093) ASSERT_EQ(0, bytes[i]);
    pid_t child = RunInChild([&] {
        std::unique_ptr<FileMapping> mine;
        bool ex = false;
        if (FileMapping::Create(name, 16, &mine, &ex) || !ex) return 1;
        if (mine->Size() != 2392576u) return 2;
        MappedView tail;
        if (mine->Map(2392576 - 100, 100, &tail)) return 3;
        std::memcpy(tail.data(), "written by child", 17);
        return 0;
    });
    EXPECT_EQ(0, WaitChild(child));
    EXPECT_STREQ("written by child", reinterpret_cast<const char*>(bytes + 2392576 - 100));
    MappedView bad;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, m->Map(2392576 - 10, 11, &bad));
}
