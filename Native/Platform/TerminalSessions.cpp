/*
 * Lists the host's login sessions and makes a token for the user of one of them. A listing reads
 * the login manager's record files when their folder exists and the utmp records otherwise; both
 * ways fill the same session records and share the splitting of account names. The token query
 * runs a fresh listing, finds the session by id and passes its uid and domain on. A folder set for
 * tests replaces the host's and is guarded by g_folderLock.
 */
#include "TerminalSessions.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "Errors.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Token.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr const char* kLogindSessions = "/run/systemd/sessions";

std::mutex g_folderLock;
std::string g_testFolder;

std::string SessionFolder() {
    std::lock_guard<std::mutex> guard(g_folderLock);
    return g_testFolder.empty() ? kLogindSessions : g_testFolder;
}

bool IsDecimal(const std::string& s) {
    // At most nine digits keep the number within 32 bits and, at 999999999, below 0x40000000,
    // where the hashed ids of IdOf begin.
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DWORD IdOf(const std::string& name) {
    if (IsDecimal(name)) return static_cast<DWORD>(std::stoul(name));
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    // The low 30 bits of the hash with bit 30 set give a value from 0x40000000 to 0x7FFFFFFF, so a
    // hashed id cannot equal a decimal one.
    return 0x40000000u | (h & 0x3FFFFFFFu);
}

void SplitAccount(const std::wstring& account, TerminalSession* s) {
    // The last backslash splits the name: LAB\sam gives domain LAB and user sam.
    const size_t slash = account.rfind(L'\\');
    if (slash != std::wstring::npos) {
        s->domain = account.substr(0, slash);
        s->user = account.substr(slash + 1);
    } else {
        s->user = account;
        s->domain = GetComputerName(true);
    }
}

bool ReadLogindFile(const std::string& path, TerminalSession* s) {
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::string state = kv["STATE"];
    s->state = state == "active"    ? WTSActive
               : state == "online"  ? WTSConnected
               : state == "closing" ? WTSDisconnected
                                    : WTSDown;
    if (kv.count("USER")) {
        SplitAccount(FromUtf8(kv["USER"]), s);
        // The user name is kept even when UID is missing or not a number; hasUser is then false
        // and QuerySessionUserToken answers ERROR_NO_TOKEN.
        s->hasUser = kv.count("UID") && IsDecimal(kv["UID"]);
        if (s->hasUser) s->uid = static_cast<unsigned>(std::stoul(kv["UID"]));
    }
    return true;
}

DWORD FromLogind(const std::string& folder, std::vector<TerminalSession>* out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return Win32FromErrno(errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.find(".ref") != std::string::npos) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. The sort is by text, so session 10 comes before session 2.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        TerminalSession s;
        s.sessionId = IdOf(name);
        // A session can end between the listing and this read; a file that can no longer be opened
        // is left out without failing the whole call.
        if (ReadLogindFile(folder + "/" + name, &s)) out->push_back(s);
    }
    return ERROR_SUCCESS;
}

DWORD FromUtmp(std::vector<TerminalSession>* out) {
    static std::mutex utmpLock;  // the utmp reader keeps process-wide state
    std::lock_guard<std::mutex> guard(utmpLock);
    ::setutxent();
    while (utmpx* u = ::getutxent()) {
        if (u->ut_type != USER_PROCESS) continue;
        TerminalSession s;
        s.sessionId = static_cast<DWORD>(u->ut_pid);
        s.state = WTSActive;
        // utmp leaves out the terminator when a name fills the whole field, so the length is
        // bounded by the field's size.
        const std::string user(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
        SplitAccount(FromUtf8(user), &s);
        std::vector<char> buf(16384);
        struct passwd pw;
        struct passwd* found = nullptr;
        // A result of 0 with found null means that there is no such account, so both are tested.
        // The session is listed either way, then without a uid.
        if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
            s.uid = found->pw_uid;
            s.hasUser = true;
        }
        out->push_back(s);
    }
    ::endutxent();
    return ERROR_SUCCESS;
}

}  // namespace

DWORD EnumerateTerminalSessions(std::vector<TerminalSession>* sessions) {
    if (!sessions) return ERROR_INVALID_PARAMETER;
    sessions->clear();
    const std::string folder = SessionFolder();
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FromLogind(folder, sessions);
    {
        std::lock_guard<std::mutex> guard(g_folderLock);
        // A missing test folder is an error, which keeps a test from falling through to the real
        // host's login records.
        if (!g_testFolder.empty()) return ERROR_PATH_NOT_FOUND;
    }
    return FromUtmp(sessions);
}

DWORD QuerySessionUserToken(DWORD sessionId, HANDLE* token) {
    if (!token) return ERROR_INVALID_PARAMETER;
    *token = nullptr;
    std::vector<TerminalSession> sessions;
    const DWORD rc = EnumerateTerminalSessions(&sessions);
    if (rc) return rc;
    for (const TerminalSession& s : sessions) {
        if (s.sessionId != sessionId) continue;
        if (!s.hasUser) return ERROR_NO_TOKEN;
        return MakeUserTokenByUid(s.uid, s.domain, token);
    }
    return ERROR_FILE_NOT_FOUND;
}

void SetTerminalSessionFolderForTesting(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_folderLock);
    g_testFolder = folder;
}

}  // namespace plat
