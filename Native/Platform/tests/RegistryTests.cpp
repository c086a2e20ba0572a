#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostAccounts.h"
#include "KernelObjects.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace {

constexpr LSTATUS kErrorUnsupportedType = 1630;

std::string Utf16(const std::wstring& s, bool nul = true) {
    std::string b = plat::ToUtf16LeBytes(s);
    if (nul) b.append(2, '\0');
    return b;
}

std::string Bytes(std::initializer_list<int> list) {
    std::string b;
    for (int v : list) b.push_back(static_cast<char>(v));
    return b;
}

// Reads a value's type and bytes with the two-call protocol callers use.
LSTATUS Read(HKEY key, const wchar_t* name, DWORD* type, std::string* bytes) {
    DWORD cb = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &cb);
    if (rc != ERROR_SUCCESS) return rc;
    bytes->assign(cb, '\0');
    rc = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &cb);
    bytes->resize(cb);
    return rc;
}

LSTATUS Write(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// The names enumerate(index, name, &length) gives for the indexes 0, 1, ...
// up to the end, which must be ERROR_NO_MORE_ITEMS.
template <class Enumerate>
std::vector<std::wstring> EnumNames(Enumerate enumerate) {
    std::vector<std::wstring> out;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cch = 256;
        LSTATUS rc = enumerate(i, name, &cch);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, rc);
            break;
        }
        out.emplace_back(name, cch);
    }
    return out;
}

