// SQL Server and Exchange log purge intervals: when a purge falls due and
// what the check keeps in the registry.
#include <gtest/gtest.h>

#include "HistoryTestSupport.h"
#include "Records/BackupHistory.h"

using namespace history_test;

namespace {

const std::wstring kProduct = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";
constexpr uint64_t kT0 = 130174023010000000ull;  // 2013-07-04 09:05:01

class LogPurgeInterval : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kProduct + L"\\vSphereVMInstUUID").c_str());
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct));
        for (const wchar_t* v :
             {L"PurgeSqlLogDays", L"PurgeSqlLogSuccessDate", L"PurgeExchangeLogDays", L"PurgeExchangeLogSuccessDate"})
            RegDeleteValueW(k.get(), v);
    }

    static DWORD Check(uint64_t now, DWORD days, DWORD sql = 1) {
        const FILETIME ft = plat::U64ToFileTime(now);
        return QxCheckNeedToPurgeLog(&ft, days, sql);
    }
    // The value's text, or "<none>"; *bytes gets its stored size.
    static std::wstring Value(const std::wstring& key, const wchar_t* name, DWORD* bytes = nullptr) {
        plat::RegKey k;
        if (k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ)) return L"<none>";
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(k.get(), name, nullptr, &type, nullptr, &size)) return L"<none>";
        if (bytes) *bytes = size;
        std::wstring text;
        plat::RegGetString(k.get(), name, &text);
        return text;
    }
    static void Set(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, key));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(k.get(), name, text));
    }
    static std::wstring Text(uint64_t t) { return std::to_wstring(t); }

    InstallFolder inst;
};

}  // namespace

TEST_F(LogPurgeInterval, FirstCheckStartsTheIntervalAndIsDueUntilConfirmed) {
    EXPECT_EQ(1u, Check(kT0, 7));
    DWORD bytes = 0;
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeSqlLogDays", &bytes));
    // Stored without the terminating zero.
    EXPECT_EQ(Text(kT0).size() * 2, bytes);
    EXPECT_EQ(L"0", Value(kProduct, L"PurgeSqlLogSuccessDate", &bytes));
    EXPECT_EQ(2u, bytes);

    // A minute later: still due, the purge was not confirmed; nothing moves.
    EXPECT_EQ(1u, Check(kT0 + kMinute, 7));
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeSqlLogDays"));

    // Confirmed: a day later it is not due.
    Set(kProduct, L"PurgeSqlLogSuccessDate", Text(kT0));
    EXPECT_EQ(0u, Check(kT0 + kDay, 7));
    // Exchange keeps its own values.
    EXPECT_EQ(L"<none>", Value(kProduct, L"PurgeExchangeLogDays"));
    EXPECT_EQ(1u, Check(kT0, 7, 0));
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeExchangeLogDays"));
}

TEST_F(LogPurgeInterval, ToleranceBoundaryOfOneDay) {
    struct Case {
        uint64_t elapsed;
        DWORD due;
    };
    const uint64_t edge = 23 * kHour + 57 * kMinute;
    const Case cases[] = {
        {edge + 10 * kSecond, 1},
        {edge + 9 * kSecond, 0},
        {864000000000ull - 1705032704ull, 1},
        {864000000000ull - 1705032704ull - 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        Set(kProduct, L"PurgeSqlLogDays", Text(kT0));
        Set(kProduct, L"PurgeSqlLogSuccessDate", Text(kT0));
        EXPECT_EQ(c.due, Check(kT0 + c.elapsed, 1));
        // A due check starts the next interval now.
        EXPECT_EQ(Text(c.due ? kT0 + c.elapsed : kT0), Value(kProduct, L"PurgeSqlLogDays"));
        EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeSqlLogSuccessDate"));
    }
}

TEST_F(LogPurgeInterval, ZeroDaysForgetsTheBookkeeping) {
    Set(kProduct, L"PurgeSqlLogDays", Text(kT0));
    Set(kProduct, L"PurgeSqlLogSuccessDate", L"0");
    EXPECT_EQ(0u, Check(kT0 + 30 * kDay, 0));
    EXPECT_EQ(L"<none>", Value(kProduct, L"PurgeSqlLogDays"));
    EXPECT_EQ(L"<none>", Value(kProduct, L"PurgeSqlLogSuccessDate"));
}

TEST_F(LogPurgeInterval, MissingSuccessValueIsTakenFromTheExpectedOne) {
    Set(kProduct, L"PurgeSqlLogDays", Text(kT0));
    EXPECT_EQ(0u, Check(kT0 + kDay, 7));
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeSqlLogSuccessDate"));

    {
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, kProduct, KEY_ALL_ACCESS));
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(k.get(), L"PurgeSqlLogSuccessDate"));
    }
    EXPECT_EQ(1u, Check(kT0 + 8 * kDay, 7));
    EXPECT_EQ(Text(kT0 + 8 * kDay), Value(kProduct, L"PurgeSqlLogDays"));
}

