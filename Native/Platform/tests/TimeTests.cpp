/*
 * Converts between calendar time, FILETIME and Unix time in both directions and compares with
 * known tick counts. The local-time test sets the TZ variable for the whole process and does not
 * restore it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Time.h"

using namespace plat;

TEST(Time, FileTimeAndSystemTimeConvertBothWays) {
    struct Case {
        SYSTEMTIME st;
        uint64_t ft;
    };
    // FILETIME counts 100-nanosecond ticks from 1601, so that date is 0. The third field is the
    // weekday, with Sunday as 0.
    const Case cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ull},
        {{2013, 7, 4, 4, 9, 5, 1, 42}, 130174023010420000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.st.wYear);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(c.ft, FileTimeToU64(ft));
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        // Comparing the whole structure also checks the weekday, which the tick count does not
        // store.
        EXPECT_EQ(0, std::memcmp(&back, &c.st, sizeof back));
    }
    // 2001 is not a leap year, so February 29 does not exist.
    SYSTEMTIME bad{2001, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(Time, UnixTimeAndLocalTime) {
    EXPECT_EQ(116444736000000000ull, FileTimeToU64(UnixTimeToFileTime(0)));
    EXPECT_EQ(1700000000, FileTimeToUnixTime(UnixTimeToFileTime(1700000000)));
    ::setenv("TZ", "UTC-2", 1);
    ::tzset();
    FILETIME utc = UnixTimeToFileTime(1700000000), local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // POSIX offsets have the opposite sign: UTC-2 lies two hours ahead of UTC.
    EXPECT_EQ(2ull * 3600 * 10000000, FileTimeToU64(local) - FileTimeToU64(utc));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(FileTimeToU64(utc), FileTimeToU64(back));
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2024);
}