std::vector<std::wstring> EnumKeys(HKEY key) {
    return EnumNames([key](DWORD i, wchar_t* name, DWORD* cch) {
        return RegEnumKeyExW(key, i, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
}

std::vector<std::wstring> EnumValueNames(HKEY key) {
    return EnumNames([key](DWORD i, wchar_t* name, DWORD* cch) {
        return RegEnumValueW(key, i, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
}

bool KeyExists(HKEY root, const std::wstring& path, DWORD sam = KEY_READ) {
    plat::RegKey k;
    return k.Open(root, path, sam) == ERROR_SUCCESS;
}

// Two pipes between the test and one forked child, to run steps in lock step.
// A side that dies closes its ends, so the other reads '\0' instead of hanging.
class Channel {
public:
    Channel() {
        if (::pipe(down_) != 0 || ::pipe(up_) != 0) ADD_FAILURE() << "pipe";
    }
    ~Channel() {
        for (int fd : {down_[0], down_[1], up_[0], up_[1]})
            if (fd >= 0) ::close(fd);
    }
    void BecomeParent() { CloseEnds(down_[0], up_[1]); }
    void BecomeChild() { CloseEnds(down_[1], up_[0]); }
    void Send(char c) { (void)!::write(down_[1] >= 0 ? down_[1] : up_[1], &c, 1); }
    char Receive() {
        char c = 0;
        return ::read(down_[0] >= 0 ? down_[0] : up_[0], &c, 1) == 1 ? c : '\0';
    }

private:
    void CloseEnds(int& a, int& b) {
        ::close(a);
        ::close(b);
        a = b = -1;
    }
    int down_[2]{-1, -1};
    int up_[2]{-1, -1};
};

// Every test works below a key of its own under HKCU, emptied first, so that
// the tests also pass when the whole program runs in one process.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = L"Software\\NoxRegistryTests\\" +
                plat::FromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
        ASSERT_EQ(ERROR_SUCCESS, key_.Create(HKEY_CURRENT_USER, base_));
    }
    std::wstring Sub(const std::wstring& rest) const { return base_ + L"\\" + rest; }

    std::wstring base_;
    plat::RegKey key_;
};

// ---------------------------------------------------------------------------
// Values of every type, across processes

struct RawValue {
    std::wstring name;
    DWORD type;
    std::string bytes;
};

std::vector<RawValue> ValuesOfEveryType() {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    std::string large(150000, '\0');
    uint32_t x = 12345;
    for (auto& c : large) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return {
        {L"", REG_SZ, Utf16(L"the default value")},
        {L"Sz", REG_SZ, Utf16(L"C:\\Program Files\\Nox \u00e9\u4e2d\U0001F600")},
        {L"SzWithoutNul", REG_SZ, Utf16(L"abc", false)},
        {L"SzOddLength", REG_SZ, std::string("a\0b", 3)},
        {L"SzEmpty", REG_SZ, std::string()},
        {L"Expand", REG_EXPAND_SZ, Utf16(L"%ProgramData%\\Nox")},
        {L"Multi", REG_MULTI_SZ, Utf16(L"one") + Utf16(L"two") + std::string(2, '\0')},
        {L"Dword", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
        {L"DwordBigEndian", REG_DWORD_BIG_ENDIAN, Bytes({0x12, 0x34, 0x56, 0x78})},
        {L"Qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 0x80})},
        {L"Binary", REG_BINARY, binary},
        {L"BinaryEmpty", REG_BINARY, std::string()},
        {L"BinaryLarge", REG_BINARY, large},
        {L"None", REG_NONE, Bytes({0, 0xFF})},
        {L"Link", REG_LINK, Utf16(L"\\Registry\\Machine\\Software", false)},
        {L"OtherType", 0x7FFF1234u, "xyz"},
    };
}

// 0 when key holds exactly these values (bytes, types and names), else 1 + the index of the first mismatch.
int CheckValues(HKEY key, const std::vector<RawValue>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        DWORD type = 0;
        std::string bytes;
        if (Read(key, values[i].name.c_str(), &type, &bytes) != ERROR_SUCCESS || type != values[i].type ||
            bytes != values[i].bytes)
            return static_cast<int>(i) + 1;
    }
    DWORD count = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, &count, nullptr, nullptr) != ERROR_SUCCESS || count != values.size())
        return 100;
    return 0;
}

TEST_F(RegistryTest, EveryTypeReadsBackByteForByteInAnotherProcess) {
    const auto values = ValuesOfEveryType();
    for (const auto& v : values) ASSERT_EQ(ERROR_SUCCESS, Write(key_.get(), v.name.c_str(), v.type, v.bytes));
    ASSERT_EQ(0, CheckValues(key_.get(), values));

    // The child reads them through its own connection and writes a set of its own.
    pid_t pid = nox_test::RunInChild([&] {
        plat::RegKey k;
        if (k.Open(HKEY_CURRENT_USER, base_) != ERROR_SUCCESS) return 50;
        if (int bad = CheckValues(k.get(), values)) return bad;
        plat::RegKey out;
        if (out.Create(HKEY_CURRENT_USER, Sub(L"FromChild")) != ERROR_SUCCESS) return 51;
        for (const auto& v : values)
            if (Write(out.get(), v.name.c_str(), v.type, v.bytes) != ERROR_SUCCESS) return 52;
        return 0;
    });
    ASSERT_EQ(0, nox_test::WaitChild(pid));

    plat::RegKey fromChild;
    ASSERT_EQ(ERROR_SUCCESS, fromChild.Open(HKEY_CURRENT_USER, Sub(L"FromChild")));
    EXPECT_EQ(0, CheckValues(fromChild.get(), values));
    // The parent's own connection still works after the child is gone.
    EXPECT_EQ(ERROR_SUCCESS, plat::RegSetDword(key_.get(), L"AfterChild", 7));
}

// A key is within itself and its ancestors, whatever names it: another case,
// the 32-bit view's redirection, HKEY_CLASSES_ROOT for HKLM\SOFTWARE\Classes.
TEST_F(RegistryTest, AKeyIsWithinItselfAndItsAncestorsByAnyName) {
    plat::RegKey inner, outer, sibling;
    ASSERT_EQ(ERROR_SUCCESS, inner.Create(HKEY_CURRENT_USER, Sub(L"A\\B\\C")));
    ASSERT_EQ(ERROR_SUCCESS, outer.Open(HKEY_CURRENT_USER, Sub(L"a")));
    ASSERT_EQ(ERROR_SUCCESS, sibling.Create(HKEY_CURRENT_USER, Sub(L"AB")));
    bool within = false;
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(outer.get(), inner.get(), &within));
    EXPECT_TRUE(within);
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(inner.get(), outer.get(), &within));
    EXPECT_FALSE(within);
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(outer.get(), outer.get(), &within));
    EXPECT_TRUE(within);
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(outer.get(), sibling.get(), &within));
    EXPECT_FALSE(within);
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(HKEY_CURRENT_USER, inner.get(), &within));
    EXPECT_TRUE(within);
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(HKEY_LOCAL_MACHINE, inner.get(), &within));
    EXPECT_FALSE(within);

    const std::wstring name = L"NoxRegistryTestsWithin";
    plat::RegKey view32, direct, classes, machineClasses;
    ASSERT_EQ(ERROR_SUCCESS, view32.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + name, KEY_ALL_ACCESS | KEY_WOW64_32KEY));
    ASSERT_EQ(ERROR_SUCCESS, direct.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + name));
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(direct.get(), view32.get(), &within));
    EXPECT_TRUE(within);
    ASSERT_EQ(ERROR_SUCCESS, classes.Create(HKEY_CLASSES_ROOT, name));
    ASSERT_EQ(ERROR_SUCCESS, machineClasses.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes"));
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(machineClasses.get(), classes.get(), &within));
    EXPECT_TRUE(within);
    EXPECT_EQ(ERROR_SUCCESS, plat::RegKeyIsWithin(classes.get(), machineClasses.get(), &within));
    EXPECT_FALSE(within);
    // A key deleted under its handle is no key to compare.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, Sub(L"A").c_str()));
    EXPECT_EQ(ERROR_KEY_DELETED, plat::RegKeyIsWithin(outer.get(), inner.get(), &within));
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\WOW6432Node\\" + name).c_str());
    (void)RegDeleteTreeW(HKEY_CLASSES_ROOT, name.c_str());
}

TEST_F(RegistryTest, DatabaseIsOwnerOnly) {
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key_.get(), L"x", 1));
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(0, ::stat((plat::RegistryDatabasePath() + suffix).c_str(), &st)) << suffix;
        EXPECT_EQ(0600u, st.st_mode & 0777u) << suffix;
    }
    EXPECT_EQ(nox_test::TestDataRoot() + "/registry.db", plat::RegistryDatabasePath());
}

// ---------------------------------------------------------------------------
// Concurrent increments

// One increment of the REG_DWORD "Counter" under keyPath (HKCU), exclusive of
// every other increment; ERROR_SUCCESS when it was counted.
using Increment = std::function<LSTATUS(const std::wstring& keyPath)>;

LSTATUS IncrementInTransaction(const std::wstring& keyPath) {
    HTRANSACTION t = CreateTransaction();
    if (!t) return static_cast<LSTATUS>(GetLastError());
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyTransactedW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key, t, nullptr);
    DWORD value = 0;
    if (rc == ERROR_SUCCESS) rc = plat::RegGetDword(key, L"Counter", &value);
    if (rc == ERROR_SUCCESS) rc = plat::RegSetDword(key, L"Counter", value + 1);
    if (key) RegCloseKey(key);
    if (rc == ERROR_SUCCESS && !CommitTransaction(t)) rc = static_cast<LSTATUS>(GetLastError());
    CloseTransaction(t);
    return rc;
}

