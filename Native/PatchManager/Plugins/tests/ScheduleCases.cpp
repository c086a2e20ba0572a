// When the scheduler's automatic check is due: a fixed clock and an
// in-memory store of the last successful run stand in for the world.
#include <ctime>

#include "PluginFixture.h"
#include "ScheduleSeam.h"

namespace {

using plugin_test::PluginRules;
using plugin_test::TestManager;

// Local time is UTC here; the stored time is kept in memory.
class FixedSchedule : public plugin::ScheduleSeam {
public:
    time_t now = 0;
    bool stored = false;
    time_t value = 0;
    int writes = 0;

    time_t Now() override { return now; }
    void ToLocalTime(time_t when, tm* out) override { (void)gmtime_r(&when, out); }
    time_t FromLocalTime(tm* when) override { return timegm(when); }
    int ReadLastSuccess(time_t* when) override {
        if (!stored) return kNoValue;
        *when = value;
        return kDone;
    }
    int WriteLastSuccess(time_t when) override {
        stored = true;
        value = when;
        ++writes;
        return kDone;
    }
};

// 2026-12-28 is a Monday.
time_t At(int day, int hour, int minute) {
    tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}
constexpr int kMonday = 28, kTuesday = 29;

class ScheduleRules : public PluginRules {
protected:
    void SetUp() override {
        PluginRules::SetUp();
        plugin::ResetScheduleTimes();
        plugin::SetScheduleSeam(&clock_);
    }
    void TearDown() override {
        plugin::SetScheduleSeam(nullptr);
        PluginRules::TearDown();
    }
    // A scheduler call of a ready manager at now with the reference time.
    int Ask(TestManager& manager, time_t reference, CProductList* list) {
        EXPECT_EQ(1, manager.Initialise());
        return manager.CanRequestBeCreatedFromScheduler(reference, list);
    }
    FixedSchedule clock_;
};

struct Row {
    const char* name;
    const char* settings;  // lines of section Schedule
    int day, hour, minute;
    time_t sinceReference;    // seconds between the reference time and now
    time_t sinceLastSuccess;  // seconds since the last successful run; -1 none stored
    int expected;
};

const Row kRows[] = {
    {"window opens 9 minutes before", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 13, 51, 3600, 60, 1},
    {"window closes 9 minutes after", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 14, 9, 3600, 60, 1},
    {"10 minutes before is outside", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 13, 50, 3600, 60, 0},
    {"10 minutes after is outside", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 14, 10, 3600, 60, 0},
    {"no hour never opens the window", "AutoCheckUpdate=1\r\n", kMonday, 14, 0, 3600, 60, 0},
    {"hour -1 never opens the window", "AutoCheckUpdate=1\r\nHour=-1\r\n", kMonday, 0, 0, 3600, 60, 0},
    {"hour 0 does not wrap to 23:55", "AutoCheckUpdate=1\r\nHour=0\r\n", kMonday, 23, 55, 3600, 60, 0},
    {"weekday 2 is Monday", "AutoCheckUpdate=1\r\nWeekDay=2\r\nHour=14\r\n", kMonday, 14, 0, 3600, 60, 1},
    {"weekday 2 on a Tuesday", "AutoCheckUpdate=1\r\nWeekDay=2\r\nHour=14\r\n", kTuesday, 14, 0, 3600, 60, 0},
    {"weekday 65536 is every day", "AutoCheckUpdate=1\r\nWeekDay=65536\r\nHour=14\r\n", kTuesday, 14, 0, 3600, 60, 1},
    {"daily run missed by a second", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 9, 0, 3600, 86401, 1},
    {"daily run exactly a day ago", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 9, 0, 3600, 86400, 0},
    {"weekly run a day ago", "AutoCheckUpdate=1\r\nWeekDay=2\r\nHour=14\r\n", kTuesday, 9, 0, 3600, 86401, 0},
    {"weekly run missed", "AutoCheckUpdate=1\r\nWeekDay=2\r\nHour=14\r\n", kTuesday, 9, 0, 3600, 604801, 1},
    {"first call 659 s after the reference", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 14, 0, 659, 60, 0},
    {"first call 661 s after the reference", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 14, 0, 661, 60, 1},
    {"first call exactly 660 s after", "AutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 14, 0, 660, 60, 0},
    {"disabled updates", "DisableActiveUpdate=1\r\nAutoCheckUpdate=1\r\nHour=14\r\n", kMonday, 14, 0, 3600, 999999, 0},
    {"no automatic check", "AutoCheckUpdate=0\r\nHour=14\r\n", kMonday, 14, 0, 3600, 999999, 0},
};

TEST_F(ScheduleRules, EveryRow) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        plugin::ResetScheduleTimes();
        WriteSettings(std::string("[Schedule]\r\n") + row.settings);
        clock_.now = At(row.day, row.hour, row.minute);
        clock_.stored = row.sinceLastSuccess >= 0;
        clock_.value = clock_.now - row.sinceLastSuccess;
        TestManager manager;
        CProductList list;
        EXPECT_EQ(row.expected, Ask(manager, clock_.now - row.sinceReference, &list));
        // A yes fills the list with the product's releases.
        EXPECT_EQ(row.expected ? 2u : 0u, list.Count());
    }
}

