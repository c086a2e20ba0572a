// The Registry operations on the real registry layer, both views, and the
// rollback records they write.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "InstallerTest.h"
#include "Operations/PatchCommonInfo.h"
#include "Operations/RegistryOperation.h"
#include "Patch/RollBack.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "XmlFragment.h"

#ifndef SUITEINSTALLER_GOLDEN
#error "SUITEINSTALLER_GOLDEN names the folder of the expected files"
#endif

namespace {

using plat::FromUtf8;

const std::string kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxRegOpTest";
constexpr DWORD k64 = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
constexpr DWORD k32 = KEY_ALL_ACCESS | KEY_WOW64_32KEY;

// The value's type and bytes, or "missing".
std::string ValueOf(const std::wstring& key, const std::wstring& name, DWORD access = k64) {
    plat::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, key, access) != 0) return "missing";
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, nullptr, &size) != 0) return "missing";
    std::string bytes(size, '\0');
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) != 0)
        return "missing";
    return std::to_string(type) + ":" + std::to_string(size);
}

bool KeyExists(const std::wstring& key, DWORD access = k64) {
    plat::RegKey k;
    return k.Open(HKEY_LOCAL_MACHINE, key, access) == 0;
}

using installer_test::LogText;

class RegistryOps : public installer_test::Fixture {
protected:
    void SetUp() override {
        installer_test::Fixture::SetUp();
        ASSERT_EQ(0u, SetPathMacro(L"<installdir>", FromUtf8(folder_ + "/Product")));
        UseRollBackFile();
        info_.version = L"4";
        Clear();
    }
    void TearDown() override {
        Clear();
        SetRollBackSource(RollBackSource());
        installer_test::Fixture::TearDown();
    }
    // The test's key, in both views.
    static void Clear() {
        for (DWORD access : {k64, k32}) {
            plat::RegKey k;
            if (k.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE", access) == 0) (void)RegDeleteTreeW(k.get(), L"NoxRegOpTest");
        }
    }
    // Reads and runs one operation: the read's code as a negative number when
    // it fails.
    int Run(const std::string& body, std::unique_ptr<CRegOperation>* keep = nullptr) {
        XmlFragment f("<Operation family='Registry' sequence='5'>" + body + "</Operation>");
        OperationPtr op;
        if (DWORD rc = COperationFactory::CreateOperation(f.root(), &info_, true, &op)) return -static_cast<int>(rc);
        if (DWORD rc = op->Read(f.root())) return -static_cast<int>(rc);
        const int rc = op->Run();
        text_ = rc == 0 ? op->GetSuccessText() : op->GetFailureText();
        if (keep) keep->reset(static_cast<CRegOperation*>(op.release()));
        return rc;
    }
    CPatchCommonInfo info_;
    std::wstring text_;
};

std::string Value(const std::string& name, const std::string& type, const std::string& data,
                  const std::string& native = "") {
    return "<RegKeyValue Location='" + kRoot + "\\" + name + "' ValueType='" + type + "'" +
           (native.empty() ? "" : " Native='" + native + "'") + ">" + data + "</RegKeyValue>";
}

TEST_F(RegistryOps, CreateWritesKeysAndValuesByType) {
    const std::wstring key = L"SOFTWARE\\NoxRegOpTest";
    EXPECT_EQ(0, Run("<Action>Create</Action><From>" + Value("E", "REG_EXPAND_SZ", "abc") + "</From>"));
    EXPECT_EQ("2:6", ValueOf(key, L"E"));
    EXPECT_EQ(0, Run("<Action>Create</Action><From>" + Value("S", "REG_SZ", "abc") + "</From>"));
    EXPECT_EQ("1:8", ValueOf(key, L"S"));
    EXPECT_EQ(0, Run("<Action>Create</Action><From>" + Value("D", "REG_DWORD", "7") + "</From>"));
    EXPECT_EQ("4:4", ValueOf(key, L"D"));
    // A multi-string block ends with its closing empty string.
    EXPECT_EQ(0,
              Run("<Action>Create</Action><From>" + Value("M", "REG_MULTI_SZ", "61,00,00,00,00,00,62,00") + "</From>"));
    EXPECT_EQ("7:6", ValueOf(key, L"M"));
    // Overwritten with the node's type and data unless AllowOverwrite says no.
    EXPECT_EQ(0, Run("<Action>Create</Action><From>" + Value("S", "REG_BINARY", "01,02,03") + "</From>"));
    EXPECT_EQ("3:3", ValueOf(key, L"S"));
    EXPECT_EQ(0, Run("<Action>Create</Action><AllowOverwrite>no</AllowOverwrite><From>" + Value("S", "REG_SZ", "zz") +
                     "</From>"));
    EXPECT_EQ("3:3", ValueOf(key, L"S"));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Already exist. No need to create it."));
    // A key: every missing level, no value.
    EXPECT_EQ(0, Run("<Action>Create</Action><From><RegKey Location='" + kRoot + "\\A\\B\\C'/></From>"));
    EXPECT_TRUE(KeyExists(key + L"\\A\\B\\C"));
    // The words are matched exactly.
    EXPECT_EQ(static_cast<int>(SI_E_OPERATION_FAMILY),
              Run("<Action>create</Action><From>" + Value("X", "REG_SZ", "a") + "</From>"));
    EXPECT_EQ(static_cast<int>(SI_E_OPERATION_FAMILY),
              Run("<Action>Backup</Action><From>" + Value("X", "REG_SZ", "a") + "</From>"));
    EXPECT_EQ(L"Backup registry fail, " + FromUtf8(kRoot) + L"\\X", text_);
    EXPECT_EQ(-static_cast<int>(SI_E_OPERATION_FORMAT), Run("<From>" + Value("X", "REG_SZ", "a") + "</From>"));
    EXPECT_EQ(-static_cast<int>(SI_E_OPERATION_FORMAT), Run("<Action>Create</Action>"));
}

TEST_F(RegistryOps, CopyMoveRenameAndDelete) {
    const std::wstring key = L"SOFTWARE\\NoxRegOpTest";
    // Nothing to copy is no failure.
    EXPECT_EQ(0, Run("<Action>Copy</Action><From>" + Value("None\\V", "REG_SZ", "") + "</From><To>" +
                     Value("T\\V", "REG_SZ", "") + "</To>"));
    EXPECT_EQ(L"Copy registry success, from " + FromUtf8(kRoot) + L"\\None\\V to " + FromUtf8(kRoot) + L"\\T\\V",
              text_);
    // 32-bit view to 64-bit view.
    EXPECT_EQ(0, Run("<Action>Create</Action><From>" + Value("V", "REG_SZ", "abc", "FALSE") + "</From>"));
    EXPECT_EQ("1:8", ValueOf(key, L"V", k32));
    EXPECT_EQ("missing", ValueOf(key, L"V", k64));
    EXPECT_EQ(0, Run("<Action>Copy</Action><From>" + Value("V", "REG_SZ", "", "FALSE") + "</From><To>" +
                     Value("W", "REG_SZ", "") + "</To>"));
    EXPECT_EQ("1:8", ValueOf(key, L"W", k64));
    EXPECT_EQ("missing", ValueOf(key, L"W", k32));
    // A copy without a target fails with 87 in the log.
    EXPECT_EQ(static_cast<int>(SI_E_REGISTRY_COPY),
              Run("<Action>Copy</Action><From>" + Value("W", "REG_SZ", "") + "</From>"));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Registry copy fail: error code =87"));
    // Move and Rename: the source goes after the copy.
    EXPECT_EQ(0, Run("<Action>Create</Action><From>" + Value("Tree\\Sub\\X", "REG_DWORD", "1") + "</From>"));
    EXPECT_EQ(0, Run("<Action>Move</Action><From><RegKey Location='" + kRoot +
                     "\\Tree'/></From><To><RegKey Location='" + kRoot + "\\Moved'/></To>"));
    EXPECT_FALSE(KeyExists(key + L"\\Tree"));
    EXPECT_EQ("4:4", ValueOf(key + L"\\Moved\\Sub", L"X"));
    EXPECT_EQ(0, Run("<Action>Rename</Action><From>" + Value("W", "REG_SZ", "") + "</From><To>" +
                     Value("W2", "REG_SZ", "") + "</To>"));
    EXPECT_EQ("missing", ValueOf(key, L"W"));
    EXPECT_EQ("1:8", ValueOf(key, L"W2"));
    // Delete: a missing value is no failure; a key goes with its subtree, in its view only.
    EXPECT_EQ(0, Run("<Action>Delete</Action><From>" + Value("Nothing", "REG_SZ", "") + "</From>"));
    EXPECT_NE(std::wstring::npos, LogText().find(L"does not exist."));
    EXPECT_EQ(0, Run("<Action>Delete</Action><From><RegKey Location='" + kRoot + "\\Moved'/></From>"));
    EXPECT_FALSE(KeyExists(key + L"\\Moved"));
    EXPECT_EQ("1:8", ValueOf(key, L"V", k32));
    EXPECT_EQ(0, Run("<Action>Delete</Action><From><RegKey Location='" + kRoot + "' Native='false'/></From>"));
    EXPECT_FALSE(KeyExists(key, k32));
    EXPECT_TRUE(KeyExists(key, k64));
}

// Numbers over the whole unsigned range of their type, read back through the
// registry layer's typed calls; a negative number is its two's complement,
// text that is no number of the type gives 0.
TEST_F(RegistryOps, NumbersOverTheirWholeRange) {
    const std::wstring key = L"SOFTWARE\\NoxRegOpTest";
    struct Case {
        const char* type;
        const char* text;
        uint64_t stored;
    } cases[] = {
        {"REG_DWORD", "0", 0},
        {"REG_DWORD", "2147483647", 2147483647u},
        {"REG_DWORD", "2147483648", 2147483648u},
        {"REG_DWORD", "3000000000", 3000000000u},
        {"REG_DWORD", "4294967295", 4294967295u},
        {"REG_DWORD", " +12 apples", 12},
        {"REG_DWORD", "-1", 4294967295u},
        {"REG_DWORD", "-2147483648", 2147483648u},
        {"REG_DWORD", "4294967296", 0},
        {"REG_DWORD", "-2147483649", 0},
        {"REG_DWORD", "abc", 0},
        {"REG_QWORD", "0", 0},
        {"REG_QWORD", "4294967296", 4294967296u},
        {"REG_QWORD", "9223372036854775808", 9223372036854775808u},
        {"REG_QWORD", "18446744073709551615", UINT64_MAX},
        {"REG_QWORD", "-1", UINT64_MAX},
        {"REG_QWORD", "-9223372036854775808", 9223372036854775808u},
        {"REG_QWORD", "18446744073709551616", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        ASSERT_EQ(0, Run("<Action>Create</Action><From>" + Value("N", c.type, c.text) + "</From>"));
        plat::RegKey k;
        ASSERT_EQ(0, k.Open(HKEY_LOCAL_MACHINE, key, k64));
        if (std::string(c.type) == "REG_DWORD") {
            EXPECT_EQ("4:4", ValueOf(key, L"N"));
            DWORD v = 1;
            EXPECT_EQ(0, plat::RegGetDword(k.get(), L"N", &v));
            EXPECT_EQ(c.stored, v);
        } else {
            EXPECT_EQ("11:8", ValueOf(key, L"N"));
            uint64_t v = 1;
            EXPECT_EQ(0, plat::RegGetQword(k.get(), L"N", &v));
            EXPECT_EQ(c.stored, v);
        }
    }
    EXPECT_NE(std::wstring::npos, LogText().find(L"The data abc of " + FromUtf8(kRoot) + L"\\N is no number"));
    // A copy keeps the eight bytes and the type.
    ASSERT_EQ(0, Run("<Action>Copy</Action><From>" + Value("N", "REG_QWORD", "") + "</From><To>" +
                     Value("Q", "REG_QWORD", "") + "</To>"));
    EXPECT_EQ("11:8", ValueOf(key, L"Q"));
}

// The whole test key in both views: every key and value with its type and
// bytes.
std::string Snapshot() {
    std::string out;
    std::function<void(HKEY, const std::wstring&)> walk = [&](HKEY k, const std::wstring& path) {
        out += plat::ToUtf8(path) + "\n";
        for (DWORD i = 0;; ++i) {
            wchar_t name[512];
            DWORD cch = 512, type = 0;
            BYTE data[512];
            DWORD size = sizeof data;
            if (RegEnumValueW(k, i, name, &cch, nullptr, &type, data, &size) != 0) break;
            out += "  " + plat::ToUtf8(std::wstring(name, cch)) + "=" + std::to_string(type) + ":" +
                   std::string(reinterpret_cast<char*>(data), size) + "\n";
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[512];
            DWORD cch = 512;
            if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
            plat::RegKey sub;
            if (sub.Open(k, std::wstring(name, cch), KEY_ALL_ACCESS) == 0)
                walk(sub.get(), path + L"\\" + std::wstring(name, cch));
        }
    };
    for (const auto& [root, path] : {std::pair<const wchar_t*, const wchar_t*>{L"64", L"SOFTWARE\\NoxRegOpTest"},
                                     {L"32", L"SOFTWARE\\WOW6432Node\\NoxRegOpTest"},
                                     {L"classes", L"SOFTWARE\\Classes\\NoxRegOpTest"}}) {
        plat::RegKey k;
        if (k.Open(HKEY_LOCAL_MACHINE, path, k64) == 0) walk(k.get(), root);
    }
    return out;
}

// A Rename or Move onto itself, or of a key into its own subkey (existing or
// still to be made), whatever spelling, view or root names the target: it
// fails, and the registry stays as it was.
TEST_F(RegistryOps, AMoveOntoItselfFailsAndChangesNothing) {
    const std::string classes = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\NoxRegOpTest";
    auto key = [](const std::string& location, const std::string& native = "") {
        return "<RegKey Location='" + location + "'" + (native.empty() ? "" : " Native='" + native + "'") + "/>";
    };
    auto value = [](const std::string& location) {
        return "<RegKeyValue Location='" + location + "' ValueType='REG_SZ'/>";
    };
    ASSERT_EQ(0, Run("<Action>Create</Action><From>" + Value("Tree\\Sub\\X", "REG_DWORD", "4294967295") + "</From>"));
    ASSERT_EQ(0, Run("<Action>Create</Action><From>" + Value("Tree\\V", "REG_SZ", "keep") + "</From>"));
    ASSERT_EQ(0, Run("<Action>Create</Action><From>" + Value("Tree32\\V", "REG_SZ", "keep", "FALSE") + "</From>"));
    ASSERT_EQ(0, Run("<Action>Create</Action><From><RegKeyValue Location='" + classes +
                     "\\K\\V' ValueType='REG_SZ'>keep</RegKeyValue></From>"));
    const std::string tree = kRoot + "\\Tree";
    struct Case {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"a key onto itself", key(tree), key(tree)},
        {"a key onto itself in another case", key(tree), key("hkey_local_machine\\software\\noxregoptest\\TREE")},
        {"a key onto itself with separators", key(tree), key(tree + "\\\\")},
        {"a key into its subkey", key(tree), key(tree + "\\Sub")},
        {"a key into a subkey to be made", key(tree), key(tree + "\\Sub\\New\\Deeper")},
        {"a key onto its 32-bit view's own name", key(kRoot + "\\Tree32", "FALSE"),
         key("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\NoxRegOpTest\\Tree32")},
        {"a key of the classes onto its other root", key(classes + "\\K"), key("HKEY_CLASSES_ROOT\\NoxRegOpTest\\K")},
        {"a key into the same key of the classes", key("HKEY_CLASSES_ROOT\\NoxRegOpTest"), key(classes + "\\K\\N")},
        {"a value onto itself", value(tree + "\\V"), value(tree + "\\V")},
        {"a value onto itself in another case", value(tree + "\\V"), value(kRoot + "\\tree\\v")},
        {"a value onto its own key", value(tree + "\\V"), key(tree)},
    };
    const std::string before = Snapshot();
    ASSERT_NE(std::string::npos, before.find("64\\Tree\\Sub\n")) << before;
    ASSERT_NE(std::string::npos, before.find("32\\Tree32\n")) << before;
    ASSERT_NE(std::string::npos, before.find("classes\\K\n")) << before;
    for (const Case& c : cases) {
        for (const char* action : {"Rename", "Move"}) {
            SCOPED_TRACE(std::string(action) + ": " + c.name);
            const DWORD code = std::string(action) == "Rename" ? SI_E_REGISTRY_RENAME : SI_E_REGISTRY_MOVE;
            EXPECT_EQ(static_cast<int>(code), Run(std::string("<Action>") + action + "</Action><From>" + c.from +
                                                  "</From><To>" + c.to + "</To>"));
            EXPECT_EQ(before, Snapshot());
        }
    }
    EXPECT_NE(std::wstring::npos, LogText().find(L"cannot be moved onto itself or into itself"));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Registry rename fail: error code =87"));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Registry move fail: error code =87"));
    // Beside itself is no move onto itself: a value to another name of its key,
    // a key to a sibling whose name begins with its own.
    EXPECT_EQ(
        0, Run("<Action>Rename</Action><From>" + value(tree + "\\V") + "</From><To>" + value(tree + "\\V2") + "</To>"));
    EXPECT_EQ(0, Run("<Action>Move</Action><From>" + key(tree) + "</From><To>" + key(tree + "Two") + "</To>"));
    EXPECT_FALSE(KeyExists(L"SOFTWARE\\NoxRegOpTest\\Tree"));
    EXPECT_EQ("1:10", ValueOf(L"SOFTWARE\\NoxRegOpTest\\TreeTwo", L"V2"));
    EXPECT_EQ("4:4", ValueOf(L"SOFTWARE\\NoxRegOpTest\\TreeTwo\\Sub", L"X"));
    plat::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes", k64) == 0) (void)RegDeleteTreeW(k.get(), L"NoxRegOpTest");
}