// Runs `processes` children that each increment the counter `rounds` times and
// checks that not one increment was lost.
void ExpectNoIncrementLost(const std::wstring& keyPath, int processes, int rounds, const Increment& increment) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, keyPath));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), L"Counter", 0));
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(nox_test::RunInChild([&] {
            for (int i = 0; i < rounds; ++i)
                if (increment(keyPath) != ERROR_SUCCESS) return 1;
            return 0;
        }));
    }
    for (pid_t pid : children) EXPECT_EQ(0, nox_test::WaitChild(pid));
    DWORD value = 0;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(key.get(), L"Counter", &value));
    EXPECT_EQ(static_cast<DWORD>(processes * rounds), value);
}

TEST_F(RegistryTest, TransactedIncrementsFromEightProcessesAreAllCounted) {
    ExpectNoIncrementLost(base_, 8, 200, IncrementInTransaction);
}

// A plain read and write of the value, made exclusive by a machine-wide mutex.
LSTATUS IncrementUnderNamedMutex(const std::wstring& keyPath) {
    std::unique_ptr<plat::NamedMutex> mutex;
    DWORD rc = plat::NamedMutex::Create(L"Global\\NoxRegistryCounter", false, &mutex);
    if (rc) return static_cast<LSTATUS>(rc);
    const DWORD w = mutex->Wait(30000);
    if (w != WAIT_OBJECT_0) return ERROR_TIMEOUT;
    plat::RegKey key;
    LSTATUS result = key.Open(HKEY_CURRENT_USER, keyPath, KEY_ALL_ACCESS);
    DWORD value = 0;
    if (result == ERROR_SUCCESS) result = plat::RegGetDword(key.get(), L"Counter", &value);
    if (result == ERROR_SUCCESS) result = plat::RegSetDword(key.get(), L"Counter", value + 1);
    mutex->Release();
    return result;
}

TEST_F(RegistryTest, IncrementsUnderANamedMutexFromEightProcessesAreAllCounted) {
    ExpectNoIncrementLost(base_, 8, 200, IncrementUnderNamedMutex);
}

TEST_F(RegistryTest, PlainWritesFromSeveralProcessesAllLand) {
    // Every child creates the same keys and writes values of its own, all at once.
    std::vector<pid_t> children;
    for (int p = 0; p < 4; ++p) {
        children.push_back(nox_test::RunInChild([&, p] {
            for (int i = 0; i < 100; ++i) {
                plat::RegKey k;
                if (k.Create(HKEY_CURRENT_USER, Sub(plat::Format(L"Shared\\K%d", i % 10))) != ERROR_SUCCESS) return 1;
                if (plat::RegSetDword(k.get(), plat::Format(L"P%dI%d", p, i), static_cast<DWORD>(i)) != ERROR_SUCCESS)
                    return 2;
            }
            return 0;
        }));
    }
    for (pid_t pid : children) EXPECT_EQ(0, nox_test::WaitChild(pid));
    plat::RegKey shared;
    ASSERT_EQ(ERROR_SUCCESS, shared.Open(key_.get(), L"Shared"));
    auto keys = EnumKeys(shared.get());
    ASSERT_EQ(10u, keys.size());
    size_t values = 0;
    for (const auto& name : keys) {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Open(shared.get(), name));
        values += EnumValueNames(k.get()).size();
    }
    EXPECT_EQ(400u, values);
}

TEST_F(RegistryTest, ThreadsOfOneProcessShareTheRegistry) {
    std::vector<std::thread> threads;
    std::vector<LSTATUS> failures(4, ERROR_SUCCESS);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50 && failures[t] == ERROR_SUCCESS; ++i) {
                plat::RegKey k;
                LSTATUS rc = k.Create(HKEY_CURRENT_USER, Sub(plat::Format(L"T%d", t)));
                if (rc == ERROR_SUCCESS) rc = plat::RegSetDword(k.get(), plat::Format(L"V%d", i), i);
                failures[t] = rc;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(ERROR_SUCCESS, failures[t]);
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_CURRENT_USER, Sub(plat::Format(L"T%d", t))));
        EXPECT_EQ(50u, EnumValueNames(k.get()).size());
    }
}

// ---------------------------------------------------------------------------
// Names

TEST_F(RegistryTest, KeysAndValuesAreFoundWithoutCaseAndKeepTheirCase) {
    DWORD disposition = 0;
    plat::RegKey created;
    ASSERT_EQ(ERROR_SUCCESS, created.Create(key_.get(), L"MixedCase\\\u00c4rger", KEY_ALL_ACCESS, &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    for (const wchar_t* spelling : {L"mixedcase\\\u00e4rger", L"MIXEDCASE\\\u00c4RGER", L"MixedCase\\\u00c4rger\\"}) {
        plat::RegKey again;
        ASSERT_EQ(ERROR_SUCCESS, again.Create(key_.get(), spelling, KEY_ALL_ACCESS, &disposition));
        EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
        EXPECT_TRUE(KeyExists(key_.get(), spelling));
    }
    EXPECT_EQ(std::vector<std::wstring>{L"MixedCase"}, EnumKeys(key_.get()));

    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(created.get(), L"ValueName", L"first"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(created.get(), L"VALUENAME", L"second"));
    std::wstring text;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(created.get(), L"valuename", &text));
    EXPECT_EQ(L"second", text);
    EXPECT_EQ(std::vector<std::wstring>{L"ValueName"}, EnumValueNames(created.get()));

    // The default value is the empty name, whether given as null or empty.
    ASSERT_EQ(ERROR_SUCCESS, Write(created.get(), nullptr, REG_SZ, Utf16(L"default")));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(created.get(), L"", &text));
    EXPECT_EQ(L"default", text);
}