TEST_F(LogPurgeInterval, ExpectedTimeInTheFutureCountsAsElapsed) {
    Set(kProduct, L"PurgeSqlLogDays", Text(kT0 + kDay));
    Set(kProduct, L"PurgeSqlLogSuccessDate", Text(kT0 + kDay));
    EXPECT_EQ(1u, Check(kT0, 7));
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeSqlLogDays"));
}

TEST_F(LogPurgeInterval, AnExpectedTimeBeyondSixtyFourBitsIsReadAsTheLatestTime) {
    // 2^64 + kT0: a reader that wraps would see kT0 and find nothing elapsed.
    const std::wstring beyond = L"18576918096719551616";
    Set(kProduct, L"PurgeSqlLogDays", beyond);
    Set(kProduct, L"PurgeSqlLogSuccessDate", beyond);
    EXPECT_EQ(1u, Check(kT0, 7));
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeSqlLogDays"));
}

TEST_F(LogPurgeInterval, LongIntervalsDoNotWrap) {
    Set(kProduct, L"PurgeSqlLogDays", Text(kT0));
    Set(kProduct, L"PurgeSqlLogSuccessDate", Text(kT0));
    // 21350399 days times the day's 100-ns units pass 2^64 by less than a day.
    EXPECT_EQ(0u, Check(kT0 + 400 * kDay, 21350399u));
    EXPECT_EQ(0u, Check(kT0 + 400 * kDay, 0xFFFFFFFFu));
}

TEST_F(LogPurgeInterval, PerMachineKeys) {
    const FILETIME ft = plat::U64ToFileTime(kT0);
    const std::wstring vmKey = kProduct + L"\\vSphereVMInstUUID\\5003c1f2-aaaa";
    EXPECT_EQ(1u, QxCheckNeedToPurgeLogPerMachine(&ft, 3, 1, L"5003c1f2-aaaa"));
    EXPECT_EQ(Text(kT0), Value(vmKey, L"PurgeSqlLogDays"));
    EXPECT_EQ(L"<none>", Value(kProduct, L"PurgeSqlLogDays"));

    EXPECT_EQ(1u, QxCheckNeedToPurgeLogPerMachine(&ft, 3, 0, L""));
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeExchangeLogDays"));
    EXPECT_EQ(1u, QxCheckNeedToPurgeLogPerMachine(&ft, 3, 1, nullptr));
    EXPECT_EQ(Text(kT0), Value(kProduct, L"PurgeSqlLogDays"));

    // The UUID names one key, nothing above or beside it.
    for (const wchar_t* bad : {L"..\\..\\Other", L"a\\b", L".."}) {
        SetLastError(0);
        EXPECT_EQ(0u, QxCheckNeedToPurgeLogPerMachine(&ft, 3, 1, bad));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    EXPECT_EQ(L"<none>", Value(L"SOFTWARE\\ZQ\\Other", L"PurgeSqlLogDays"));
}

TEST_F(LogPurgeInterval, NullTime) {
    SetLastError(0);
    EXPECT_EQ(0u, QxCheckNeedToPurgeLog(nullptr, 7, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    SetLastError(0);
    EXPECT_EQ(0u, QxCheckNeedToPurgeLogPerMachine(nullptr, 7, 1, L"x"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}
