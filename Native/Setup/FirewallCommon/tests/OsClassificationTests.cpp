// The OS classification over the version seam and the registry's system
// values, and the DependOnOS lists, as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "OsClassification.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"
#include "ToolLog.h"

namespace {

constexpr const wchar_t* kCpuKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* kVersionKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const wchar_t* kOptionsKey = L"System\\CurrentControlSet\\Control\\ProductOptions";

void SetString(const wchar_t* key, DWORD sam, const wchar_t* name, const std::wstring& value) {
    plat::RegKey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS | sam, nullptr, k.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::RegSetString(k.get(), name, value), ERROR_SUCCESS);
}

class OsClassificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TMP", nox_test::MakeTempFolder("oslog").c_str(), 1);
        plat::RegKey k;
        ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, kCpuKey), ERROR_SUCCESS);
        ASSERT_EQ(plat::RegGetString(k.get(), L"Identifier", &cpu_), ERROR_SUCCESS);
        ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, kVersionKey, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
        ASSERT_EQ(plat::RegGetString(k.get(), L"ProgramFilesDir (x86)", &x86_), ERROR_SUCCESS);
    }
    void TearDown() override {
        plat::SetOsVersionForTesting(nullptr);
        SetString(kCpuKey, 0, L"Identifier", cpu_);
        SetString(kVersionKey, KEY_WOW64_32KEY, L"ProgramFilesDir (x86)", x86_);
        (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kOptionsKey);
    }
    std::wstring cpu_, x86_;
};

TEST_F(OsClassificationTest, ClassifiesEachWindows) {
    struct Case {
        const char* what;
        DWORD platform, major, minor;
        BYTE productType;
        std::wstring cpu;
        bool x86Folder;
        bool personal;
        DWORD expected;
    };
    const std::vector<Case> cases = {
        {"Windows 98", 1, 4, 10, 1, L"x86 Family 6", false, false, kOsWin95},
        {"NT 4.0", 2, 4, 0, 1, L"x86 Family 6", false, false, kOsWinNT},
        {"32-bit XP Professional", 2, 5, 1, 1, L"x86 Family 6 Model 8", false, false, kOsWinNT},
        {"XP Home", 2, 5, 1, 1, L"x86 Family 6", false, true, kOsXPHome},
        {"XP x64", 2, 5, 2, 1, L"AMD64 Family 15", true, false, kOsAmd64},
        {"XP on Itanium", 2, 5, 2, 1, L"ia64 Family 7", true, false, kOsWinXP64},
        {"64-bit XP on neither", 2, 5, 2, 1, L"ARM Family 1", true, false, 0},
        {"Vista 32-bit", 2, 6, 0, 1, L"x86 Family 6", false, false, kOsVista32},
        {"Vista x64", 2, 6, 0, 1, L"EM64T Family 6", true, false, kOsVistaAmd64},
        {"Server 2008 x86", 2, 6, 0, 3, L"x86 Family 6", false, false, kOsLongHorn32},
        {"Server 2008 IA64", 2, 6, 0, 3, L"ia64 Family 7", true, false, kOsLongHornIA64},
        {"Windows 7 x64", 2, 6, 1, 1, L"Intel64 Family 6 Model 85", true, false, kOsVistaAmd64},
        {"Server 2008 R2", 2, 6, 1, 3, L"AMD64 Family 16", true, false, kOsLongHornAmd64},
        {"Windows 10 server on VIA", 2, 10, 0, 3, L"VIA64 Family 6", true, false, kOsLongHornAmd64},
        {"a processor name past 129 characters", 2, 6, 1, 1, std::wstring(L"AMD64 ") + std::wstring(130, L'x'), true,
         false, kOsVista32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::OsVersionInfo v;
        v.platformId = c.platform;
        v.majorVersion = c.major;
        v.minorVersion = c.minor;
        v.productType = c.productType;
        plat::SetOsVersionForTesting(&v);
        SetString(kCpuKey, 0, L"Identifier", c.cpu);
        SetString(kVersionKey, KEY_WOW64_32KEY, L"ProgramFilesDir (x86)",
                  c.x86Folder ? L"C:\\Program Files (x86)" : L"");
        (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kOptionsKey);
        if (c.personal) {
            plat::RegKey k;
            ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, kOptionsKey), ERROR_SUCCESS);
            ASSERT_EQ(plat::RegSetMultiString(k.get(), L"ProductSuite", {L"Terminal Server", L"Personal"}),
                      ERROR_SUCCESS);
        }
        COsClassification os;
        EXPECT_TRUE(os.GetOSVersion());
        EXPECT_EQ(os.osType, c.expected);
        EXPECT_EQ(os.majorVersion, c.major);
        EXPECT_EQ(os.minorVersion, c.minor);
    }
    // Each classification's message is logged.
    std::string hostLog = plat::ToUtf8(ToolLogPath());
    std::replace(hostLog.begin(), hostLog.end(), '\\', '/');
    const std::string bytes = nox_test::ReadHostFile(hostLog);
    const std::string log =
        bytes.size() > 2 ? plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2)) : "";
    for (const char* message : {"Microsoft Windows 9x v4.10.", "Windows Vista x64.", "Windows 2008 IA64.",
                                "Windows 7 ,Windows 2008 R2 or above.",
                                "Windows XP,Windows 2000,Windows 2003 or above.", "Microsoft Windows NT v4.0."})
        EXPECT_NE(log.find(std::string("|INFO   | GetOSVersion():The current operating system is ") + message),
                  std::string::npos)
            << message;
    plat::OsVersionInfo other;
    other.platformId = 3;
    plat::SetOsVersionForTesting(&other);
    COsClassification os;
    EXPECT_FALSE(os.GetOSVersion());
}

TEST_F(OsClassificationTest, TheHostIsAServerOfItsProcessor) {
    plat::SetOsVersionForTesting(nullptr);
    SetString(kCpuKey, 0, L"Identifier", cpu_);
    COsClassification os;
    ASSERT_TRUE(os.GetOSVersion());
#if defined(__x86_64__)
    EXPECT_EQ(os.osType, kOsLongHornAmd64);
#endif
    EXPECT_EQ(os.majorVersion, 10u);
    EXPECT_EQ(IsWindows64(), TRUE);
}

TEST_F(OsClassificationTest, DependOnOsLists) {
    struct Case {
        DWORD osType;
        const wchar_t* list;
        bool allowed;
    };
    const Case cases[] = {
        {kOsVistaAmd64, L"VISTA32, VISTAAMD64", true},
        {kOsLongHornAmd64, L"LongHornAMD64", true},
        {kOsWinNT, L"XPPRO", false},
        {kOsWinNT, L"WINNT,", true},
        {kOsWinNT, L"WINDOWS, LINUX", false},
        {kOsVista32, L"vista32", true},
        {kOsAmd64, L"WINNT,  AMD64  ", true},
        {kOsVista32, L"", true},
        {kOsXPHome, L"xphome,WIN95", true},
        {kOsLongHornIA64, L"LongHorn32,LongHornAMD64", false},
        {0, L"WIN95,WINNT,WINXP64,XPHOME,XPPRO,AMD64,VISTA32,VISTAAMD64,LongHorn32,LongHornAMD64,LongHornIA64", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.list));
        COsClassification os;
        os.osType = c.osType;
        EXPECT_EQ(os.CheckDependOS(c.list) != FALSE, c.allowed);
    }
}

}  // namespace
