// The module utilities: path and file helpers, the marker INI file, folder
// destruction, the named-mutex lock across processes, the reboot request and
// the version and DNS exports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Dns.h"
#include "Errors.h"
#include "Ini.h"
#include "Module/ModuleBase.h"
#include "Module/MutexLock.h"
#include "Power.h"
#include "StandbyFuncsUtil.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace fs = std::filesystem;

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

TEST(ModulePaths, TrailingBackslashAndNames) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {{L"", L"\\"}, {L"C:\\x\\", L"C:\\x\\"}, {L"C:\\x", L"C:\\x\\"}, {L"a", L"a\\"}};
    // An empty path still gets a separator, so L"" becomes a lone backslash, while L"C:\\x\\"
    // comes back as it was, without a second one.
    for (const auto& c : cases) EXPECT_EQ(EnsureTrailingBackslash(c.in), c.out) << plat::ToUtf8(c.in);
    EXPECT_TRUE(IsEqualNoCase(L"IntelIde.SYS", L"intelide.sys"));
    EXPECT_FALSE(IsEqualNoCase(L"a", L"b"));
}

TEST(ModulePaths, ModuleFolderAndFileTests) {
    std::wstring folder;
    GetThisModuleFolder(folder);
    ASSERT_FALSE(folder.empty());
    // The folder comes back without a closing slash, so whoever joins a file name to it has to add
    // the separator.
    EXPECT_NE(folder.back(), L'/');
    EXPECT_TRUE(CheckFileExists(folder.c_str()));
    EXPECT_FALSE(CheckFileExists(nullptr));
    EXPECT_FALSE(CheckFileExists(L""));

    std::string dir = nox_test::MakeTempFolder("files");
    nox_test::WriteHostFile(dir + "/a.txt", "x");
    EXPECT_TRUE(CheckFileInFolder(L"a.txt", W(dir)));
    // The file on disk is a.txt, so this match shows that the name is compared without regard to
    // case and that the folder may or may not end in a backslash.
    EXPECT_TRUE(CheckFileInFolder(L"A.TXT", W(dir) + L"\\"));
    EXPECT_FALSE(CheckFileInFolder(L"b.txt", W(dir)));
    EXPECT_FALSE(CheckFileInFolder(L"a.txt", L""));
    EXPECT_EQ(LoadLibraryBesideThisModule(L"no-such-library.so"), nullptr);
    // A name that climbs out of the module's folder gives a null handle, the same result as a
    // library that does not exist.
    EXPECT_EQ(LoadLibraryBesideThisModule(L"..\\x.so"), nullptr);
}

TEST(MarkerIni, BytesAndProfileUse) {
    std::string dir = nox_test::MakeTempFolder("ini");
    // The host folder is joined with a backslash on purpose: the file must turn up as
    // dir/pending.ini, which the host-side reads below rely on.
    std::wstring path = W(dir) + L"\\pending.ini";
    ASSERT_EQ(_CreateIniWithUnicodePrefix(path.c_str()), 0u);
    std::string bytes = nox_test::ReadHostFile(dir + "/pending.ini");
    // The expected file is the UTF-16LE byte order mark (2 bytes), the seven characters of the
    // section header (14 bytes) and one UTF-16 zero (2 bytes), 18 in all.
    std::string expect("\xFF\xFE", 2);
    expect += plat::ToUtf16LeBytes(L"[ZQSIG]");
    expect.append(2, '\0');
    ASSERT_EQ(bytes, expect);
    ASSERT_EQ(bytes.size(), 18u);

    // The profile functions add their sections after the marker, in UTF-16.
    ASSERT_EQ(plat::WritePrivateProfileString(L"Snap", L"Vm", L"guest-1", path), 0u);
    EXPECT_EQ(plat::GetPrivateProfileString(L"Snap", L"Vm", L"", path), L"guest-1");
    bytes = nox_test::ReadHostFile(dir + "/pending.ini");
    // Adding a section rewrites the file's contents, and the byte order mark has to stay in front
    // for the file to be read as UTF-16.
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));

    // A second creation replaces the file.
    ASSERT_EQ(_CreateIniWithUnicodePrefix(path.c_str()), 0u);
    // Equality with the first bytes also proves that the Snap section written in between is gone.
    EXPECT_EQ(nox_test::ReadHostFile(dir + "/pending.ini"), expect);
}