TEST_F(RegistryTest, EnumerationIsInNameOrderWithoutCase) {
    for (const wchar_t* name : {L"beta", L"Alpha", L"GAMMA", L"alpha2", L"_x"}) {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(key_.get(), name));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key_.get(), name, 1));
    }
    const std::vector<std::wstring> expected{L"Alpha", L"alpha2", L"beta", L"GAMMA", L"_x"};
    EXPECT_EQ(expected, EnumKeys(key_.get()));
    EXPECT_EQ(expected, EnumValueNames(key_.get()));

    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key_.get(), &subKeys, &maxSubKey, &values, &maxName, &maxData));
    EXPECT_EQ(5u, subKeys);
    EXPECT_EQ(6u, maxSubKey);
    EXPECT_EQ(5u, values);
    EXPECT_EQ(6u, maxName);
    EXPECT_EQ(4u, maxData);
}

TEST_F(RegistryTest, NamesAreDataNotSql) {
    const std::wstring names[] = {L"O'Brien\"; DROP TABLE RegKeys; --", L"100%_*?[x]", L"\u00fcber \u4e2d"};
    for (const auto& name : names) {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(key_.get(), name));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(k.get(), name, name));
    }
    for (const auto& name : names) {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Open(key_.get(), name));
        std::wstring text;
        ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(k.get(), name, &text));
        EXPECT_EQ(name, text);
    }
    // A pattern character matches only itself.
    EXPECT_FALSE(KeyExists(key_.get(), L"100%"));
    EXPECT_FALSE(KeyExists(key_.get(), L"100a_*?[x]"));
    EXPECT_EQ(3u, EnumKeys(key_.get()).size());
}

// ---------------------------------------------------------------------------
// Error codes

TEST_F(RegistryTest, MissingKeysAndValuesAndBadArguments) {
    HKEY h = reinterpret_cast<HKEY>(uintptr_t{1});
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(key_.get(), L"Missing\\Deeper", 0, KEY_READ, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, Sub(L"Missing").c_str(), 0, KEY_READ, &h));
    DWORD cb = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key_.get(), L"Missing", nullptr, nullptr, nullptr, &cb));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key_.get(), L"Missing"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(key_.get(), L"Missing"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(key_.get(), L"Missing"));
    DWORD dw = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegGetDword(key_.get(), L"Missing", &dw));

    wchar_t name[16];
    DWORD cch = 16;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(key_.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(key_.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr));

    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExW(HKEY_CURRENT_USER, L"\\Software", 0, KEY_READ, &h));

    // A closed handle is refused, not used.
    HKEY closed = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_READ, &closed));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(closed));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(closed));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(closed, L"x", nullptr, nullptr, nullptr, &cb));
}

TEST_F(RegistryTest, QueryFollowsTheMoreDataProtocol) {
    const std::string ten = "0123456789";
    ASSERT_EQ(ERROR_SUCCESS, Write(key_.get(), L"Ten", REG_BINARY, ten));

    DWORD type = 0, cb = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_.get(), L"Ten", nullptr, &type, nullptr, &cb));
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_EQ(10u, cb);

    BYTE buf[16] = {};
    cb = 9;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key_.get(), L"Ten", nullptr, nullptr, buf, &cb));
    EXPECT_EQ(10u, cb);
    cb = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_.get(), L"Ten", nullptr, nullptr, buf, &cb));
    EXPECT_EQ(10u, cb);
    EXPECT_EQ(ten, std::string(reinterpret_cast<char*>(buf), cb));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key_.get(), L"Ten", nullptr, nullptr, buf, nullptr));
    // Type and data may both be left out: the value exists.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key_.get(), L"Ten", nullptr, nullptr, nullptr, nullptr));

    // Enumeration: the name buffer counts its NUL; the data buffer gets the size needed.
    wchar_t name[4];
    DWORD cch = 3;
    cb = sizeof buf;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key_.get(), 0, name, &cch, nullptr, nullptr, buf, &cb));
    EXPECT_EQ(4u, cch);
    cch = 4;
    cb = 4;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key_.get(), 0, name, &cch, nullptr, &type, buf, &cb));
    EXPECT_EQ(10u, cb);
    cch = 4;
    cb = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key_.get(), 0, name, &cch, nullptr, &type, buf, &cb));
    EXPECT_EQ(3u, cch);
    EXPECT_EQ(std::wstring(L"Ten"), name);
    EXPECT_EQ(10u, cb);

    plat::RegKey sub;
    ASSERT_EQ(ERROR_SUCCESS, sub.Create(key_.get(), L"Four"));
    cch = 4;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key_.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(5u, cch);
    wchar_t longer[5];
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(key_.get(), 0, longer, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(4u, cch);
    EXPECT_EQ(std::wstring(L"Four"), longer);
}

