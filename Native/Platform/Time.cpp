#include "Time.h"

#include <chrono>
#include <thread>

#pragma GCC visibility pop

namespace plat {

FILETIME TimespecToFileTime(const struct timespec& ts) {
    const int64_t ticks =
        (static_cast<int64_t>(ts.tv_sec) + static_cast<int64_t>(kEpochDelta1601)) * 10000000 + ts.tv_nsec / 100;
    return U64ToFileTime(ticks < 0 ? 0 : static_cast<uint64_t>(ticks));
}

struct timespec FileTimeToTimespec(const FILETIME& ft) {
    const uint64_t v = FileTimeToU64(ft);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(v / 10000000) - static_cast<int64_t>(kEpochDelta1601));
    ts.tv_nsec = static_cast<long>((v % 10000000) * 100);
    return ts;
}

FILETIME UnixTimeToFileTime(int64_t seconds) {
    struct timespec ts {
        static_cast<time_t>(seconds), 0
    };
    return TimespecToFileTime(ts);
}

int64_t FileTimeToUnixTime(const FILETIME& ft) { return FileTimeToTimespec(ft).tv_sec; }

}  // namespace plat

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

uint64_t NowFileTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return plat::FileTimeToU64(plat::TimespecToFileTime(ts));
}

// Offset of local time from UTC, in seconds, at the given Unix time.
int64_t LocalOffsetAt(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    return lt.tm_gmtoff;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) return FALSE;
    const uint64_t v = plat::FileTimeToU64(*ft);
    if (v >= 0x8000000000000000ull) return FALSE;
    const uint64_t totalMs = v / 10000;
    const uint64_t msOfDay = totalMs % 86400000ull;
    const int64_t days1601 = static_cast<int64_t>(totalMs / 86400000ull);
    const int64_t days1970 = days1601 - static_cast<int64_t>(plat::kEpochDelta1601 / 86400);
    int64_t y;
    unsigned m, d;
    CivilFromDays(days1970, y, m, d);
    if (y > 30827) return FALSE;
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday.
    st->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);
    st->wHour = static_cast<WORD>(msOfDay / 3600000);
    st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (!st || !ft) return FALSE;
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
        return FALSE;
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
    const unsigned maxDay = kDays[st->wMonth - 1] + (st->wMonth == 2 && leap ? 1 : 0);
    if (st->wDay > maxDay) return FALSE;
    const int64_t days1970 = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
    const int64_t days1601 = days1970 + static_cast<int64_t>(plat::kEpochDelta1601 / 86400);
    const uint64_t ms = static_cast<uint64_t>(days1601) * 86400000ull + st->wHour * 3600000ull +
                        st->wMinute * 60000ull + st->wSecond * 1000ull + st->wMilliseconds;
    *ft = plat::U64ToFileTime(ms * 10000);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
    if (!ft || !local) return FALSE;
    const int64_t v = static_cast<int64_t>(plat::FileTimeToU64(*ft));
    const int64_t off = LocalOffsetAt(static_cast<time_t>(plat::FileTimeToUnixTime(*ft)));
    *local = plat::U64ToFileTime(static_cast<uint64_t>(v + off * 10000000));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft) {
    if (!local || !ft) return FALSE;
    const int64_t v = static_cast<int64_t>(plat::FileTimeToU64(*local));
    const int64_t off = LocalOffsetAt(static_cast<time_t>(plat::FileTimeToUnixTime(*local)));
    *ft = plat::U64ToFileTime(static_cast<uint64_t>(v - off * 10000000));
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    if (ft) *ft = plat::U64ToFileTime(NowFileTime());
}

void GetSystemTime(SYSTEMTIME* st) {
    FILETIME ft = plat::U64ToFileTime(NowFileTime());
    FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(SYSTEMTIME* st) {
    FILETIME ft = plat::U64ToFileTime(NowFileTime()), local;
    FileTimeToLocalFileTime(&ft, &local);
    FileTimeToSystemTime(&local, st);
}

ULONGLONG GetTickCount64() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
