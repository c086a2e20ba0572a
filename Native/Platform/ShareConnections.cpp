#include "ShareConnections.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "Crypto.h"
#include "DataRoot.h"
#include "Files.h"
#include "Handle.h"
#include "Process.h"
#include "Secret.h"
#include "SysfsFiles.h"
#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// ---- Small helpers ---------------------------------------------------------------------

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

void Wipe(std::string& s) { plat::WipeSecret(s.data(), s.size()); }

// The state files belong to the machine, not to whoever the calling thread
// impersonates: they are read and written as the process (ProcessIdentityScope).
std::string NetFolder() { return DataRootFolder("net"); }
std::string AccountsFile() { return DataRoot() + "/share-accounts.conf"; }

// Fields of the state files: UTF-8 with '%', tab, CR and LF written as %XX.
std::string Escape(const std::wstring& text) {
    const std::string utf8 = ToUtf8(text);
    std::string out;
    for (unsigned char c : utf8) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::wstring Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size()) {
            unsigned v = 0;
            if (std::sscanf(field.substr(i + 1, 2).c_str(), "%2X", &v) == 1) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return FromUtf8(out);
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

std::string Hex(const unsigned char* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

bool Unhex(const std::string& text, std::vector<unsigned char>* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}


// Writes a whole state file (owner only) through the files layer's atomic
// rewrite: a temporary file beside it, flushed, renamed over it, the folder
// flushed; the first step that fails is the answer.
DWORD WriteStateFile(const std::string& path, const std::string& content) {
    return WriteFileAtomicBytes(FromUtf8(path), content.data(), content.size(), 0600);
}

// A whole state file, never through a link; false when it cannot be opened
// or read.
bool ReadStateFile(const std::string& path, std::string* content) {
    content->clear();
    return sysfs::ReadProcFile(path, content, std::numeric_limits<size_t>::max(), sysfs::Links::Refuse);
}

// An exclusive or shared flock on a lock file of the net folder, and the
// process's own mutex (flock alone does not order threads that share a
// descriptor).
class StateLock {
public:
    // REQUIRES: the caller asked who it is before taking the lock.
    StateLock(const char* lockName, bool exclusive) : guard_(ProcessMutex()) {
        const std::string lockFile = NetFolder() + "/" + lockName;
        fd_.Reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_) {
            while (::flock(fd_.Get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool Held() const { return fd_.Valid(); }

private:
    static std::recursive_mutex& ProcessMutex() {
        static auto* m = new std::recursive_mutex;
        return *m;
    }
    ProcessIdentityScope asProcess_;
    std::lock_guard<std::recursive_mutex> guard_;
    UniqueFd fd_;
};

// ---- Accounts ------------------------------------------------------------------------------

struct AccountName {
    std::wstring domain;  // "" when none
    std::wstring user;
};

// "DOMAIN\user", "user@domain" or "user"; "." as domain means this machine (none).
AccountName SplitAccountName(const std::wstring& account) {
    AccountName n;
    const size_t bs = account.find(L'\\');
    if (bs != std::wstring::npos) {
        n.domain = account.substr(0, bs);
        n.user = account.substr(bs + 1);
    } else {
        const size_t at = account.rfind(L'@');
        if (at != std::wstring::npos && at > 0) {
            n.user = account.substr(0, at);
            n.domain = account.substr(at + 1);
        } else {
            n.user = account;
        }
    }
    if (n.domain == L".") n.domain.clear();
    return n;
}

// The same account: user names equal without case, and the domains too when both name one.
bool SameAccount(const std::wstring& a, const std::wstring& b) {
    const AccountName x = SplitAccountName(a), y = SplitAccountName(b);
    if (!EqualsNoCase(x.user, y.user)) return false;
    return x.domain.empty() || y.domain.empty() || EqualsNoCase(x.domain, y.domain);
}

// A user name the server can take: no characters Windows forbids in account
// names, one backslash at most, a non-empty user part.
bool IsValidUserName(const std::wstring& user) {
    if (user.size() > 512) return false;
    static const std::wstring forbidden = L"\"/[]:|<>+=;,?*";
    for (wchar_t c : user) {
        if (c < 0x20 || forbidden.find(c) != std::wstring::npos) return false;
    }
    if (std::count(user.begin(), user.end(), L'\\') > 1) return false;
    const AccountName n = SplitAccountName(user);
    return !n.user.empty() && n.user.find(L'@') == std::wstring::npos;
}

constexpr unsigned kPbkdf2Iterations = 20000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kVerifierBytes = 32;

std::string MakeVerifier(const std::wstring& password) {
    unsigned char salt[kSaltBytes];
    if (!RandomBytes(salt, sizeof salt)) return std::string();
    std::string secret = ToUtf8(password);
    unsigned char hash[kVerifierBytes];
    const int ok = PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt, sizeof salt,
                                     static_cast<int>(kPbkdf2Iterations), EVP_sha256(), sizeof hash, hash);
    Wipe(secret);
    if (!ok) return std::string();
    return "$pbkdf2-sha256$" + std::to_string(kPbkdf2Iterations) + "$" + Hex(salt, sizeof salt) + "$" +
           Hex(hash, sizeof hash);
}

// Verifications that succeeded in this process, so that a connection made
// again does not pay for the key derivation again: verifier -> keyed digest of
// the password under a random key of the process (no password is kept).
struct VerifiedCache {
    std::mutex lock;
    unsigned char key[32];
    bool keyed = false;
    std::map<std::string, std::string> entries;
};
VerifiedCache& Verified() {
    static auto* cache = new VerifiedCache;
    return *cache;
}

std::string CacheDigest(VerifiedCache& cache, const std::wstring& password) {
    // REQUIRES: cache.lock held.
    if (!cache.keyed) cache.keyed = RandomBytes(cache.key, sizeof cache.key);
    if (!cache.keyed) return std::string();
    std::string secret = ToUtf8(password);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    const bool ok = HMAC(EVP_sha256(), cache.key, sizeof cache.key,
                         reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), mac, &macLen) != nullptr;
    Wipe(secret);
    return ok ? std::string(reinterpret_cast<char*>(mac), macLen) : std::string();
}

bool DeriveAndCompare(const std::string& verifier, const std::wstring& password);

// True when the password matches the verifier; a verifier that does not parse matches nothing.
bool CheckVerifier(const std::string& verifier, const std::wstring& password) {
    VerifiedCache& cache = Verified();
    std::string digest;
    {
        std::lock_guard<std::mutex> g(cache.lock);
        digest = CacheDigest(cache, password);
        auto it = cache.entries.find(verifier);
        if (!digest.empty() && it != cache.entries.end() && it->second.size() == digest.size() &&
            CRYPTO_memcmp(it->second.data(), digest.data(), digest.size()) == 0)
            return true;
    }
    if (!DeriveAndCompare(verifier, password)) return false;
    if (!digest.empty()) {
        std::lock_guard<std::mutex> g(cache.lock);
        cache.entries[verifier] = digest;
    }
    return true;
}

bool DeriveAndCompare(const std::string& verifier, const std::wstring& password) {
    const std::string prefix = "$pbkdf2-sha256$";
    if (verifier.compare(0, prefix.size(), prefix) != 0) return false;
    std::vector<std::string> parts;
    std::stringstream in(verifier.substr(prefix.size()));
    std::string part;
    while (std::getline(in, part, '$')) parts.push_back(part);
    if (parts.size() != 3 || parts[0].empty() || parts[0].size() > 8) return false;
    if (parts[0].find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long iterations = std::stoul(parts[0]);
    std::vector<unsigned char> salt, expected;
    if (iterations < 1 || iterations > 10000000 || !Unhex(parts[1], &salt) || !Unhex(parts[2], &expected) ||
        salt.empty() || salt.size() > 64 || expected.size() != kVerifierBytes)
        return false;
    std::string secret = ToUtf8(password);
    unsigned char hash[kVerifierBytes];
    const int ok =
        PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), sizeof hash, hash);
    Wipe(secret);
    return ok && CRYPTO_memcmp(hash, expected.data(), sizeof hash) == 0;
}

struct AccountLine {
    std::wstring server, share, account;
    std::string verifier;
};

// Reads share-accounts.conf. A file that others may read is made owner-only first.
std::vector<AccountLine> ReadAccounts() {
    ProcessIdentityScope asProcess;
    std::vector<AccountLine> lines;
    const std::string path = AccountsFile();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(path.c_str(), 0600);
    std::string content;
    if (!ReadStateFile(path, &content)) return lines;
    std::stringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        line = TrimBlanks(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const size_t eq = line.find('=');
        const size_t colon = line.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) continue;
        const std::wstring key = FromUtf8(TrimBlanks(line.substr(0, eq)));
        AccountLine a;
        a.account = FromUtf8(TrimBlanks(line.substr(eq + 1, colon - eq - 1)));
        a.verifier = TrimBlanks(line.substr(colon + 1));
        if (key.size() < 5 || !IsSep(key[0]) || !IsSep(key[1])) continue;
        const std::wstring rest = key.substr(2);
        const size_t sep = rest.find_first_of(L"\\/");
        if (sep == std::wstring::npos || sep == 0 || sep + 1 >= rest.size()) continue;
        a.server = rest.substr(0, sep);
        a.share = rest.substr(sep + 1);
        if (a.account.empty()) continue;
        lines.push_back(std::move(a));
    }
    return lines;
}

std::string RenderAccounts(const std::vector<AccountLine>& lines) {
    std::string out = "# Accounts allowed on shares: \\\\server\\share = account : verifier\n";
    for (const AccountLine& a : lines)
        out += ToUtf8(L"\\\\" + a.server + L"\\" + a.share) + " = " + ToUtf8(a.account) + " : " + a.verifier + "\n";
    return out;
}

bool IsValidShareName(const std::wstring& name) {
    if (name.empty() || name.size() > 256) return false;
    for (wchar_t c : name) {
        if (c < 0x20 || IsSep(c) || c == L'=' || c == L':' || c == L'\t') return false;
    }
    return true;
}

// ---- Credential digests ------------------------------------------------------------------

// The key of the digests that let connections be compared without keeping
// passwords: random, made once per data root, owner-only.
bool DigestKey(std::vector<unsigned char>* key) {
    ProcessIdentityScope asProcess;
    const std::string path = NetFolder() + "/credential.key";
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string content;
        if (ReadStateFile(path, &content) && content.size() == 32) {
            key->assign(content.begin(), content.end());
            Wipe(content);
            return true;
        }
        unsigned char fresh[32];
        if (!RandomBytes(fresh, sizeof fresh)) return false;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd) {
            const bool ok =
                ::write(fd.Get(), fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd.Get()) == 0;
            fd.Reset();
            plat::WipeSecret(fresh, sizeof fresh);
            if (!ok) ::unlink(path.c_str());
        }
        // Another process may have made it first: read it again.
    }
    return false;
}