TEST_F(RegistryTest, ReadOnlyHandleCannotChangeValues) {
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key_.get(), L"Kept", 1));
    plat::RegKey readOnly;
    ASSERT_EQ(ERROR_SUCCESS, readOnly.Open(HKEY_CURRENT_USER, base_, KEY_READ));
    EXPECT_EQ(ERROR_ACCESS_DENIED, plat::RegSetDword(readOnly.get(), L"Kept", 2));
    EXPECT_EQ(ERROR_ACCESS_DENIED, plat::RegSetDword(readOnly.get(), L"New", 2));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(readOnly.get(), L"Kept"));
    DWORD v = 0;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(readOnly.get(), L"Kept", &v));
    EXPECT_EQ(1u, v);

    // Write-only handles cannot read; generic rights map to key rights.
    plat::RegKey writeOnly;
    ASSERT_EQ(ERROR_SUCCESS, writeOnly.Open(HKEY_CURRENT_USER, base_, KEY_WRITE));
    EXPECT_EQ(ERROR_SUCCESS, plat::RegSetDword(writeOnly.get(), L"Kept", 3));
    EXPECT_EQ(ERROR_ACCESS_DENIED, plat::RegGetDword(writeOnly.get(), L"Kept", &v));
    plat::RegKey generic;
    ASSERT_EQ(ERROR_SUCCESS, generic.Open(HKEY_CURRENT_USER, base_, 0x80000000u | 0x40000000u));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(generic.get(), L"Kept", &v));
    EXPECT_EQ(3u, v);
}

TEST_F(RegistryTest, KeyDeletedUnderAnOpenHandle) {
    HKEY victim = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(key_.get(), L"Victim", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &victim, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(victim, L"v", 1));

    // Deleted by another process, then created again under the same name.
    pid_t pid = nox_test::RunInChild(
        [&] { return static_cast<int>(RegDeleteTreeW(HKEY_CURRENT_USER, Sub(L"Victim").c_str())); });
    ASSERT_EQ(0, nox_test::WaitChild(pid));
    plat::RegKey reborn;
    ASSERT_EQ(ERROR_SUCCESS, reborn.Create(key_.get(), L"Victim"));

    DWORD v = 0, cb = 4;
    wchar_t name[8];
    DWORD cch = 8;
    EXPECT_EQ(ERROR_KEY_DELETED, plat::RegGetDword(victim, L"v", &v));
    EXPECT_EQ(ERROR_KEY_DELETED, plat::RegSetDword(victim, L"v", 2));
    EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValueW(victim, L"v"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(victim, L"v", nullptr, nullptr, nullptr, &cb));
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValueW(victim, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyExW(victim, 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryInfoKeyW(victim, nullptr, nullptr, nullptr, nullptr, nullptr));
    HKEY child = nullptr;
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegCreateKeyExW(victim, L"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
    EXPECT_EQ(nullptr, child);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(victim));

    // The new key is a key of its own.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegGetDword(reborn.get(), L"v", &v));
    EXPECT_EQ(ERROR_SUCCESS, plat::RegSetDword(reborn.get(), L"v", 3));
}

// ---------------------------------------------------------------------------
// Deleting

TEST_F(RegistryTest, DeleteKeyRefusesSubKeysAndDeleteTreeTakesAll) {
    for (const wchar_t* path : {L"A\\B\\C", L"A\\B2", L"AB", L"A2\\X"}) {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(key_.get(), path));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(k.get(), L"v", 1));
    }
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(key_.get(), L"A"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(key_.get(), L"A\\B"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(key_.get(), L"a\\b\\c"));
    EXPECT_FALSE(KeyExists(key_.get(), L"A\\B\\C"));
    EXPECT_TRUE(KeyExists(key_.get(), L"A\\B"));

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(key_.get(), L"A"));
    EXPECT_FALSE(KeyExists(key_.get(), L"A"));
    EXPECT_EQ((std::vector<std::wstring>{L"A2", L"AB"}), EnumKeys(key_.get()));

    // Null sub-key: the key stays, its content goes.
    plat::RegKey a2;
    ASSERT_EQ(ERROR_SUCCESS, a2.Open(key_.get(), L"A2", KEY_ALL_ACCESS));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(a2.get(), L"own", 1));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(a2.get(), nullptr));
    EXPECT_TRUE(KeyExists(key_.get(), L"A2"));
    EXPECT_TRUE(EnumKeys(a2.get()).empty());
    EXPECT_TRUE(EnumValueNames(a2.get()).empty());

    // A hive cannot be deleted.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, L""));
    EXPECT_TRUE(KeyExists(key_.get(), L"AB"));
}

// ---------------------------------------------------------------------------
// Views

