// The installation folder, the product values and the tool log over the
// registry store and real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProductKeys.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "UpdateToolsBase.h"

namespace {

using namespace updt;

class UpdateToolsBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSuiteKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSuiteKey);
        ASSERT_EQ(suite_.Create(HKEY_LOCAL_MACHINE, kSuiteKey), 0);
        folder_ = nox_test::MakeTempFolder("updtools");
        SetLogPath(plat::FromUtf8(folder_ + "/UpdateInstaller.log"));
    }
    void TearDown() override { SetLogPath(L""); }
    void SetRaw(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  0);
    }
    plat::RegKey ProductKey(int bit) { return updt_test::CreateProductKey(bit); }
    std::string LogText() const {
        const std::string bytes = nox_test::ReadHostFile(folder_ + "/UpdateInstaller.log");
        if (bytes.size() < 2) return "";
        EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
        return plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
    }

    plat::RegKey suite_;
    std::string folder_;
};

std::string Utf16(const std::wstring& text, bool withZero = true) {
    std::string b = plat::ToUtf16LeBytes(text);
    if (withZero) b.append(2, '\0');
    return b;
}

TEST_F(UpdateToolsBaseTest, PathFormsTable) {
    struct Case {
        const char* what;
        DWORD type;
        std::string data;
        bool ok;
        std::wstring home;
    };
    const Case cases[] = {
        {"trailing backslash", REG_SZ, Utf16(L"C:\\Corvane\\"), true, L"C:\\Corvane\\"},
        {"no trailing backslash: used as it is", REG_SZ, Utf16(L"C:\\Corvane"), true, L"C:\\Corvane"},
        {"expandable: literal", REG_EXPAND_SZ, Utf16(L"%ProgramFiles%\\Corvane\\"), true, L"%ProgramFiles%\\Corvane\\"},
        {"empty value", REG_SZ, std::string(), true, L""},
        {"binary type", REG_BINARY, Utf16(L"C:\\x\\"), false, L""},
        {"number type", REG_DWORD, std::string("\x01\0\0\0", 4), false, L""},
        {"odd length", REG_SZ, Utf16(L"C:\\x\\") + std::string(1, 'a'), false, L""},
        {"no terminating zero", REG_SZ, Utf16(L"C:\\x\\", false), false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetRaw(suite_.get(), L"Path", c.type, c.data);
        std::wstring home = L"stale";
        EXPECT_EQ(GetHomeFolder(&home), c.ok);
        EXPECT_EQ(home, c.home);
        if (!c.ok) {
            EXPECT_NE(LogText().find("fail to get registry key [Path] value, 13"), std::string::npos);
        }
    }
}

TEST_F(UpdateToolsBaseTest, MissingKeyOrValueFails) {
    std::wstring home;
    EXPECT_FALSE(GetHomeFolder(&home));
    EXPECT_NE(LogText().find("fail to get registry key [Path] value, 2"), std::string::npos);
    suite_.Close();
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSuiteKey), 0);
    EXPECT_FALSE(GetHomeFolder(&home));
    EXPECT_NE(LogText().find("fail to open registry key SOFTWARE\\ZQ\\ZQ Lumeno Corvane, 2"), std::string::npos);
}