std::string CredentialDigest(const std::wstring& account, const std::wstring& password) {
    std::vector<unsigned char> key;
    if (!DigestKey(&key)) return std::string();
    std::string material = ToUtf8(ToLower(SplitAccountName(account).user)) + '\n' + ToUtf8(password);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    const bool ok =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(material.data()), material.size(), mac, &macLen) != nullptr;
    Wipe(material);
    plat::WipeSecret(key.data(), key.size());
    return ok ? Hex(mac, macLen) : std::string();
}

// ---- Logon sessions and processes ------------------------------------------------------------

struct Identity {
    LUID session{};
    std::wstring user;
};

Identity CallingIdentity() {
    Identity id;
    HANDLE token = nullptr;
    if (OpenThreadToken(&token) != ERROR_SUCCESS && OpenProcessToken(&token) != ERROR_SUCCESS) return id;
    TokenInfo info;
    if (GetTokenInfo(token, &info) == ERROR_SUCCESS) {
        id.session = info.logonId;
        id.user = info.user;
    }
    CloseHandle(token);
    return id;
}

bool IsSystemSession(DWORD high, DWORD low) { return high == 0 && low == 0x3E7; }

// The start time of a process (field 22 of /proc/<pid>/stat); 0 when it is gone.
unsigned long long ProcessStartTime(DWORD pid) {
    std::string content;
    if (!ReadStateFile("/proc/" + std::to_string(pid) + "/stat", &content)) return 0;
    const size_t paren = content.rfind(')');
    if (paren == std::string::npos) return 0;
    std::stringstream in(content.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(in >> field)) return 0;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

bool ProcessAlive(DWORD pid, unsigned long long startTime) { return pid != 0 && ProcessStartTime(pid) == startTime; }

// ---- The connection table ------------------------------------------------------------------

struct Connection {
    DWORD sessionHigh = 0, sessionLow = 0;
    DWORD pid = 0;
    unsigned long long pidStart = 0;
    std::wstring localName;   // "X:" or ""
    std::wstring remoteName;  // as given, without trailing separators
    std::wstring server, share;
    std::wstring account;
    std::string digest;
    DWORD uses = 1;
    long long made = 0;  // seconds since 1970

    bool InSession(const LUID& s) const {
        return sessionHigh == static_cast<DWORD>(s.HighPart) && sessionLow == s.LowPart;
    }
};

std::string ConnectionsFile() { return NetFolder() + "/connections"; }

// Splits "\\server[\share[\rest]]"; false for anything else.
bool SplitRemoteName(const std::wstring& remote, std::wstring* server, std::wstring* share) {
    if (remote.size() < 3 || !IsSep(remote[0]) || !IsSep(remote[1]) || IsSep(remote[2])) return false;
    const std::wstring rest = remote.substr(2);
    const size_t s1 = rest.find_first_of(L"\\/");
    *server = rest.substr(0, s1);
    share->clear();
    if (s1 != std::wstring::npos) {
        const size_t s2 = rest.find_first_of(L"\\/", s1 + 1);
        *share = rest.substr(s1 + 1, s2 == std::wstring::npos ? std::wstring::npos : s2 - s1 - 1);
        if (share->empty() && s1 + 1 < rest.size()) return false;
    }
    if (*server == L"?" || *server == L"." || server->empty()) return false;
    return true;
}

std::wstring TrimSeparators(std::wstring text) {
    while (text.size() > 2 && IsSep(text.back())) text.pop_back();
    return text;
}

bool ParseConnection(const std::string& line, Connection* c) {
    const std::vector<std::string> f = SplitTabs(line);
    if (f.size() != 12 || f[0] != "c1") return false;
    try {
        c->sessionHigh = static_cast<DWORD>(std::stoul(f[1]));
        c->sessionLow = static_cast<DWORD>(std::stoul(f[2]));
        c->pid = static_cast<DWORD>(std::stoul(f[3]));
        c->pidStart = std::stoull(f[4]);
        c->uses = static_cast<DWORD>(std::stoul(f[10]));
        c->made = std::stoll(f[11]);
    } catch (...) {
        return false;
    }
    c->localName = Unescape(f[5]);
    c->remoteName = Unescape(f[6]);
    c->account = Unescape(f[7]);
    c->digest = f[8];
    (void)f[9];
    return SplitRemoteName(c->remoteName, &c->server, &c->share);
}

std::string RenderConnection(const Connection& c) {
    return "c1\t" + std::to_string(c.sessionHigh) + "\t" + std::to_string(c.sessionLow) + "\t" + std::to_string(c.pid) +
           "\t" + std::to_string(c.pidStart) + "\t" + Escape(c.localName) + "\t" + Escape(c.remoteName) + "\t" +
           Escape(c.account) + "\t" + c.digest + "\t-\t" + std::to_string(c.uses) + "\t" + std::to_string(c.made) +
           "\n";
}

// A connection outlives its process only in the system session, and only
// when it has no drive letter (a letter lives in its process's drive table).
bool IsStale(const Connection& c) {
    if (IsSystemSession(c.sessionHigh, c.sessionLow) && c.localName.empty()) return false;
    return !ProcessAlive(c.pid, c.pidStart);
}

// REQUIRES: the state lock held.
std::vector<Connection> LoadConnections(bool* pruned = nullptr) {
    std::vector<Connection> list;
    std::string content;
    if (pruned) *pruned = false;
    if (!ReadStateFile(ConnectionsFile(), &content)) return list;
    std::stringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        Connection c;
        if (!ParseConnection(line, &c)) continue;
        if (IsStale(c)) {
            if (pruned) *pruned = true;
            continue;
        }
        list.push_back(std::move(c));
    }
    return list;
}