TEST(MarkerIni, MissingFolderAndNullPath) {
    std::string dir = nox_test::MakeTempFolder("ini");
    std::wstring path = W(dir) + L"\\missing\\x.ini";
    EXPECT_EQ(_CreateIniWithUnicodePrefix(path.c_str()), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(dir + "/missing"));
    // The null path is answered with an HRESULT (E_INVALIDARG), whereas the missing folder above
    // gives a plain Win32 code, so callers can't treat the two alike.
    EXPECT_EQ(_CreateIniWithUnicodePrefix(nullptr), 0x80070057u);
}

TEST(DestroyDirectory, RemovesTreeWithoutFollowingLinks) {
    std::string dir = nox_test::MakeTempFolder("destroy");
    std::string outside = nox_test::MakeTempFolder("keep");
    nox_test::WriteHostFile(outside + "/precious", "keep me");
    std::string root = dir + "/victim";
    fs::create_directories(root + "/l1/l2");
    nox_test::WriteHostFile(root + "/a", "1");
    nox_test::WriteHostFile(root + "/l1/b", "2");
    nox_test::WriteHostFile(root + "/l1/l2/c", "3");
    // The link has to be removed itself, or its parent folders could not go, but what it points to
    // must survive.
    fs::create_directory_symlink(outside, root + "/l1/link");
    EXPECT_EQ(DestroyDirectory(W(root).c_str()), 0u);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(nox_test::ReadHostFile(outside + "/precious"), "keep me");
}

TEST(DestroyDirectory, RefusedCases) {
    std::string dir = nox_test::MakeTempFolder("destroy");
    EXPECT_EQ(DestroyDirectory(nullptr), ERROR_INVALID_PARAMETER);
    // A folder that does not exist is reported as access denied, not as path not found.
    EXPECT_EQ(DestroyDirectory(W(dir + "/none").c_str()), ERROR_ACCESS_DENIED);
}

TEST(DestroyDirectory, NoWriteAccessDeletesNothing) {
    if (geteuid() == 0) {
        // Root passes every permission check: drop to an unprivileged user in a child.
        std::string dir = nox_test::MakeTempFolder("destroy");
        fs::create_directories(dir + "/ro/sub");
        nox_test::WriteHostFile(dir + "/ro/sub/f", "x");
        ::chmod(dir.c_str(), 0755);
        ::chmod((dir + "/ro").c_str(), 0555);
        ::chmod(nox_test::TestDataRoot().c_str(), 0755);
        // The group is dropped before the user, since after setuid the process could no longer
        // change its group. The result travels as the child's exit code, which holds small values
        // only; ERROR_ACCESS_DENIED is 5, and 99 is kept for a failed change of user.
        pid_t pid = nox_test::RunInChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
            return static_cast<int>(DestroyDirectory(W(dir + "/ro").c_str()));
        });
        int code = nox_test::WaitChild(pid);
        if (code == 99) GTEST_SKIP() << "cannot change to an unprivileged user";
        EXPECT_EQ(code, static_cast<int>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(fs::exists(dir + "/ro/sub/f"));
        ::chmod((dir + "/ro").c_str(), 0755);
        return;
    }
    std::string dir = nox_test::MakeTempFolder("destroy");
    fs::create_directories(dir + "/ro/sub");
    nox_test::WriteHostFile(dir + "/ro/sub/f", "x");
    ::chmod((dir + "/ro").c_str(), 0555);
    EXPECT_EQ(DestroyDirectory(W(dir + "/ro").c_str()), ERROR_ACCESS_DENIED);
    // Only ro is read-only; sub is still writable by its owner, so a removal working from the
    // leaves up would have deleted f before failing at ro. Its survival shows that access is
    // checked before anything is deleted.
    EXPECT_TRUE(fs::exists(dir + "/ro/sub/f"));
    ::chmod((dir + "/ro").c_str(), 0755);
}

IMutextLock* MakeLock(const std::wstring& name) {
    IMutextLock* lock = nullptr;
    // EXPECT is used because ASSERT can't return from a function with a result; callers therefore
    // check the pointer for null. TRUE has the mutex created at once, so Lock may follow without
    // Create.
    EXPECT_EQ(CreateInstanceMutexLockWin32(name, 0x1F0001, &lock, TRUE), S_OK);
    return lock;
}