// With RollBack on, Create and Delete record what they change, before the
// change; other actions and operations without it record nothing.
TEST_F(RegistryOps, RollBackRecords) {
    const std::string on = "<RollBack>yes</RollBack>";
    EXPECT_EQ(0, Run("<Action>Create</Action><From>" + Value("S", "REG_SZ", "same") + "</From>"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/Product/updates/rollback.xml"));
    {
        std::unique_ptr<CRegOperation> a, b, c, d, e, f;
        EXPECT_EQ(
            0,
            Run("<Action>Create</Action>" + on + "<From>" + Value("New\\Deep\\V", "REG_DWORD", "-2") + "</From>", &a));
        EXPECT_EQ(0, Run("<Action>Create</Action>" + on + "<From>" + Value("S", "REG_SZ", "same") + "</From>", &b));
        EXPECT_NE(std::wstring::npos, LogText().find(L"Same registry value already exist."));
        EXPECT_EQ(0,
                  Run("<Action>Create</Action>" + on + "<From>" + Value("S", "REG_BINARY", "0a,ff") + "</From>", &c));
        EXPECT_EQ(0, Run("<Action>Copy</Action>" + on + "<From>" + Value("S", "REG_SZ", "") + "</From><To>" +
                             Value("S2", "REG_SZ", "") + "</To>",
                         &d));
        EXPECT_EQ(0, Run("<Action>Delete</Action>" + on + "<From>" + Value("S2", "REG_SZ", "") + "</From>", &e));
        EXPECT_EQ(0, Run("<Action>Delete</Action>" + on + "<From><RegKey Location='" + kRoot + "\\New'/></From>", &f));
    }
    const std::string file = folder_ + "/Product/updates/rollback.xml";
    EXPECT_EQ(nox_test::ReadHostFile(std::string(SUITEINSTALLER_GOLDEN) + "/rollback-registry.xml"),
              nox_test::ReadHostFile(file));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(file));
}

}  // namespace