// REQUIRES: the state lock held exclusively.
DWORD SaveConnections(const std::vector<Connection>& list) {
    std::string content;
    for (const Connection& c : list) content += RenderConnection(c);
    return WriteStateFile(ConnectionsFile(), content);
}

// A read-only snapshot for the frequent questions (drive types), reread only
// when the file changed.
struct Snapshot {
    std::mutex lock;
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    off_t size = 0;
    std::vector<Connection> list;
};

std::vector<Connection> CurrentConnections() {
    static Snapshot* snap = new Snapshot;
    ProcessIdentityScope asProcess;
    struct stat st;
    if (::stat(ConnectionsFile().c_str(), &st) != 0) return {};
    {
        std::lock_guard<std::mutex> g(snap->lock);
        if (snap->valid && snap->dev == st.st_dev && snap->ino == st.st_ino && snap->size == st.st_size &&
            snap->mtime.tv_sec == st.st_mtim.tv_sec && snap->mtime.tv_nsec == st.st_mtim.tv_nsec) {
            std::vector<Connection> live;
            for (const Connection& c : snap->list)
                if (!IsStale(c)) live.push_back(c);
            return live;
        }
    }
    std::vector<Connection> list;
    {
        StateLock lock("connections.lock", false);
        list = LoadConnections();
        if (::stat(ConnectionsFile().c_str(), &st) != 0) return list;
    }
    std::lock_guard<std::mutex> g(snap->lock);
    snap->valid = true;
    snap->dev = st.st_dev;
    snap->ino = st.st_ino;
    snap->size = st.st_size;
    snap->mtime = st.st_mtim;
    snap->list = list;
    return list;
}