TEST(MutexLock, HeldByAnotherProcess) {
    const std::wstring name = L"Global\\StandbyFuncsTestLock";
    // The pipes fix the order: the child signals held once it owns the mutex, and keeps it until
    // done arrives, so the failed attempt in between can't depend on timing.
    nox_test::SignalPipe held, done;
    pid_t pid = nox_test::RunInChild([&] {
        IMutextLock* lock = MakeLock(name);
        if (!lock || lock->Lock(INFINITE) != S_OK) return 1;
        held.Send();
        done.Receive();
        lock->Unlock();
        lock->Release();
        return 0;
    });
    ASSERT_TRUE(held.Receive());
    IMutextLock* lock = MakeLock(name);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->Lock(0), E_FAIL);
    done.Send();
    // Waiting for the child's exit first means the mutex has been given back before the next Lock.
    EXPECT_EQ(nox_test::WaitChild(pid), 0);
    EXPECT_EQ(lock->Lock(5000), S_OK);
    EXPECT_EQ(lock->Unlock(), S_OK);
    // The mutex was already released one line up, so a second Unlock fails with the not-owner
    // code.
    EXPECT_EQ(lock->Unlock(), HRESULT_FROM_WIN32(ERROR_NOT_OWNER));
    lock->Release();
}

TEST(MutexLock, CountsAndNotImplemented) {
    IMutextLock* lock = nullptr;
    ASSERT_EQ(CreateInstanceMutexLockWin32(L"", 0, &lock, FALSE), S_OK);
    EXPECT_EQ(lock->Lock(0), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));  // not created yet
    EXPECT_EQ(lock->Create(), S_OK);
    void* other = nullptr;
    EXPECT_EQ(lock->QueryInterface(GUID{}, &other), E_NOTIMPL);
    // The object starts with one reference: AddRef makes it 2, Release 1, and the last Release
    // below returns 0, after which the pointer must not be used.
    EXPECT_EQ(lock->AddRef(), 2u);
    EXPECT_EQ(lock->Release(), 1u);
    EXPECT_EQ(lock->Lock(0), S_OK);
    EXPECT_EQ(lock->Unlock(), S_OK);
    EXPECT_EQ(lock->Close(), S_OK);
    EXPECT_EQ(lock->Release(), 0u);
    EXPECT_EQ(CreateInstanceMutexLockWin32(L"x", 0, nullptr, TRUE), E_INVALIDARG);
}

// Records restart requests; nothing reaches the machine.
class RecordingPower : public plat::IPowerControl {
public:
    DWORD ExitWindows(UINT flags, DWORD reason) override {
        ++calls;
        lastFlags = flags;
        lastReason = reason;
        return answer;
    }
    int calls = 0;
    UINT lastFlags = 0;
    // Starts at a value no test expects, so finding 0 later proves that the reason was really
    // passed in.
    DWORD lastReason = 99;
    DWORD answer = 0;
};

class Reboot : public ::testing::Test {
protected:
    // SetPower hands back the control it replaces. TearDown puts that one back before power_ is
    // destroyed, so no pointer to a dead recorder stays installed.
    void SetUp() override { previous_ = plat::SetPower(&power_); }
    void TearDown() override { plat::SetPower(previous_); }
    RecordingPower power_;
    plat::IPowerControl* previous_ = nullptr;
};

TEST_F(Reboot, GoesThroughThePowerControl) {
    if (geteuid() != 0) {
        EXPECT_EQ(RebootSystem(true), ERROR_NOT_ALL_ASSIGNED);
        EXPECT_EQ(power_.calls, 0);
        GTEST_SKIP() << "refused without root, as it must; the calls through the power control need root";
    }
    const struct {
        bool force;
        DWORD answer;
        UINT flags;
    } cases[] = {
        {false, 0, EWX_REBOOT}, {true, 0, EWX_REBOOT | EWX_FORCEIFHUNG}, {false, ERROR_GEN_FAILURE, EWX_REBOOT}};
    // In the third row the power control answers with an error, yet RebootSystem still returns 0:
    // its result does not carry that answer.
    for (const auto& c : cases) {
        power_.answer = c.answer;
        EXPECT_EQ(RebootSystem(c.force), 0u);
        EXPECT_EQ(power_.lastFlags, c.flags);
        EXPECT_EQ(power_.lastReason, 0u);
    }
    EXPECT_EQ(power_.calls, 3);
    // The privilege is given up again afterwards.
    HANDLE token = nullptr;
    ASSERT_EQ(plat::OpenProcessToken(&token), 0u);
    EXPECT_FALSE(plat::IsTokenPrivilegeEnabled(token, SE_SHUTDOWN_NAME));
    CloseHandle(token);
    // Without the privilege the request is refused before the power control.
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    // The count is still 3, so the refused call never got as far as the recorder.
    EXPECT_EQ(power_.calls, 3);
}