TEST_F(ScheduleRules, AYesListsEveryReleaseOfTheProduct) {
    WriteSettings("[Schedule]\r\nAutoCheckUpdate=1\r\nHour=14\r\n");
    clock_.now = At(kMonday, 14, 0);
    clock_.stored = true;
    clock_.value = clock_.now - 60;
    TestManager manager;
    CProductList list;
    ASSERT_EQ(1, Ask(manager, clock_.now - 3600, &list));
    ASSERT_EQ(2u, list.Count());
    const CProduct* second = list.Find(L"44444005712");
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ(L"Nox Common", second->Name);
    EXPECT_STREQ(L"1", second->MinorVersion);
    EXPECT_STREQ(L"2", second->ServicePack);
    EXPECT_NE(nullptr, list.Find(L"44444005700"));
}

TEST_F(ScheduleRules, TwoCallsInOneWindowGiveOneRequest) {
    WriteSettings("[Schedule]\r\nAutoCheckUpdate=1\r\nHour=14\r\n");
    clock_.stored = true;
    clock_.now = At(kMonday, 13, 55);
    clock_.value = clock_.now - 60;
    TestManager manager;
    CProductList first, second;
    EXPECT_EQ(1, Ask(manager, clock_.now - 3600, &first));
    clock_.now += 300;
    EXPECT_EQ(0, Ask(manager, 0, &second));
    // Another manager of the same plug-in shares the time of the last request.
    TestManager other;
    other.m_iFirstCall = 0;
    clock_.now += 60;
    EXPECT_EQ(0, Ask(other, 0, &second));
    EXPECT_EQ(0u, second.Count());
}

TEST_F(ScheduleRules, WithoutAutomaticCheckTheFirstCallStillTakesTheReferenceAndStoresNow) {
    WriteSettings("[Schedule]\r\nAutoCheckUpdate=0\r\nHour=14\r\n");
    clock_.now = At(kMonday, 13, 55);
    TestManager manager;
    CProductList list;
    EXPECT_EQ(0, Ask(manager, clock_.now - 10, &list));
    // The missing last success became the current time.
    EXPECT_TRUE(clock_.stored);
    EXPECT_EQ(clock_.now, clock_.value);
    EXPECT_EQ(0, manager.m_iFirstCall);
    // The flag is spent: the later reference time no longer counts, so 70 s
    // after the first reference the window stays shut.
    WriteSettings("[Schedule]\r\nAutoCheckUpdate=1\r\nHour=14\r\n");
    clock_.now += 60;
    EXPECT_EQ(0, Ask(manager, clock_.now - 100000, &list));
    EXPECT_EQ(0u, list.Count());
}

TEST_F(ScheduleRules, AStoredZeroCountsFromTheLastRequest) {
    WriteSettings("[Schedule]\r\nAutoCheckUpdate=1\r\nHour=14\r\n");
    clock_.now = At(kMonday, 9, 0);
    clock_.stored = true;
    clock_.value = 0;
    TestManager manager;
    CProductList list;
    // The zero is replaced by now before the rules run: not missed.
    EXPECT_EQ(0, Ask(manager, clock_.now - 2 * 86400, &list));
    EXPECT_EQ(clock_.now, clock_.value);
    EXPECT_EQ(1, clock_.writes);
}

TEST_F(ScheduleRules, TheRealStoreKeepsTheTimeInTheKeyOfTheMode) {
    plugin::SetScheduleSeam(nullptr);
    for (DWORD managed : {0u, 1u}) {
        SCOPED_TRACE(managed);
        SetManagedByVantor(managed);
        TestManager manager;
        tm when{};
        when.tm_year = 126;
        when.tm_mon = 11;
        when.tm_mday = 28;
        when.tm_hour = 14;
        when.tm_isdst = -1;
        tm copy = when;
        const time_t expected = std::mktime(&copy);
        ASSERT_EQ(1, manager.StoreCurrentSuccessScheduleTime(&when));
        time_t read = 0;
        ASSERT_EQ(1, manager.ReadLastScheduleSuccessTimeFromRegistry(read));
        EXPECT_EQ(expected, read);
        plat::RegKey key;
        const std::wstring path =
            std::wstring(plugin_test::kRootKey) + (managed ? L"\\NoxPatch\\Update Manager" : L"\\Update Manager");
        ASSERT_EQ(0, key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ));
        uint64_t raw = 0;
        DWORD type = 0;
        std::string bytes;
        ASSERT_EQ(0, plat::RegGetBinary(key.get(), L"LastScheduleSuccessTime_Vantor", &bytes, &type));
        EXPECT_EQ(REG_QWORD, type);
        ASSERT_EQ(8u, bytes.size());
        ASSERT_EQ(0, plat::RegGetQword(key.get(), L"LastScheduleSuccessTime_Vantor", &raw));
        EXPECT_EQ(static_cast<uint64_t>(expected), raw);
        // Null stores the current time.
        const time_t before = std::time(nullptr);
        ASSERT_EQ(1, manager.StoreCurrentSuccessScheduleTime(nullptr));
        ASSERT_EQ(1, manager.ReadLastScheduleSuccessTimeFromRegistry(read));
        EXPECT_GE(read, before);
        EXPECT_LE(read, std::time(nullptr));
    }
    SetManagedByVantor(0);
}

}  // namespace