TEST_F(RegistryTest, ThirtyTwoBitViewIsRedirectedUnderSoftware) {
    const std::wstring path = L"SOFTWARE\\NoxRegistryTests\\Wow";
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxRegistryTests");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\NoxRegistryTests");

    plat::RegKey k32, k64;
    ASSERT_EQ(ERROR_SUCCESS, k32.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS | KEY_WOW64_32KEY));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(k32.get(), L"Bits", 32));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path, KEY_READ | KEY_WOW64_64KEY));
    ASSERT_EQ(ERROR_SUCCESS, k64.Create(HKEY_LOCAL_MACHINE, path));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(k64.get(), L"Bits", 64));

    DWORD bits = 0;
    plat::RegKey physical;
    ASSERT_EQ(ERROR_SUCCESS, physical.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\NoxRegistryTests\\Wow"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(physical.get(), L"Bits", &bits));
    EXPECT_EQ(32u, bits);
    // Naming WOW6432Node in a 32-bit open does not redirect twice.
    plat::RegKey named32;
    ASSERT_EQ(ERROR_SUCCESS, named32.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\NoxRegistryTests\\Wow",
                                          KEY_READ | KEY_WOW64_32KEY));

    // Below a 32-bit handle, the whole path stays in the 32-bit view.
    plat::RegKey parent32, child;
    ASSERT_EQ(ERROR_SUCCESS,
              parent32.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxRegistryTests", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
    ASSERT_EQ(ERROR_SUCCESS, child.Create(parent32.get(), L"Wow\\Child"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\NoxRegistryTests\\Wow\\Child"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxRegistryTests\\Wow\\Child"));
    plat::RegKey wow;
    ASSERT_EQ(ERROR_SUCCESS, wow.Open(parent32.get(), L"Wow"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(wow.get(), L"Bits", &bits));
    EXPECT_EQ(32u, bits);

    // The 32-bit SOFTWARE key is WOW6432Node itself.
    plat::RegKey software32;
    ASSERT_EQ(ERROR_SUCCESS, software32.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_READ | KEY_WOW64_32KEY));
    auto names = EnumKeys(software32.get());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), L"NoxRegistryTests"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), L"WOW6432Node"));

    // Other hives are not redirected.
    plat::RegKey user32;
    ASSERT_EQ(ERROR_SUCCESS, user32.Create(HKEY_CURRENT_USER, Sub(L"User32"), KEY_ALL_ACCESS | KEY_WOW64_32KEY));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Sub(L"User32")));

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxRegistryTests"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\NoxRegistryTests"));
}

TEST_F(RegistryTest, ClassesRootIsMachineSoftwareClasses) {
    plat::RegKey cls;
    ASSERT_EQ(ERROR_SUCCESS, cls.Create(HKEY_CLASSES_ROOT, L".noxregtest"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(cls.get(), L"", L"NoxFile"));
    plat::RegKey machine;
    ASSERT_EQ(ERROR_SUCCESS, machine.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.NOXREGTEST"));
    std::wstring text;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(machine.get(), L"", &text));
    EXPECT_EQ(L"NoxFile", text);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CLASSES_ROOT, L".noxregtest"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.noxregtest"));
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(RegistryTest, TransactionIsSeenByOthersOnlyAfterCommit) {
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key_.get(), L"Existing", 1));
    Channel ch;
    // Forked before any transaction exists, so that it inherits nothing of one.
    pid_t pid = nox_test::RunInChild([&] {
        ch.BecomeChild();
        auto state = [&]() -> char {
            plat::RegKey k;
            DWORD existing = 0, added = 0;
            if (plat::RegGetDword(key_.get(), L"Existing", &existing) != ERROR_SUCCESS) return 'E';
            bool keyThere = k.Open(key_.get(), L"Added") == ERROR_SUCCESS;
            bool valueThere = keyThere && plat::RegGetDword(k.get(), L"v", &added) == ERROR_SUCCESS;
            if (!keyThere && existing == 1) return 'o';                 // old state
            if (valueThere && added == 5 && existing == 2) return 'n';  // new state
            return '?';
        };
        for (char step = ch.Receive(); step == 's'; step = ch.Receive()) ch.Send(state());
        return 0;
    });
    ch.BecomeParent();
    auto othersSee = [&] {
        ch.Send('s');
        return ch.Receive();
    };
    // Inside t: creates "Added" with v = 5 and sets "Existing" of the test key to 2.
    auto writeInside = [&](HTRANSACTION t, plat::RegKey& added, plat::RegKey& existing) {
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyTransactedW(key_.get(), L"Added", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                         added.put(), nullptr, t, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(added.get(), L"v", 5));
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyTransactedW(HKEY_CURRENT_USER, base_.c_str(), 0, KEY_ALL_ACCESS,
                                                       existing.put(), t, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(existing.get(), L"Existing", 2));
    };

    // Rolled back: nothing of it is ever seen.
    for (int round = 0; round < 2; ++round) {
        HTRANSACTION t = CreateTransaction();
        ASSERT_NE(nullptr, t);
        plat::RegKey added, existing;
        ASSERT_NO_FATAL_FAILURE(writeInside(t, added, existing));
        EXPECT_EQ('o', othersSee());
        if (round == 0) {
            EXPECT_TRUE(RollbackTransaction(t));
        }  // round 1: closed without a commit
        EXPECT_TRUE(CloseTransaction(t));
        EXPECT_EQ('o', othersSee());
        // Handles of an ended transaction do not fall back to plain writes.
        EXPECT_NE(ERROR_SUCCESS, plat::RegSetDword(existing.get(), L"Existing", 3));
    }

    HTRANSACTION t = CreateTransaction();
    ASSERT_NE(nullptr, t);
    {
        plat::RegKey added, existing;
        ASSERT_NO_FATAL_FAILURE(writeInside(t, added, existing));
        // Inside, the transaction sees its own writes; this process outside it does not.
        DWORD v = 0;
        ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(existing.get(), L"Existing", &v));
        EXPECT_EQ(2u, v);
        ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(key_.get(), L"Existing", &v));
        EXPECT_EQ(1u, v);
        EXPECT_EQ('o', othersSee());
        ASSERT_TRUE(CommitTransaction(t));
        EXPECT_FALSE(CommitTransaction(t));
    }
    EXPECT_EQ('n', othersSee());
    EXPECT_TRUE(CloseTransaction(t));
    EXPECT_EQ('n', othersSee());
    ch.Send('q');
    EXPECT_EQ(0, nox_test::WaitChild(pid));
}