TEST(HostVersion, ComparedInOrder) {
    // This build answers as Windows 10.0 without a service pack.
    const struct {
        DWORD major, minor;
        WORD spMajor, spMinor;
        BOOL expect;
    } cases[] = {{6, 1, 0, 0, TRUE},   {10, 0, 0, 0, TRUE},  {5, 2, 3, 0, TRUE},
                 {10, 1, 0, 0, FALSE}, {11, 0, 0, 0, FALSE}, {10, 0, 1, 0, FALSE}};
    // The first differing part decides: 5.2 SP3 is met because 10 exceeds 5, whatever the service
    // pack, while 10.0 SP1 ties on both version numbers and fails on the service pack.
    for (const auto& c : cases) {
        EXPECT_EQ(HA_IsHostOSGreaterEqual(c.major, c.minor, c.spMajor, c.spMinor), c.expect)
            << c.major << "." << c.minor << " SP" << c.spMajor << "." << c.spMinor;
    }
}

// One DNS answer message: www.example.test CNAME host.example.test, which has
// two A records.
std::vector<BYTE> CnameAnswer() {
    std::vector<BYTE> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
    auto name = [&](std::initializer_list<const char*> labels) {
        for (const char* l : labels) {
            m.push_back(static_cast<BYTE>(std::strlen(l)));
            m.insert(m.end(), l, l + std::strlen(l));
        }
        m.push_back(0);
    };
    name({"www", "example", "test"});
    m.insert(m.end(), {0, 1, 0, 1});  // question: A, IN
    // CNAME record: name pointer to offset 12, type 5.
    m.insert(m.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60});
    std::vector<BYTE> target;
    // The length of the record data is known only after the name is written, so its place is kept
    // as an index; a pointer would not survive the vector growing.
    size_t rdlenAt = m.size();
    m.insert(m.end(), {0, 0});
    size_t start = m.size();
    name({"host", "example", "test"});
    size_t hostAt = start;
    // Only the low byte is filled, enough for the 19 bytes of host.example.test.
    m[rdlenAt + 1] = static_cast<BYTE>(m.size() - start);
    for (BYTE last : {BYTE{7}, BYTE{8}}) {
        // Each A record names its owner by a pointer to the CNAME's target at offset 46 (12
        // header, 22 question, 10 record start, 2 length). The offset must stay below 256 to fit
        // the single byte used here.
        m.insert(m.end(), {0xC0, static_cast<BYTE>(hostAt), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, last});
    }
    return m;
}

TEST(DnsLookup, OnlyAddressRecordsAndBadInput) {
    std::vector<BYTE> m = CnameAnswer();
    std::vector<plat::Ipv4Address> found;
    ASSERT_EQ(plat::ParseDnsAnswerA(m.data(), m.size(), &found), 0u);
    // Three answers are in the message, but the CNAME adds no address, leaving two.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(plat::Ipv4ToText(found[0]), L"192.0.2.7");
    EXPECT_EQ(plat::Ipv4ToText(found[1]), L"192.0.2.8");
    // A message cut inside its answers does not parse.
    found.clear();
    // Each A record ends in its four address bytes, so cutting three leaves the last one with a
    // single byte of its address.
    EXPECT_EQ(plat::ParseDnsAnswerA(m.data(), m.size() - 3, &found), DNS_ERROR_BAD_PACKET);

    std::vector<std::wstring> list;
    EXPECT_EQ(GetIpAddressFromDns(L"", list), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(list.empty());
}

}  // namespace
