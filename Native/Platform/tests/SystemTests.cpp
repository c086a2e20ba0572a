/*
 * Checks the platform layer's answers about the machine, the process, its loaded modules and file
 * access against what the host itself reports. Expected values come from sysconf, getpid and
 * geteuid where the host has a matching call, and otherwise are fixed by the Windows conventions
 * being imitated. The access test changes real folder modes and owners, so its last part runs only
 * as root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "Files.h"
#include "Module.h"
#include "Process.h"
#include "Security.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

TEST(SystemInfo, AnswersAsTheNewestWindowsOnThisProcessor) {
    OsVersionInfo v;
    ASSERT_TRUE(GetOsVersion(&v));
    EXPECT_EQ(10u, v.majorVersion);
    EXPECT_EQ(0u, v.minorVersion);
    EXPECT_EQ(2u, v.platformId);
    EXPECT_FALSE(v.csdVersion.empty());
    ProcessorInfo p;
    GetProcessorInfo(&p);
    EXPECT_GE(p.numberOfProcessors, 1u);
    EXPECT_EQ(static_cast<DWORD>(::sysconf(_SC_PAGESIZE)), p.pageSize);
#if defined(__x86_64__)
    EXPECT_EQ(PROCESSOR_ARCHITECTURE_AMD64, p.processorArchitecture);
#endif
    EXPECT_FALSE(GetComputerName().empty());
    // The flag asks for the short form of the name, held to the 15 characters a NetBIOS computer
    // name may have.
    EXPECT_LE(GetComputerName(true).size(), 15u);
}

TEST(Process, IdsAndNames) {
    EXPECT_EQ(static_cast<DWORD>(::getpid()), GetCurrentProcessId());
    EXPECT_EQ(static_cast<DWORD>(::getpid()), GetCurrentThreadId());  // the main thread
    DWORD other = 0;
    // The join comes before the comparison, so the id is fully written when it is read.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, GetCurrentThreadId());
    EXPECT_EQ(L"PlatformSystemTests", GetProcessName());
    // The lookup ignores case and also finds the program itself, not just shared libraries.
    EXPECT_EQ(GetExecutablePath(), FindLoadedModule(L"platformsystemtests"));
    EXPECT_NE(std::wstring::npos, FindLoadedModule(L"NoxPlatform").find(L"libNoxPlatform.so"));
    EXPECT_EQ(FindLoadedModule(L"NoxPlatform"), GetModulePathOfAddress(reinterpret_cast<const void*>(&GetOsVersion)));
    EXPECT_TRUE(FindLoadedModule(L"NotLoadedAnywhere").empty());
}

TEST(Library, LoadsOnlyByAbsolutePath) {
    Library lib;
    // The bare name is refused although this library is already loaded in the process.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lib.Load(L"libNoxPlatform.so"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, lib.Load(L"/nonexistent/libX.so"));
    ASSERT_EQ(ERROR_SUCCESS, lib.Load(FromUtf8(nox_test::ProgramFolder()) + L"/libNoxPlatform.so"));
    // Exports are looked up by their C++ symbol: 12 is the length of GetTickCount and v stands for
    // an empty parameter list.
    EXPECT_NE(nullptr, lib.GetProc("_Z12GetTickCountv"));
    EXPECT_EQ(nullptr, lib.GetProc("NoSuchExport"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
}

TEST(Security, EngineAccountAndOwnerAccess) {
    EXPECT_TRUE(IsEngineAccount(L"s-1-5-19"));
    EXPECT_TRUE(IsEngineAccount(L"Local Service"));
    EXPECT_FALSE(IsEngineAccount(L"S-1-5-32-544"));
    const std::wstring dir = FromUtf8(nox_test::MakeTempFolder("acl"));
    // Mode 0500 leaves the owner without write, so the full mask fails until GrantOwnerAccess adds
    // what is missing.
    ASSERT_EQ(ERROR_SUCCESS, Fs().SetPermissions(dir, 0500));
    EXPECT_FALSE(OwnerHasAccess(dir, kAccessReadWriteExecuteDelete));
    EXPECT_EQ(ERROR_SUCCESS, GrantOwnerAccess(dir, kAccessReadWriteExecuteDelete));
    EXPECT_TRUE(OwnerHasAccess(dir, kAccessReadWriteExecuteDelete));
    EXPECT_FALSE(OwnerHasAccess(dir + L"\\missing", 1));
    // Another account's folder: what the engine's account reaches there
    // already counts (root's privileges reach a folder only its owner may use).
    if (::geteuid() != 0) GTEST_SKIP() << "another account's folder needs root to make (chown)";
    // chown needs the host's path, not the platform's form of it.
    std::string host;
    ASSERT_EQ(ERROR_SUCCESS, MapPath(dir, &host));
    ASSERT_EQ(0, ::chown(host.c_str(), 65534, 65534));
    ASSERT_EQ(ERROR_SUCCESS, Fs().SetPermissions(dir, 0700));
    EXPECT_TRUE(OwnerHasAccess(dir, kAccessReadWriteExecuteDelete));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GrantOwnerAccess(dir, kAccessReadWriteExecuteDelete));  // not the engine's to change
    ASSERT_EQ(0, ::chown(host.c_str(), 0, 0));
}