// A process that has read through its own connection and then used a
// transaction (which opens a connection of its own) keeps seeing what other
// processes commit: opening a transaction's connection never drops the locks
// of the process's connection, so another process closing the database
// never takes its log away from under it. The other process is the sqlite3
// shell, a whole process that closes its connection when it ends.
TEST_F(RegistryTest, PlainReadsSeeOtherProcessesAfterATransaction) {
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "needs the sqlite3 shell (package sqlite3)";
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key_.get(), L"SeenByOthers", 0));
    for (DWORD round = 1; round <= 3; ++round) {
        DWORD v = 99;
        ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(key_.get(), L"SeenByOthers", &v));
        EXPECT_EQ(round - 1, v);
        HTRANSACTION t = CreateTransaction();
        ASSERT_NE(nullptr, t);
        ASSERT_TRUE(CommitTransaction(t));
        ASSERT_TRUE(CloseTransaction(t));
        plat::ProcessStart shell;
        shell.program = L"/usr/bin/sqlite3";
        const std::wstring update =
            L"UPDATE RegValues SET Data = X'0" + std::to_wstring(round) + L"000000' WHERE Fold = 'SEENBYOTHERS'";
        shell.args = {plat::FromUtf8(plat::RegistryDatabasePath()), update};
        std::string out;
        DWORD code = 1;
        ASSERT_EQ(0u, plat::RunCapturingOutput(shell, &out, &code));
        ASSERT_EQ(0u, code) << out;
        ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(key_.get(), L"SeenByOthers", &v));
        EXPECT_EQ(round, v) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// Typed helpers

TEST_F(RegistryTest, TypedHelpersStoreWhatWindowsProgramsStore) {
    const std::wstring text = L"Nox \u00e9\U0001F600";
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key_.get(), L"S", text));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key_.get(), L"E", L"%TEMP%", REG_EXPAND_SZ));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetMultiString(key_.get(), L"M", {L"a", L"bc"}));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetMultiString(key_.get(), L"M0", {}));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key_.get(), L"D", 0x12345678));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetQword(key_.get(), L"Q", 0x0102030405060708ull));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetBinary(key_.get(), L"B", "\x00\x01", 2));

    const struct {
        const wchar_t* name;
        DWORD type;
        std::string bytes;
    } stored[] = {
        {L"S", REG_SZ, Utf16(text)},
        {L"E", REG_EXPAND_SZ, Utf16(L"%TEMP%")},
        {L"M", REG_MULTI_SZ, Utf16(L"a") + Utf16(L"bc") + std::string(2, '\0')},
        {L"M0", REG_MULTI_SZ, std::string(2, '\0')},
        {L"D", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
        {L"Q", REG_QWORD, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
        {L"B", REG_BINARY, Bytes({0, 1})},
    };
    for (const auto& s : stored) {
        DWORD type = 0;
        std::string bytes;
        ASSERT_EQ(ERROR_SUCCESS, Read(key_.get(), s.name, &type, &bytes)) << s.name;
        EXPECT_EQ(s.type, type) << s.name;
        EXPECT_EQ(s.bytes, bytes) << s.name;
    }

    std::wstring got;
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(key_.get(), L"S", &got, &type));
    EXPECT_EQ(text, got);
    EXPECT_EQ(REG_SZ, type);
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(key_.get(), L"E", &got, &type));
    EXPECT_EQ(L"%TEMP%", got);
    EXPECT_EQ(REG_EXPAND_SZ, type);
    std::vector<std::wstring> list;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetMultiString(key_.get(), L"M", &list));
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"bc"}), list);
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetMultiString(key_.get(), L"M0", &list));
    EXPECT_TRUE(list.empty());
    DWORD dw = 0;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetDword(key_.get(), L"D", &dw));
    EXPECT_EQ(0x12345678u, dw);
    uint64_t qw = 0;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetQword(key_.get(), L"Q", &qw));
    EXPECT_EQ(0x0102030405060708ull, qw);
    std::string bin;
    ASSERT_EQ(ERROR_SUCCESS, plat::RegGetBinary(key_.get(), L"D", &bin, &type));
    EXPECT_EQ(REG_DWORD, type);
    EXPECT_EQ(4u, bin.size());

    // Type mismatches and malformed data are reported, not guessed at.
    EXPECT_EQ(kErrorUnsupportedType, plat::RegGetString(key_.get(), L"D", &got));
    EXPECT_EQ(kErrorUnsupportedType, plat::RegGetDword(key_.get(), L"S", &dw));
    EXPECT_EQ(kErrorUnsupportedType, plat::RegGetQword(key_.get(), L"D", &qw));
    EXPECT_EQ(kErrorUnsupportedType, plat::RegGetMultiString(key_.get(), L"S", &list));
    ASSERT_EQ(ERROR_SUCCESS, Write(key_.get(), L"ShortDword", REG_DWORD, "\x01\x02"));
    EXPECT_EQ(ERROR_INVALID_DATA, plat::RegGetDword(key_.get(), L"ShortDword", &dw));
    // A list that would read back shorter is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, plat::RegSetMultiString(key_.get(), L"Bad", {L"a", L"", L"b"}));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::RegGetMultiString(key_.get(), L"Bad", &list));
}

