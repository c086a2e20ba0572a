// A stand-in of the job engine program for the tests of the reclaim scan
// start. It is started the way CoreFuncs starts the job engine:
//   JobEngine.exe /Dest2Rec "<destination>" /Temp2Rec "<temp folder>" /DestUsr "<user>"
// and the destination password on its standard input (UTF-16LE, up to EOF),
// never on its command line.
//
// It checks what it was given and records it in
// "<temp folder>\ReclaimScan.report" (UTF-8 lines "Name=value"; the password
// itself, or anything derived from it, is never written):
//   Dest2Rec, Temp2Rec, DestUsr  the option values as received
//   PasswordChars                the length of the password read from the input
//   PasswordMatches              1 or 0, only when the environment variable
//                                NOX_JOBENGINE_EXPECT_PASSWORD_MD5 holds the
//                                hex MD5 of the UTF-16LE password (tests)
// When NOX_JOBENGINE_HOLD names a host file, the program waits (up to 60 s)
// for that file to exist before it ends, so that a test can look at the
// running process.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Crypto.h"
#include "Errors.h"
#include "Files.h"
#include "Process.h"
#include "Text.h"

namespace {

constexpr size_t kMaxPasswordBytes = 4096;

struct Options {
    std::wstring dest, temp, user;
    bool haveDest = false, haveTemp = false, haveUser = false;
};

bool Take(const char* value, std::wstring* out, bool* have) {
    if (*have) return false;
    *out = plat::FromUtf8(value);
    *have = true;
    return true;
}

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (plat::EqualsNoCaseA(a, "/Dest2Rec")) {
            if (!Take(v, &o->dest, &o->haveDest)) return false;
        } else if (plat::EqualsNoCaseA(a, "/Temp2Rec")) {
            if (!Take(v, &o->temp, &o->haveTemp)) return false;
        } else if (plat::EqualsNoCaseA(a, "/DestUsr")) {
            if (!Take(v, &o->user, &o->haveUser)) return false;
        } else {
            return false;
        }
    }
    return o->haveDest && o->haveTemp && o->haveUser;
}

// The whole standard input, at most kMaxPasswordBytes.
DWORD ReadInput(std::string* bytes) {
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Win32FromErrno(errno);
        if (n == 0) return ERROR_SUCCESS;
        if (bytes->size() + static_cast<size_t>(n) > kMaxPasswordBytes) return ERROR_INVALID_DATA;
        bytes->append(buf, static_cast<size_t>(n));
    }
}

void WaitForRelease() {
    std::wstring hold;
    if (!plat::GetEnv(L"NOX_JOBENGINE_HOLD", &hold) || hold.empty()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!plat::PathExists(hold) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool IsReclaimScanCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (plat::EqualsNoCaseA(argv[i], "/Dest2Rec")) return true;
    return false;
}

int RunReclaimScan(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) return ERROR_INVALID_PARAMETER;
    std::string password;
    DWORD rc = ReadInput(&password);
    if (rc) return static_cast<int>(rc);

    std::string report;
    report += "Dest2Rec=" + plat::ToUtf8(o.dest) + "\n";
    report += "Temp2Rec=" + plat::ToUtf8(o.temp) + "\n";
    report += "DestUsr=" + plat::ToUtf8(o.user) + "\n";
    report += "PasswordChars=" + std::to_string(password.size() / 2) + "\n";
    std::wstring expected;
    if (plat::GetEnv(L"NOX_JOBENGINE_EXPECT_PASSWORD_MD5", &expected)) {
        uint8_t digest[plat::kMd5Size];
        plat::Md5(password.data(), password.size(), digest);
        report += std::string("PasswordMatches=") +
                  (plat::EqualsNoCase(plat::HexLower(digest, sizeof digest), expected) ? "1" : "0") + "\n";
    }
    ::explicit_bzero(password.data(), password.size());

    rc = plat::CreateDirectoryTree(o.temp);
    if (!rc) rc = plat::WriteFileAtomic(plat::JoinPath(o.temp, L"ReclaimScan.report"), report, 0600);
    WaitForRelease();
    return static_cast<int>(rc);
}

}  // namespace

// 0, 87 for arguments that are not a reclaim scan or a missing or repeated
// option, or the Win32 code of a failure to read the input or write the report.
int main(int argc, char** argv) {
    if (!IsReclaimScanCommand(argc, argv)) return 87;
    return RunReclaimScan(argc, argv);
}