// The drive letters this process mapped, with what the files layer's drive
// table held before, so that a cancel puts it back.
struct SavedDrive {
    bool configured = false;
    std::string hostFolder;
};
std::mutex g_savedLock;
std::map<wchar_t, SavedDrive>& SavedDrives() {
    static auto* m = new std::map<wchar_t, SavedDrive>;
    return *m;
}

ConnectFaultHook& FaultHook() {
    static auto* hook = new ConnectFaultHook;
    return *hook;
}
std::mutex g_hookLock;

// ---- Servers and shares -------------------------------------------------------------------

std::vector<PathMap::ShareEntry> SharesOfServer(const std::wstring& server) {
    std::vector<PathMap::ShareEntry> list;
    for (auto& e : PathMap::ListShares())
        if (EqualsNoCase(e.server, server)) list.push_back(std::move(e));
    return list;
}

bool ShareExists(const std::wstring& server, const std::wstring& share, std::string* hostFolder) {
    return PathMap::GetShare(server, share, hostFolder);
}

// Checks an account and password against the accounts of a share (or of the
// whole server when share is empty). passwordGiven false: the identity's own
// credentials (single sign-on).
DWORD CheckAccount(const std::wstring& server, const std::wstring& share, const std::wstring& account,
                   const std::wstring& password, bool passwordGiven) {
    const std::vector<AccountLine> all = ReadAccounts();
    std::vector<const AccountLine*> ofServer, ofShare;
    for (const AccountLine& a : all) {
        if (!EqualsNoCase(a.server, server)) continue;
        ofServer.push_back(&a);
        if (!share.empty() && EqualsNoCase(a.share, share)) ofShare.push_back(&a);
    }
    auto passes = [&](const AccountLine* a) { return !passwordGiven || CheckVerifier(a->verifier, password); };
    if (share.empty()) {
        bool any = false;
        for (const AccountLine* a : ofServer) {
            if (a->account == L"*") continue;
            any = true;
            if (SameAccount(a->account, account) && passes(a)) return ERROR_SUCCESS;
        }
        return any ? ERROR_LOGON_FAILURE : ERROR_SUCCESS;
    }
    if (ofShare.empty()) return ERROR_SUCCESS;  // an open share
    bool named = false;
    for (const AccountLine* a : ofShare) {
        if (a->account == L"*" || !SameAccount(a->account, account)) continue;
        named = true;
        if (passes(a)) return ERROR_SUCCESS;
    }
    if (named) return ERROR_LOGON_FAILURE;
    for (const AccountLine* a : ofShare) {
        if (a->account == L"*")
            return passwordGiven && CheckVerifier(a->verifier, password) ? ERROR_SUCCESS : ERROR_INVALID_PASSWORD;
    }
    // Known to the server through another share: the logon works, the share refuses.
    for (const AccountLine* a : ofServer) {
        if (a->account != L"*" && SameAccount(a->account, account) && passes(a)) return ERROR_ACCESS_DENIED;
    }
    return ERROR_LOGON_FAILURE;
}

// True when the letter is a local drive of this process: the system drive C:,
// a letter configured with an existing folder, or a letter whose default
// folder holds something. (Every lookup of a letter makes its empty default
// folder; a letter nothing was ever written to is free for a network drive.)
bool IsLocalDrivePresent(wchar_t letter) {
    letter = UpperChar(letter);
    if (letter == L'C') return true;
    struct stat st;
    if (PathMap::HasDrive(letter)) return ::stat(PathMap::GetDrive(letter).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string folder = DataRoot() + "/drives/" + static_cast<char>(letter);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool used = false;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            used = true;
            break;
        }
    }
    ::closedir(d);
    return used;
}

// True when the process holds a descriptor of a file at or below the host folder.
bool HasOpenFilesBelow(const std::string& hostFolder) {
    char resolvedBuf[PATH_MAX];
    const std::string root = ::realpath(hostFolder.c_str(), resolvedBuf) ? std::string(resolvedBuf) : hostFolder;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    const int own = ::dirfd(d);
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == own) continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        const std::string t(target);
        if (t == root || (t.size() > root.size() && t.compare(0, root.size(), root) == 0 && t[root.size()] == '/')) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The host folder of a connection's remote name (a drive's root, or the