TEST_F(UpdateToolsBaseTest, ProductTable) {
    struct Row {
        int bit;
        const wchar_t* key;
        const wchar_t* folder;
        const wchar_t* name;
    };
    const Row rows[] = {
        {1, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer", L"Common", L"ZQ Lumeno Vantor Common"},
        {2, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV", L"DOV", L"ZQ Lumeno Vantor DOV"},
        {4, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\PYX", L"PYX", L"ZQ Lumeno Vantor PYX"},
        {8, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\VSphere", L"VSphere", L"ZQ Lumeno Vantor VSphere"},
        {16, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Report", L"Reporting", L"ZQ Lumeno Vantor Reporting"},
        {32, L"", L"", L"ZQ Lumeno Nox"},
        {3, L"", L"", L""},
        {64, L"", L"", L""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bit);
        std::wstring key;
        EXPECT_EQ(GetProductKeyPath(r.bit, &key), *r.key != 0);
        EXPECT_EQ(key, r.key);
        EXPECT_EQ(ProductStatusFolder(r.bit), r.folder);
        EXPECT_EQ(ProductRequestName(r.bit), r.name);
        EXPECT_FALSE(IsProductInstalled(r.bit));
        if (*r.key) {
            ProductKey(r.bit);
            EXPECT_TRUE(IsProductInstalled(r.bit));
        }
        std::wstring value = L"x";
        if (!*r.key) {
            EXPECT_EQ(ReadProductValue(r.bit, L"UpdateExitCode", &value), -2);
            EXPECT_EQ(value, L"");
            EXPECT_EQ(WriteProductValue(r.bit, L"UpdateExitCode", L"-1"), -2);
        }
    }
}

TEST_F(UpdateToolsBaseTest, ProductValuesNeverCreateTheKey) {
    EXPECT_EQ(WriteProductValue(kProductPyx, L"UpdateExitCode", L"-1"), -2);
    EXPECT_FALSE(IsProductInstalled(kProductPyx));
    plat::RegKey key = ProductKey(kProductPyx);
    EXPECT_EQ(WriteProductValue(kProductPyx, L"UpdateExitCode", L"-1"), 0);
    std::wstring text;
    DWORD type = 0;
    ASSERT_EQ(plat::RegGetString(key.get(), L"UpdateExitCode", &text, &type), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(text, L"-1");
    EXPECT_EQ(ReadProductValue(kProductPyx, L"UpdateExitCode", &text), 0);
    EXPECT_EQ(text, L"-1");
    SetRaw(key.get(), L"UpdateExitCode", REG_BINARY, Utf16(L"0x0"));
    EXPECT_EQ(ReadProductValue(kProductPyx, L"UpdateExitCode", &text), -2);
    EXPECT_EQ(text, L"");
}

TEST_F(UpdateToolsBaseTest, InstalledVersionTable) {
    plat::RegKey key = ProductKey(kProductReporting);
    struct Case {
        const wchar_t* text;  // null: no value
        int rc;
        unsigned long version;
    };
    const Case cases[] = {
        {L"16", 0, 16}, {L"abc", 0, 0}, {L"", 0, 0}, {L"2048 beta", 0, 2048}, {L"-5", 0, 0}, {nullptr, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? plat::ToUtf8(c.text) : "missing");
        ASSERT_NO_FATAL_FAILURE(updt_test::SetOrDeleteText(key.get(), L"UpdateVersionNumber", c.text));
        unsigned long version = 99;
        EXPECT_EQ(GetInstalledVersion(kProductReporting, &version), c.rc);
        EXPECT_EQ(version, c.version);
    }
    EXPECT_NE(LogText().find("[1]:  Fail to read patch version from registry."), std::string::npos);
}

TEST_F(UpdateToolsBaseTest, SwapRestartFlag) {
    plat::RegKey key = ProductKey(kProductCommon);
    bool previous = true;
    // A missing value stays missing.
    EXPECT_NE(SwapRestartFlag(kProductCommon, true, &previous), 0u);
    std::wstring text;
    EXPECT_NE(plat::RegGetString(key.get(), L"RestartServiceAfterUpdate", &text), 0);
    EXPECT_NE(LogText().find("fail to read registry key RestartServiceAfterUpdate"), std::string::npos);

    ASSERT_EQ(plat::RegSetString(key.get(), L"RestartServiceAfterUpdate", L"tRUE"), 0);
    EXPECT_EQ(SwapRestartFlag(kProductCommon, false, &previous), 0u);
    EXPECT_TRUE(previous);
    ASSERT_EQ(plat::RegGetString(key.get(), L"RestartServiceAfterUpdate", &text), 0);
    EXPECT_EQ(text, L"False");
    EXPECT_EQ(SwapRestartFlag(kProductCommon, true, &previous), 0u);
    EXPECT_FALSE(previous);
    ASSERT_EQ(plat::RegGetString(key.get(), L"RestartServiceAfterUpdate", &text), 0);
    EXPECT_EQ(text, L"True");

    EXPECT_NE(SwapRestartFlag(kProductAgent, true, &previous), 0u);
    EXPECT_NE(SwapRestartFlag(kProductDov, true, &previous), 0u);  // no key
}

TEST_F(UpdateToolsBaseTest, LogLinesCutAndReadableAsUtf16) {
    WriteLog(kLogInfo, nullptr);
    WriteLog(kLogInfo, L"");
    EXPECT_EQ(LogText(), "");
    const std::wstring longText(1500, L'\u00e9');
    WriteLog(kLogWait, L"%s", longText.c_str());
    WriteLog(kLogError, L"second %d", 7);
    const std::string text = LogText();
    const size_t first = text.find("  [3]:  ");
    ASSERT_NE(first, std::string::npos);
    const size_t end = text.find("\r\n", first);
    ASSERT_NE(end, std::string::npos);
    const std::wstring message = plat::FromUtf8(text.substr(first + 8, end - first - 8));
    EXPECT_EQ(message, std::wstring(1023, L'\u00e9'));
    EXPECT_NE(text.find("  [1]:  second 7\r\n"), std::string::npos);

    // The file reads as UTF-16LE text for outside tools.
    if (std::system("command -v iconv >/dev/null 2>&1") != 0) GTEST_SKIP() << "iconv is not installed";
    const std::string out = folder_ + "/log.txt";
    const std::string cmd = "iconv -f UTF-16LE -t UTF-8 '" + folder_ + "/UpdateInstaller.log' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string converted = nox_test::ReadHostFile(out);
    EXPECT_EQ(converted.substr(0, 3), "\xEF\xBB\xBF");  // the mark, converted
    EXPECT_NE(converted.find("  [1]:  second 7\r\n"), std::string::npos);
}

// Without a log path, or with one that cannot be opened, the line is lost
// quietly: no folder or file appears, and the log written before is unchanged.
TEST_F(UpdateToolsBaseTest, LinesWithoutAWritableLogAreLostQuietly) {
    namespace fs = std::filesystem;
    WriteLog(kLogInfo, L"kept");
    const std::string before = LogText();
    ASSERT_NE(before.find("  [2]:  kept\r\n"), std::string::npos);
    const auto entries = [this] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
        return names;
    };
    const std::vector<std::string> was = entries();

    SetLogPath(plat::FromUtf8(folder_ + "/missing/x.log"));
    WriteLog(kLogError, L"lost");
    EXPECT_FALSE(fs::exists(folder_ + "/missing"));
    SetLogPath(L"");
    WriteLog(kLogError, L"lost");

    SetLogPath(plat::FromUtf8(folder_ + "/UpdateInstaller.log"));
    EXPECT_EQ(before, LogText());
    EXPECT_EQ(was, entries());
}

}  // namespace