TEST_F(RegistryTest, StringsWrittenWithoutTerminatorsStillRead) {
    const struct {
        const wchar_t* name;
        DWORD type;
        std::string bytes;
        std::vector<std::wstring> expected;
    } cases[] = {
        {L"NoNul", REG_SZ, Utf16(L"abc", false), {L"abc"}},
        {L"OddByte", REG_SZ, Utf16(L"ab", false) + "x", {L"ab"}},
        {L"InnerNul", REG_SZ, Utf16(L"ab") + Utf16(L"cd"), {L"ab"}},
        {L"Empty", REG_SZ, std::string(), {L""}},
        {L"MultiNoFinalNul", REG_MULTI_SZ, Utf16(L"a") + Utf16(L"b", false), {L"a", L"b"}},
        {L"MultiOneNul", REG_MULTI_SZ, Utf16(L"a") + Utf16(L"b"), {L"a", L"b"}},
        {L"MultiEndsAtEmpty", REG_MULTI_SZ, Utf16(L"a") + Utf16(L"") + Utf16(L"b"), {L"a"}},
        {L"MultiEmpty", REG_MULTI_SZ, std::string(), {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ERROR_SUCCESS, Write(key_.get(), c.name, c.type, c.bytes));
        if (c.type == REG_SZ) {
            std::wstring got;
            ASSERT_EQ(ERROR_SUCCESS, plat::RegGetString(key_.get(), c.name, &got)) << c.name;
            EXPECT_EQ(c.expected.front(), got) << c.name;
        } else {
            std::vector<std::wstring> got;
            ASSERT_EQ(ERROR_SUCCESS, plat::RegGetMultiString(key_.get(), c.name, &got)) << c.name;
            EXPECT_EQ(c.expected, got) << c.name;
        }
    }
}

TEST_F(RegistryTest, RegKeyClosesAndMoves) {
    plat::RegKey a;
    EXPECT_FALSE(a);
    ASSERT_EQ(ERROR_SUCCESS, a.Create(HKEY_CURRENT_USER, Sub(L"Raii")));
    HKEY raw = a.get();
    plat::RegKey b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from key holds nothing
    EXPECT_EQ(raw, b.get());
    b.Close();
    EXPECT_FALSE(b);
    // The handle was really closed.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(raw));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, b.Open(HKEY_CURRENT_USER, Sub(L"Nowhere")));
    EXPECT_FALSE(b);
}

}  // namespace

// The database is the machine's: a thread that impersonates an account which
// may not read the data root still reads and writes the registry, also in a
// transaction and when its process opens the database first while impersonating.
TEST(Registry, AnImpersonatingThreadUsesTheMachinesDatabase) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount user("wreg", "Reg-pw1", false);
    ASSERT_TRUE(user.ok());
    const pid_t child = nox_test::RunInChild([&]() -> int {
        HANDLE token = nullptr;
        if (plat::LogonUser(user.wname(), L".", L"Reg-pw1", LOGON32_LOGON_BATCH, &token) != 0) return 10;
        if (plat::ImpersonateToken(token) != 0) return 11;
        plat::RegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ImpersonatedWrites") != 0) return 12;
        if (plat::RegSetDword(key.get(), L"Plain", 1) != 0) return 13;
        HTRANSACTION txn = CreateTransaction();
        if (!txn) return 14;
        HKEY inside = nullptr;
        if (RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ImpersonatedWrites", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &inside, nullptr, txn, nullptr) != 0)
            return 15;
        const bool set = plat::RegSetDword(inside, L"Transacted", 2) == 0;
        RegCloseKey(inside);
        if (!set || !CommitTransaction(txn)) return 16;
        CloseTransaction(txn);
        return plat::RevertThreadToSelf() == 0 ? 0 : 17;
    });
    ASSERT_EQ(0, nox_test::WaitChild(child));
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ImpersonatedWrites"));
    DWORD plain = 0, transacted = 0;
    EXPECT_EQ(ERROR_SUCCESS, plat::RegGetDword(key.get(), L"Plain", &plain));
    EXPECT_EQ(ERROR_SUCCESS, plat::RegGetDword(key.get(), L"Transacted", &transacted));
    EXPECT_EQ(1u, plain);
    EXPECT_EQ(2u, transacted);
    struct stat st {};
    ASSERT_EQ(0, ::stat(plat::RegistryDatabasePath().c_str(), &st));
    EXPECT_EQ(::getuid(), st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// The handle table: each open key has its own 32-bit value while it is open,
// the roots are their own values, and nothing else is a key.
TEST_F(RegistryTest, OpenKeysHaveThirtyTwoBitValuesWhileOpen) {
    plat::RegKey a, b;
    ASSERT_EQ(ERROR_SUCCESS, a.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NxHandleTable\\A"));
    ASSERT_EQ(ERROR_SUCCESS, b.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NxHandleTable\\A"));
    const uint32_t va = plat::RegKeyHandleValue(a.get());
    const uint32_t vb = plat::RegKeyHandleValue(b.get());
    EXPECT_NE(0u, va);
    EXPECT_NE(va, vb);
    EXPECT_EQ(0u, va % 4);
    EXPECT_LT(vb, 0x80000000u);
    EXPECT_EQ(a.get(), plat::RegKeyFromHandleValue(va));
    EXPECT_EQ(b.get(), plat::RegKeyFromHandleValue(vb));
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS})
        EXPECT_EQ(root, plat::RegKeyFromHandleValue(plat::RegKeyHandleValue(root)));
    for (uint32_t made : {0u, 0x12345678u, 0x80000009u, va + 1}) EXPECT_EQ(nullptr, plat::RegKeyFromHandleValue(made));
    EXPECT_EQ(0u, plat::RegKeyHandleValue(nullptr));
    a.Close();
    EXPECT_EQ(nullptr, plat::RegKeyFromHandleValue(va));
    EXPECT_EQ(b.get(), plat::RegKeyFromHandleValue(vb));
    b.Close();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NxHandleTable");
}