// folder a deviceless connection names), kept below the share's folder.
DWORD HostFolderOfRemote(const std::wstring& remote, std::string* host) {
    std::wstring server, share;
    if (!SplitRemoteName(remote, &server, &share)) return ERROR_BAD_NET_NAME;
    std::string shareRoot;
    if (share.empty() || !ShareExists(server, share, &shareRoot)) return ERROR_BAD_NET_NAME;
    // The files layer resolves ".." lexically and never above the share's root.
    return MapPath(remote, host);
}

bool EqualsRemote(const std::wstring& a, const std::wstring& b) {
    return EqualsNoCase(TrimSeparators(a), TrimSeparators(b));
}

// ---- Enumerations ----------------------------------------------------------------------

struct EnumEntry {
    DWORD scope, type, displayType, usage;
    std::wstring localName, remoteName, comment;
};
struct EnumState {
    std::vector<EnumEntry> entries;
    size_t next = 0;
};
std::mutex g_enumLock;
std::set<EnumState*>& OpenEnums() {
    static auto* s = new std::set<EnumState*>;
    return *s;
}

}  // namespace

// ---- ShareAccounts ---------------------------------------------------------------------

DWORD ShareAccounts::Add(const std::wstring& server, const std::wstring& share, const std::wstring& account,
                         const std::wstring& password) {
    if (!IsValidShareName(server) || !IsValidShareName(share)) return ERROR_INVALID_PARAMETER;
    if (account != L"*" && !IsValidUserName(account)) return ERROR_INVALID_PARAMETER;
    const std::string verifier = MakeVerifier(password);
    if (verifier.empty()) return ERROR_GEN_FAILURE;
    StateLock lock("accounts.lock", true);
    std::vector<AccountLine> lines = ReadAccounts();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const AccountLine& a) {
                                   return EqualsNoCase(a.server, server) && EqualsNoCase(a.share, share) &&
                                          (a.account == L"*" ? account == L"*"
                                                             : account != L"*" && SameAccount(a.account, account) &&
                                                                   EqualsNoCase(SplitAccountName(a.account).domain,
                                                                                SplitAccountName(account).domain));
                               }),
                lines.end());
    lines.push_back(AccountLine{server, share, account, verifier});
    return WriteStateFile(AccountsFile(), RenderAccounts(lines));
}

DWORD ShareAccounts::Remove(const std::wstring& server, const std::wstring& share, const std::wstring& account) {
    StateLock lock("accounts.lock", true);
    std::vector<AccountLine> lines = ReadAccounts();
    const size_t before = lines.size();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const AccountLine& a) {
                                   return EqualsNoCase(a.server, server) && EqualsNoCase(a.share, share) &&
                                          EqualsNoCase(a.account, account);
                               }),
                lines.end());
    if (lines.size() == before) return ERROR_NOT_FOUND;
    return WriteStateFile(AccountsFile(), RenderAccounts(lines));
}

std::vector<std::wstring> ShareAccounts::List(const std::wstring& server, const std::wstring& share) {
    std::vector<std::wstring> names;
    for (const AccountLine& a : ReadAccounts())
        if (EqualsNoCase(a.server, server) && EqualsNoCase(a.share, share)) names.push_back(a.account);
    return names;
}

// ---- Sessions and drives ---------------------------------------------------------------

LUID CurrentLogonSession() { return CallingIdentity().session; }

bool IsNetworkDrive(wchar_t letter) {
    const std::wstring local{UpperChar(letter), L':'};
    const std::vector<Connection> list = CurrentConnections();
    if (std::none_of(list.begin(), list.end(), [&](const Connection& c) { return EqualsNoCase(c.localName, local); }))
        return false;
    const LUID session = CurrentLogonSession();
    for (const Connection& c : list)
        if (c.InSession(session) && EqualsNoCase(c.localName, local)) return true;
    return false;
}

DWORD LogicalDriveMask() {
    const LUID session = CurrentLogonSession();
    DWORD mask = 0;
    {
        // Local drives are the machine's, whoever the thread impersonates.
        ProcessIdentityScope asProcess;
        for (wchar_t l = L'A'; l <= L'Z'; ++l)
            if (IsLocalDrivePresent(l)) mask |= 1u << (l - L'A');
    }
    for (const Connection& c : CurrentConnections()) {
        if (!c.InSession(session) || c.localName.size() != 2) continue;
        const wchar_t l = UpperChar(c.localName[0]);
        if (l >= L'A' && l <= L'Z') mask |= 1u << (l - L'A');
    }
    return mask;
}

bool SessionHasConnectionWithCredentials(const std::wstring& remoteName, const std::wstring& user,
                                         const std::wstring& password) {
    std::wstring server, share;
    if (!SplitRemoteName(TrimSeparators(remoteName), &server, &share)) return false;
    const Identity id = CallingIdentity();
    const std::wstring account = user.empty() ? id.user : user;
    const std::string digest = CredentialDigest(account, password);
    if (digest.empty()) return false;
    for (const Connection& c : CurrentConnections()) {
        if (!c.InSession(id.session) || !EqualsNoCase(c.server, server)) continue;
        if (SameAccount(c.account, account) && c.digest.size() == digest.size() &&
            CRYPTO_memcmp(c.digest.data(), digest.data(), digest.size()) == 0)
            return true;
    }
    return false;
}

bool SessionHasConnectionToShares(const std::wstring& server, const std::vector<std::wstring>& shares) {
    const LUID session = CurrentLogonSession();
    for (const Connection& c : CurrentConnections()) {
        if (!c.InSession(session) || !EqualsNoCase(c.server, server)) continue;
        for (const std::wstring& share : shares)
            if (EqualsNoCase(c.share, share)) return true;
    }
    return false;
}

