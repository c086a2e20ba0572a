#include "App/CrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "UniqueFd.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Fixed before any crash: the handler formats nothing that allocates.
char g_program[4096];
long g_utcOffset = 0;  // seconds east of UTC, taken at installation
alignas(16) char g_stack[64 * 1024];

void Put(int fd, const char* text) {
    size_t n = strlen(text);
    while (n) {
        const ssize_t w = ::write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Decimal or hexadecimal digits of v into out (at least width digits).
void Digits(unsigned long long v, unsigned base, int width, char* out) {
    char tmp[32];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v && n < 31);
    while (n < width) tmp[n++] = '0';
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
}

// The civil date of a day count since 1970-01-01.
void CivilFromDays(long long z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// Builds the name without allocating: program, then the local time fields.
void NameInto(char* out, size_t size, const char* program, long long seconds, int ms, long utcOffset) {
    const long long local = seconds + utcOffset;
    long long days = local / 86400, rest = local % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int y = 0;
    unsigned mo = 0, d = 0;
    CivilFromDays(days, &y, &mo, &d);
    const unsigned long long fields[] = {static_cast<unsigned long long>(y),
                                         mo,
                                         d,
                                         static_cast<unsigned long long>(rest / 3600),
                                         static_cast<unsigned long long>(rest / 60 % 60),
                                         static_cast<unsigned long long>(rest % 60),
                                         static_cast<unsigned long long>(ms)};
    const int widths[] = {4, 2, 2, 2, 2, 2, 2};
    size_t at = 0;
    for (const char* p = program; *p && at + 1 < size; ++p) out[at++] = *p;
    for (int i = 0; i < 7; ++i) {
        char digits[32];
        Digits(fields[i], 10, widths[i], digits);
        if (at + 1 < size) out[at++] = '-';
        for (const char* p = digits; *p && at + 1 < size; ++p) out[at++] = *p;
    }
    for (const char* p = ".dmp"; *p && at + 1 < size; ++p) out[at++] = *p;
    out[at] = '\0';
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[4200];
    NameInto(name, sizeof name, g_program, now.tv_sec, static_cast<int>(now.tv_nsec / 1000000), g_utcOffset);
    const plat::UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd) {
        char number[32];
        Put(fd.Get(), "SuiteInstaller crash report\nsignal ");
        Digits(static_cast<unsigned>(sig), 10, 1, number);
        Put(fd.Get(), number);
        Put(fd.Get(), " (");
        Put(fd.Get(), sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        Put(fd.Get(), ")\naddress 0x");
        Digits(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16, 1, number);
        Put(fd.Get(), number);
        Put(fd.Get(), "\nprocess ");
        Digits(static_cast<unsigned>(::getpid()), 10, 1, number);
        Put(fd.Get(), number);
        Put(fd.Get(), "\n\nbacktrace:\n");
        void* frames[64];
        const int n = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, n, fd.Get());
        Put(fd.Get(), "\nmodules:\n");
        const plat::UniqueFd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
        if (maps) {
            char buf[4096];
            for (ssize_t r; (r = ::read(maps.Get(), buf, sizeof buf)) > 0;)
                if (::write(fd.Get(), buf, static_cast<size_t>(r)) != r) break;
        }
        ::fsync(fd.Get());
    }
    // The handler was reset on entry: the signal now ends the process.
    (void)::raise(sig);
}

}  // namespace

std::string CrashDumpName(const std::string& programPath, long long unixSeconds, int milliseconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    const long offset = ::localtime_r(&t, &local) ? local.tm_gmtoff : 0;
    char name[4200];
    NameInto(name, sizeof name, programPath.c_str(), unixSeconds, milliseconds, offset);
    return name;
}

void InstallCrashDump(const std::string& programPath) {
    (void)snprintf(g_program, sizeof g_program, "%s", programPath.c_str());
    tzset();
    const time_t t = ::time(nullptr);
    tm local{};
    if (::localtime_r(&t, &local)) g_utcOffset = local.tm_gmtoff;
    // Loads the unwinder now, so a crash never loads a library.
    void* frame[1];
    (void)::backtrace(frame, 1);
    stack_t stack{};
    stack.ss_sp = g_stack;
    stack.ss_size = sizeof g_stack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}
