/*
 * Checks the wrapper that binds the activity log library at run time, writes entries through it
 * and loads message texts from it. Results are verified by reading back the log file, and a
 * wrapper without its library must fail quietly instead of calling into it.
 */
#include <gtest/gtest.h>

#include <string>

#include "ActivityLog/ActivityLogLib.h"
#include "DataRoot.h"
#include "Errors.h"
#include "Module.h"
#include "Runtime/LibraryPaths.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// The activity entries written so far (the library's file, UTF-16LE).
std::wstring ActivityFile() {
    const std::string bytes = nox_test::ReadHostFile(nox_test::TestDataRoot() + "/Logs/Activity.log");
    // Clearing the lowest bit drops an odd last byte, so only whole UTF-16 units are decoded: 7
    // bytes are read as 6.
    return plat::FromUtf16LeBytes(bytes.data(), bytes.size() & ~size_t(1));
}

TEST(ActivityLogLibTest, BindsTheLibraryFromTheInstallationFolder) {
    CActivityLogLib library;
    ASSERT_EQ(library.Load(), 0u) << "libLog.so is built beside libCoreFuncs.so";
    EXPECT_TRUE(library.IsLoaded());
    ASSERT_NE(library.LogActivityFn(), nullptr);
    EXPECT_NE(library.JobLogActivityFn(), nullptr);
    ASSERT_NE(library.JobLoadStringFn(), nullptr);
    EXPECT_EQ(plat::FindLoadedModule(L"Log"), GetCoreFuncsFolder() + L"/libLog.so");

    EXPECT_TRUE(library.LogActivity(1, 7173, L"backup-user-1"));
    const std::wstring entries = ActivityFile();
    EXPECT_NE(entries.find(L"backup-user-1"), std::wstring::npos) << plat::ToUtf8(entries);
    EXPECT_NE(entries.find(L"7173"), std::wstring::npos);

    wchar_t text[256];
    ASSERT_TRUE(library.LoadString(4096, text, 256));
    EXPECT_GT(std::wstring(text).size(), 0u);
    wchar_t small[8];
    ASSERT_TRUE(library.LoadString(4096, small, 8));
    // Eight places leave room for at most seven characters and the terminating zero.
    EXPECT_LT(std::wstring(small).size(), 8u) << "cut to the buffer";
    library.Free();
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(library.LogActivity(1, 7173, L"x"));
}

TEST(ActivityLogLibTest, MissingLibrarySkipsTheMessage) {
    CActivityLogLib library;
    EXPECT_EQ(library.LoadFrom(plat::FromUtf8(nox_test::MakeTempFolder("nolog"))),
              static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(library.LogActivity(0, 7183, L"user"));
    // Filled beforehand to show that a failed LoadString leaves the caller's buffer alone.
    wchar_t buffer[16] = L"untouched";
    EXPECT_FALSE(library.LoadString(4096, buffer, 16));
    EXPECT_EQ(std::wstring(buffer), L"untouched");
}

TEST(ActivityLogLibTest, OneCallHelperWritesAndKeepsTheLastError) {
    CModuleLog log(L"CoreFuncs");
    // The value must survive the call, so that code handling an error can log it and still pass on
    // its own last error.
    SetLastError(1326);
    EXPECT_TRUE(WriteActivityOnce(2, 7182, L"changed-account-2", log, L"QxChangeAccount"));
    EXPECT_EQ(GetLastError(), 1326u);
    EXPECT_NE(ActivityFile().find(L"changed-account-2"), std::wstring::npos);
}

}  // namespace