void SetConnectFaultHookForTesting(ConnectFaultHook hook) {
    std::lock_guard<std::mutex> g(g_hookLock);
    FaultHook() = std::move(hook);
}

}  // namespace plat

// ---- The Windows calls ----------------------------------------------------------------------

using namespace plat;

namespace {

DWORD Done(DWORD rc) {
    SetLastError(rc);
    return rc;
}

DWORD CopyOut(const std::wstring& text, wchar_t* buffer, DWORD* length) {
    if (!length) return ERROR_INVALID_PARAMETER;
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!buffer || *length < needed) {
        *length = needed;
        return ERROR_MORE_DATA;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return ERROR_SUCCESS;
}

DWORD AddConnection(const NETRESOURCEW* resource, const wchar_t* password, const wchar_t* user) {
    if (!resource || !resource->lpRemoteName) return ERROR_INVALID_PARAMETER;
    const std::wstring remote = TrimSeparators(resource->lpRemoteName);
    std::wstring local = resource->lpLocalName ? resource->lpLocalName : L"";
    const std::wstring userText = user ? user : L"";
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        if (FaultHook()) {
            DWORD forced = 0;
            if (FaultHook()(ConnectAttempt{local, remote, userText}, &forced)) return forced;
        }
    }
    std::wstring server, share;
    if (!SplitRemoteName(remote, &server, &share)) return ERROR_BAD_NET_NAME;
    if (!local.empty()) {
        if (local.size() != 2 || local[1] != L':' || !iswalpha(local[0]) || local[0] >= 0x80) return ERROR_BAD_DEVICE;
        local[0] = UpperChar(local[0]);
        if (share.empty()) return ERROR_BAD_NET_NAME;
    }
    if (SharesOfServer(server).empty()) return ERROR_BAD_NETPATH;
    std::string shareRoot;
    if (!share.empty() && !ShareExists(server, share, &shareRoot)) return ERROR_BAD_NET_NAME;
    if (!userText.empty() && !IsValidUserName(userText)) return ERROR_BAD_USERNAME;

    const Identity id = CallingIdentity();
    // Without a user name an empty password is no password: the identity's own credentials.
    const bool noPassword = !password || !*password;
    const bool implicit = userText.empty() && noPassword;
    std::wstring account = userText.empty() ? id.user : userText;
    const std::wstring secret = password ? password : L"";

    StateLock lock("connections.lock", true);
    if (!lock.Held()) return ERROR_ACCESS_DENIED;
    bool pruned = false;
    std::vector<Connection> list = LoadConnections(&pruned);
    const Connection* existing = nullptr;
    for (const Connection& c : list)
        if (c.InSession(id.session) && EqualsNoCase(c.server, server)) existing = existing ? existing : &c;

    std::string digest;
    if (existing && implicit) {
        // Default credentials ride on the session's connection to the server:
        // the session has logged on already, only the share may refuse.
        account = existing->account;
        digest = existing->digest;
        const DWORD rc = CheckAccount(server, share, account, L"", false);
        if (rc) return rc == ERROR_LOGON_FAILURE ? ERROR_ACCESS_DENIED : rc;
    } else {
        if (existing && !EqualsNoCase(existing->account, account)) return ERROR_SESSION_CREDENTIAL_CONFLICT;
        // Only the calling identity's own account may pass without a password.
        const bool passwordChecked = !noPassword || !userText.empty();
        const DWORD rc = CheckAccount(server, share, account, secret, passwordChecked);
        if (rc) return rc;
        digest = CredentialDigest(account, secret);
    }

