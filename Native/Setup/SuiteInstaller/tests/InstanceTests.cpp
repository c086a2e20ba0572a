// One installer at a time, and the update-install mutex taken from a holder
// that lets it go, from one that died holding it, and given to the next.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "App/Instance.h"
#include "InstallerTest.h"
#include "Utility/ResultCodes.h"

namespace {

using installer_test::LogText;
using Instance = installer_test::Fixture;

std::wstring Unique(const wchar_t* what) { return std::wstring(L"Global\\nox_") + what + std::to_wstring(::getpid()); }

TEST_F(Instance, ASecondRunningFlagIsRefused) {
    const std::wstring name = Unique(L"flag");
    std::unique_ptr<plat::NamedEvent> first, second;
    ASSERT_EQ(0u, CreateRunningFlag(&first, name));
    EXPECT_EQ(SI_E_ANOTHER_INSTANCE, CreateRunningFlag(&second, name));
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_EQ(0u, CreateRunningFlag(&second, name)) << "a flag goes with its holder";
}

TEST_F(Instance, TheMutexFromAHolderThatLetsGo) {
    const std::wstring name = Unique(L"mutex");
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Create(name, true, &m) != 0) ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::usleep(2000 * 1000);
        m->Release();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    CUpdateInstallMutex mutex(name);
    const auto start = std::chrono::steady_clock::now();
    mutex.Acquire(nox_test::LongTests() ? 60000 : 10000);
    EXPECT_TRUE(mutex.Owned());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_NE(std::wstring::npos, LogText().find(L"We have get the update manager mutex."));
    int status = 0;
    ::waitpid(holder, &status, 0);
    mutex.Release();
    EXPECT_NE(std::wstring::npos, LogText().find(L"Update manager mutex is released"));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(Instance, AnAbandonedMutexIsOwnedAndPassedOn) {
    const std::wstring name = Unique(L"abandoned");
    std::unique_ptr<plat::NamedMutex> keep;  // keeps the object alive across the holder's death
    ASSERT_EQ(0u, plat::NamedMutex::Create(name, false, &keep));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Open(name, &m) != 0 || m->Wait(INFINITE) != WAIT_OBJECT_0) ::_exit(1);
        ::_exit(0);  // dies holding it
    }
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        CUpdateInstallMutex mutex(name);
        mutex.Acquire(5000);
        EXPECT_TRUE(mutex.Owned());
    }
    // Released at exit: the next waiter gets plain ownership.
    EXPECT_EQ(WAIT_OBJECT_0, keep->Wait(1000));
    EXPECT_TRUE(keep->Release());
    // A holder that never lets go: the wait ends, the run goes on without it.
    ASSERT_EQ(WAIT_OBJECT_0, keep->Wait(0));
    CUpdateInstallMutex late(name);
    const pid_t waiter = ::fork();
    if (waiter == 0) {
        late.Acquire(200);
        ::_exit(late.Held() && !late.Owned() ? 0 : 1);
    }
    ::waitpid(waiter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    keep->Release();
}

}  // namespace
