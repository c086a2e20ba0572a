#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ActivityLog.h"
#include "DataRoot.h"
#include "Files.h"
#include "Handle.h"
#include "HostAccounts.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace {

struct Entry {
    std::wstring time, severity, number, id, jobText, message;
};

std::wstring LogPath() { return plat::FromUtf8(plat::DataRootFolder("Logs") + "/Activity.log"); }

std::vector<Entry> ReadEntries() {
    std::string bytes;
    if (plat::ReadWholeFile(LogPath(), &bytes) != 0) return {};
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    const std::wstring text = plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    std::vector<Entry> entries;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(L"\r\n", start);
        EXPECT_NE(end, std::wstring::npos) << "an entry without its line end";
        if (end == std::wstring::npos) break;
        const std::wstring line = text.substr(start, end - start);
        std::vector<std::wstring> fields;
        size_t p = 0;
        for (;;) {
            const size_t tab = line.find(L'\t', p);
            fields.push_back(line.substr(p, tab == std::wstring::npos ? std::wstring::npos : tab - p));
            if (tab == std::wstring::npos) break;
            p = tab + 1;
        }
        EXPECT_EQ(fields.size(), 6u) << plat::ToUtf8(line);
        if (fields.size() == 6) entries.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
        start = end + 2;
    }
    return entries;
}

void ResetLog() { (void)plat::Fs().Delete(LogPath()); }  // it may be missing

}  // namespace

TEST(ActivityLog, JobEntryCarriesIdSeverityNumberTextAndFilledMessage) {
    ResetLog();
    EXPECT_EQ(JobLogActivity(L"Backup job", 2, 17, 4114, L"X:\\VStore\\disk0000000001.VHD", 5u, L"Access is denied."),
              0u);
    EXPECT_EQ(JobLogActivity(nullptr, 1, 0, 4115, L"65536", L"128", L"X:\\a.Nox"), 0u);
    const auto entries = ReadEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].severity, L"2");
    EXPECT_EQ(entries[0].number, L"17");
    EXPECT_EQ(entries[0].id, L"4114");
    EXPECT_EQ(entries[0].jobText, L"Backup job");
    EXPECT_EQ(entries[0].message,
              L"Failed to access the file X:\\VStore\\disk0000000001.VHD. Error 5: Access is denied.");
    EXPECT_EQ(entries[0].time.size(), 19u);
    EXPECT_EQ(entries[1].jobText, L"");
    EXPECT_EQ(entries[1].message,
              L"A damaged data block was found at logical offset 65536, sector 128, in the file X:\\a.Nox.");
}

TEST(ActivityLog, EngineMessageTakesItsOneTextOnly) {
    ResetLog();
    EXPECT_EQ(LogActivity(2, 7171, L"\\\\srv\\share\\dest"), 0u);
    // An id whose text wants more than one argument is written without filling it in.
    EXPECT_EQ(LogActivity(1, 4114, L"only one"), 0u);
    // Tabs and line breaks in a text cannot break the one-line form.
    EXPECT_EQ(LogActivity(0, 7183, L"a\tb\r\nc"), 0u);
    EXPECT_EQ(LogActivity(0, 12345, L"x"), 0u);
    const auto entries = ReadEntries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_NE(entries[0].message.find(L"\\\\srv\\share\\dest"), std::wstring::npos);
    EXPECT_EQ(entries[1].message, L"Failed to access the file %s. Error %u: %s");
    EXPECT_EQ(entries[2].message, L"The administrator account was updated to a b  c.");
    EXPECT_EQ(entries[3].message, L"Message 12345.");
}

TEST(ActivityLog, LoadStringGivesTextsAndCutsAtTheCapacity) {
    wchar_t buffer[256];
    EXPECT_GT(JobLoadString(4096, buffer, 256), 0u);
    EXPECT_EQ(std::wstring(buffer), L"A data block of the disk image is damaged (checksum error).");
    EXPECT_GT(JobLoadString(0xFFFFFFFFu, buffer, 256), 0u);
    EXPECT_EQ(std::wstring(buffer), L"Unknown error.");
    for (DWORD id = 4096; id <= 4112; ++id) EXPECT_GT(JobLoadString(id, buffer, 256), 0u) << id;
    wchar_t small[6];
    EXPECT_EQ(JobLoadString(4096, small, 6), 5u);
    EXPECT_EQ(std::wstring(small), L"A dat");
    EXPECT_EQ(JobLoadString(4096, nullptr, 6), 0u);
    EXPECT_EQ(JobLoadString(4096, small, 0), 0u);
}

TEST(ActivityLog, WritersOfSeveralProcessesAppendWholeLines) {
    ResetLog();
    constexpr int kProcesses = 4, kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(nox_test::RunInChild([p] {
            for (int i = 0; i < kEach; ++i)
                if (JobLogActivity(L"job", 0, static_cast<DWORD>(p * 1000 + i), 4113, L"C:\\some\\file.Nox") != 0)
                    return 1;
            return 0;
        }));
    }
    for (pid_t c : children) EXPECT_EQ(nox_test::WaitChild(c), 0);
    const auto entries = ReadEntries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kProcesses * kEach));
    std::vector<int> seen(kProcesses, 0);
    for (const Entry& e : entries) {
        EXPECT_EQ(e.message, L"The file C:\\some\\file.Nox is used by another process.");
        const int n = std::stoi(e.number);
        ++seen[n / 1000];
    }
    for (int s : seen) EXPECT_EQ(s, kEach);
}

TEST(ActivityLog, AThreadImpersonatingAnAccountThatMayNotWriteTheLogWritesItsEntryAsTheProcess) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount account("lg", "Lg-acc0unt!", false);
    ASSERT_TRUE(account.ok());
    ResetLog();
    HANDLE token = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, plat::LogonUser(account.wname(), L".", L"Lg-acc0unt!", LOGON32_LOGON_BATCH, &token));
    DWORD impersonated = 1, written = 1;
    bool stillImpersonating = false;
    uid_t actingAs = 0;
    std::thread t([&] {
        impersonated = plat::ImpersonateToken(token);
        if (impersonated != ERROR_SUCCESS) return;
        written = JobLogActivity(L"job", 2, 7, 4116);
        stillImpersonating = plat::IsThreadImpersonating();
        actingAs = ::geteuid();  // the calling thread's own
        plat::RevertThreadToSelf();
    });
    t.join();
    CloseHandle(token);
    ASSERT_EQ(ERROR_SUCCESS, impersonated);
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(stillImpersonating);
    EXPECT_EQ(account.uid(), actingAs);
    const auto entries = ReadEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, L"4116");
    EXPECT_EQ(::geteuid(), nox_test::OwnerOf(plat::ToUtf8(LogPath())));
}