    std::string hostFolder;
    if (!local.empty()) {
        for (const Connection& c : list)
            if (c.InSession(id.session) && EqualsNoCase(c.localName, local)) return ERROR_ALREADY_ASSIGNED;
        {
            // The process has one drive table: a letter it mapped in another
            // session is taken here too.
            std::lock_guard<std::mutex> g(g_savedLock);
            if (SavedDrives().count(local[0])) return ERROR_ALREADY_ASSIGNED;
        }
        if (IsLocalDrivePresent(local[0])) return ERROR_ALREADY_ASSIGNED;
        if (HostFolderOfRemote(remote, &hostFolder) != ERROR_SUCCESS) return ERROR_BAD_NET_NAME;
        struct stat st;
        if (::stat(hostFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_BAD_NET_NAME;
    } else {
        for (Connection& c : list) {
            if (c.InSession(id.session) && c.localName.empty() && EqualsRemote(c.remoteName, remote)) {
                ++c.uses;
                return SaveConnections(list);
            }
        }
    }

    Connection c;
    c.sessionHigh = static_cast<DWORD>(id.session.HighPart);
    c.sessionLow = id.session.LowPart;
    c.pid = GetCurrentProcessId();
    c.pidStart = ProcessStartTime(c.pid);
    c.localName = local;
    c.remoteName = remote;
    c.server = server;
    c.share = share;
    c.account = account;
    c.digest = digest;
    c.made = static_cast<long long>(::time(nullptr));
    list.push_back(c);
    const DWORD rc = SaveConnections(list);
    if (rc) return rc;
    if (!local.empty()) {
        std::lock_guard<std::mutex> g(g_savedLock);
        auto& saved = SavedDrives();
        if (!saved.count(local[0])) {
            SavedDrive s;
            s.configured = PathMap::HasDrive(local[0]);
            if (s.configured) s.hostFolder = PathMap::GetDrive(local[0]);
            saved[local[0]] = s;
        }
        PathMap::SetDrive(local[0], hostFolder);
    }
    return ERROR_SUCCESS;
}

DWORD CancelConnection(const wchar_t* name, BOOL force) {
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    std::wstring target = TrimSeparators(name);
    const bool isLocal = target.size() == 2 && target[1] == L':';
    if (isLocal) target[0] = UpperChar(target[0]);
    const LUID session = CurrentLogonSession();
    StateLock lock("connections.lock", true);
    if (!lock.Held()) return ERROR_ACCESS_DENIED;
    std::vector<Connection> list = LoadConnections();
    auto it = std::find_if(list.begin(), list.end(), [&](const Connection& c) {
        if (!c.InSession(session)) return false;
        return isLocal ? EqualsNoCase(c.localName, target) : c.localName.empty() && EqualsRemote(c.remoteName, target);
    });
    if (it == list.end()) return ERROR_NOT_CONNECTED;
    if (!force) {
        std::string folder;
        if (HostFolderOfRemote(it->remoteName, &folder) == ERROR_SUCCESS && HasOpenFilesBelow(folder))
            return ERROR_OPEN_FILES;
    }
    list.erase(it);
    const DWORD rc = SaveConnections(list);
    if (rc) return rc;
    if (isLocal) {
        std::lock_guard<std::mutex> g(g_savedLock);
        auto& saved = SavedDrives();
        auto s = saved.find(target[0]);
        if (s != saved.end()) {
            if (s->second.configured)
                PathMap::SetDrive(target[0], s->second.hostFolder);
            else
                PathMap::RemoveDrive(target[0]);
            saved.erase(s);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD WNetAddConnection2W(const NETRESOURCEW* resource, const wchar_t* password, const wchar_t* user, DWORD flags) {
    (void)flags;  // nothing is remembered in a user profile here
    try {
        return Done(AddConnection(resource, password, user));
    } catch (const std::bad_alloc&) {
        return Done(ERROR_NOT_ENOUGH_MEMORY);
    }
}

DWORD WNetCancelConnection2W(const wchar_t* name, DWORD flags, BOOL force) {
    (void)flags;
    try {
        return Done(CancelConnection(name, force));
    } catch (const std::bad_alloc&) {
        return Done(ERROR_NOT_ENOUGH_MEMORY);
    }
}

DWORD WNetGetConnectionW(const wchar_t* localName, wchar_t* remoteName, DWORD* length) {
    if (!localName || !length) return Done(ERROR_INVALID_PARAMETER);
    std::wstring local = TrimSeparators(localName);
    if (local.size() != 2 || local[1] != L':') return Done(ERROR_BAD_DEVICE);
    const LUID session = CurrentLogonSession();
    for (const Connection& c : CurrentConnections())
        if (c.InSession(session) && EqualsNoCase(c.localName, local))
            return Done(CopyOut(c.remoteName, remoteName, length));
    return Done(ERROR_NOT_CONNECTED);
}

DWORD WNetGetUserW(const wchar_t* name, wchar_t* userName, DWORD* length) {
    if (!length) return Done(ERROR_INVALID_PARAMETER);
    const Identity id = CallingIdentity();
    if (!name || !*name) return Done(CopyOut(id.user, userName, length));
    const std::wstring target = TrimSeparators(name);
    const bool isLocal = target.size() == 2 && target[1] == L':';
    for (const Connection& c : CurrentConnections()) {
        if (!c.InSession(id.session)) continue;
        if (isLocal ? EqualsNoCase(c.localName, target) : EqualsRemote(c.remoteName, target))
            return Done(CopyOut(c.account, userName, length));
    }
    return Done(ERROR_NOT_CONNECTED);
}

DWORD WNetOpenEnumW(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* container, HANDLE_NETENUM* handle) {
    if (!handle) return Done(ERROR_INVALID_PARAMETER);
    *handle = nullptr;
    if (type != RESOURCETYPE_ANY && type != RESOURCETYPE_DISK) return Done(ERROR_INVALID_PARAMETER);
    (void)usage;
    auto state = std::make_unique<EnumState>();
    const Identity id = CallingIdentity();
    if (scope == RESOURCE_CONNECTED) {
        for (const Connection& c : CurrentConnections()) {
            if (!c.InSession(id.session)) continue;
            state->entries.push_back(EnumEntry{RESOURCE_CONNECTED, RESOURCETYPE_DISK, RESOURCEDISPLAYTYPE_SHARE,
                                               RESOURCEUSAGE_CONNECTABLE, c.localName, c.remoteName, L""});
        }
    } else if (scope == RESOURCE_GLOBALNET) {
        if (!container || !container->lpRemoteName) return Done(ERROR_NO_NETWORK);
        std::wstring server, share;
        if (!SplitRemoteName(TrimSeparators(container->lpRemoteName), &server, &share) || !share.empty())
            return Done(ERROR_BAD_NET_NAME);
        const std::vector<PathMap::ShareEntry> shares = SharesOfServer(server);
        if (shares.empty()) return Done(ERROR_BAD_NETPATH);
        bool connected = false;
        for (const Connection& c : CurrentConnections())
            connected |= c.InSession(id.session) && EqualsNoCase(c.server, server);
        if (!connected && CheckAccount(server, L"", id.user, L"", false) != ERROR_SUCCESS)
            return Done(ERROR_ACCESS_DENIED);
        for (const auto& s : shares)
            state->entries.push_back(EnumEntry{RESOURCE_GLOBALNET, RESOURCETYPE_DISK, RESOURCEDISPLAYTYPE_SHARE,
                                               RESOURCEUSAGE_CONNECTABLE, L"", L"\\\\" + server + L"\\" + s.share,
                                               L""});
    } else {
        return Done(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> g(g_enumLock);
    EnumState* raw = state.release();
    OpenEnums().insert(raw);
    *handle = raw;
    return Done(ERROR_SUCCESS);
}

DWORD WNetEnumResourceW(HANDLE_NETENUM handle, DWORD* count, void* buffer, DWORD* bufferSize) {
    if (!count || !bufferSize || !buffer) return Done(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(g_enumLock);
    auto* state = static_cast<EnumState*>(handle);
    if (!OpenEnums().count(state)) return Done(ERROR_INVALID_HANDLE);
    const DWORD wanted = *count;
    *count = 0;
    if (state->next >= state->entries.size()) return Done(ERROR_NO_MORE_ITEMS);
    // Records from the front of the buffer, their strings from the back.
    auto* base = static_cast<unsigned char*>(buffer);
    size_t front = 0, back = *bufferSize;
    back -= back % alignof(wchar_t);
    auto place = [&](const std::wstring& text, wchar_t** out) {
        const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        back -= bytes;
        auto* dst = reinterpret_cast<wchar_t*>(base + back);
        std::copy(text.begin(), text.end(), dst);
        dst[text.size()] = L'\0';
        *out = dst;
    };
    while (state->next < state->entries.size() && *count < wanted) {
        const EnumEntry& e = state->entries[state->next];
        size_t need = sizeof(NETRESOURCEW) + (e.remoteName.size() + 1) * sizeof(wchar_t) +
                      (e.comment.size() + 1) * sizeof(wchar_t);
        if (!e.localName.empty()) need += (e.localName.size() + 1) * sizeof(wchar_t);
        if (front + need > back) {
            if (*count == 0) {
                *bufferSize = static_cast<DWORD>(need + alignof(NETRESOURCEW));
            }
            return Done(ERROR_MORE_DATA);
        }
        NETRESOURCEW r{};
        r.dwScope = e.scope;
        r.dwType = e.type;
        r.dwDisplayType = e.displayType;
        r.dwUsage = e.usage;
        if (!e.localName.empty()) place(e.localName, &r.lpLocalName);
        place(e.remoteName, &r.lpRemoteName);
        place(e.comment, &r.lpComment);
        std::memcpy(base + front, &r, sizeof r);
        front += sizeof(NETRESOURCEW);
        ++*count;
        ++state->next;
    }
    return Done(ERROR_SUCCESS);
}

DWORD WNetCloseEnum(HANDLE_NETENUM handle) {
    std::lock_guard<std::mutex> g(g_enumLock);
    auto* state = static_cast<EnumState*>(handle);
    if (!OpenEnums().erase(state)) return Done(ERROR_INVALID_HANDLE);
    delete state;
    return Done(ERROR_SUCCESS);
}

namespace {
std::wstring ServerOf(const std::wstring& name) {
    size_t i = 0;
    while (i < name.size() && IsSep(name[i])) ++i;
    return name.substr(i);
}
}  // namespace

DWORD NetShareEnum(const std::wstring& serverName, std::vector<SHARE_INFO_502>* shares) {
    if (!shares) return ERROR_INVALID_PARAMETER;
    shares->clear();
    const std::wstring server = ServerOf(serverName);
    const std::vector<PathMap::ShareEntry> list = SharesOfServer(server);
    if (list.empty()) return ERROR_BAD_NETPATH;
    for (const auto& s : list) {
        SHARE_INFO_502 info;
        info.netname = s.share;
        info.path = FromUtf8(s.hostFolder);
        shares->push_back(std::move(info));
    }
    return NERR_Success;
}

DWORD NetShareGetInfo(const std::wstring& serverName, const std::wstring& share, SHARE_INFO_502* info) {
    if (!info) return ERROR_INVALID_PARAMETER;
    const std::wstring server = ServerOf(serverName);
    if (SharesOfServer(server).empty()) return ERROR_BAD_NETPATH;
    std::string host;
    if (!ShareExists(server, share, &host)) return NERR_NetNameNotFound;
    for (const auto& s : SharesOfServer(server)) {
        if (!EqualsNoCase(s.share, share)) continue;
        info->netname = s.share;
        info->path = FromUtf8(s.hostFolder);
        info->type = STYPE_DISKTREE;
        return NERR_Success;
    }
    return NERR_NetNameNotFound;
}

DWORD NetConnectionEnum(const std::wstring& serverName, const std::wstring& share,
                        std::vector<CONNECTION_INFO_1>* list) {
    if (!list) return ERROR_INVALID_PARAMETER;
    list->clear();
    const std::wstring server = ServerOf(serverName);
    if (SharesOfServer(server).empty()) return ERROR_BAD_NETPATH;
    if (!ShareExists(server, share, nullptr)) return NERR_NetNameNotFound;
    const long long now = static_cast<long long>(::time(nullptr));
    DWORD id = 0;
    for (const Connection& c : CurrentConnections()) {
        if (!EqualsNoCase(c.server, server) || !EqualsNoCase(c.share, share)) continue;
        CONNECTION_INFO_1 info;
        info.id = ++id;
        info.numUsers = c.uses;
        info.time = static_cast<DWORD>(std::max<long long>(0, now - c.made));
        info.username = c.account;
        // This machine is every client here; the server records it by its loopback address.
        info.netname = L"127.0.0.1";
        list->push_back(std::move(info));
    }
    return NERR_Success;
}

DWORD GetLogicalDrives() {
    const DWORD mask = LogicalDriveMask();
    SetLastError(mask ? ERROR_SUCCESS : ERROR_NOT_FOUND);
    return mask;
}
