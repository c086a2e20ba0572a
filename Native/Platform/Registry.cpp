// The registry on SQLite.
//
// Layout: one table of keys (each row points at its parent; the three hives
// are rows 1..3 with parent 0) and one table of values keyed by key id and
// folded name. Names are kept as given and found through a folded column that
// we compute ourselves with plat::ToUpper (SQLite's NOCASE folds only ASCII).
//
// Connections: every process has one connection for plain calls, guarded by a
// mutex and opened again in a forked child (a connection must never be used
// across fork). Every transaction has a connection of its own that holds the
// write lock (BEGIN IMMEDIATE) from creation to commit or rollback, so that a
// read-modify-write inside it cannot interleave with another writer.
//
// Handles: a key handle remembers the id of the key it was opened on (to tell
// a key deleted under it) and its logical path and view (to resolve sub-keys
// with the 32-bit redirection applied to the whole path).
#include "ErrorResults.h"
#include "Registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Coding.h"
#include "DataRoot.h"
#include "RemoteHosts.h"
#include "ServiceControl.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Time.h"
#include "Token.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace {

// Win32 codes the shared error table does not name yet.
constexpr LSTATUS kErrorUnsupportedType = ERROR_UNSUPPORTED_TYPE;
constexpr LSTATUS kErrorTransactionNotActive = ERROR_TRANSACTION_NOT_ACTIVE;

constexpr uint32_t kHiveClassesRoot = 0x80000000u;
constexpr uint32_t kHiveCurrentUser = 0x80000001u;
constexpr uint32_t kHiveLocalMachine = 0x80000002u;
constexpr uint32_t kHiveUsers = 0x80000003u;

// Generic rights a caller may ask for instead of key rights.
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;

// The key id of a handle that is found by its path at every use (HKEY_CLASSES_ROOT,
// whose key may be created or deleted like any other).
constexpr int64_t kFindByPath = -1;
constexpr int64_t kMissing = -1;

constexpr int kSchemaVersion = 3;
constexpr auto kBusyTimeout = std::chrono::seconds(10);

// A failed SQLite call; caught where the registry call ends and turned into its Win32 code.
struct SqlFailure {
    int code;
};

LSTATUS Win32FromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

uint64_t NowFileTime() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return plat::FileTimeToU64(ft);
}

std::string Fold(std::wstring_view name) { return plat::ToUtf8(plat::ToUpper(name)); }

// The processor as Windows names it in CentralProcessor\0's Identifier
// ("Intel64 Family 6 Model 85 Stepping 7", "AMD64 Family 23 Model 49
// Stepping 0"), from the host's /proc/cpuinfo.
std::wstring ProcessorIdentifier() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, vendor, family, model, stepping;
    auto valueOf = [](const std::string& l) {
        const size_t colon = l.find(':');
        if (colon == std::string::npos) return std::string();
        size_t b = colon + 1;
        while (b < l.size() && l[b] == ' ') ++b;
        return l.substr(b);
    };
    while (std::getline(in, line) && !line.empty()) {
        if (line.rfind("vendor_id", 0) == 0)
            vendor = valueOf(line);
        else if (line.rfind("cpu family", 0) == 0)
            family = valueOf(line);
        else if (line.rfind("model\t", 0) == 0 || line.rfind("model ", 0) == 0)
            model = valueOf(line);
        else if (line.rfind("stepping", 0) == 0)
            stepping = valueOf(line);
    }
#if defined(__x86_64__)
    const std::string arch = vendor == "AuthenticAMD" ? "AMD64" : "Intel64";
#elif defined(__aarch64__)
    const std::string arch = "ARMv8 (64-bit)";
#else
    const std::string arch = "x86";
#endif
    std::string id = arch + " Family " + (family.empty() ? "0" : family) + " Model " + (model.empty() ? "0" : model) +
                     " Stepping " + (stepping.empty() ? "0" : stepping);
    return plat::FromUtf8(id);
}

// ---------------------------------------------------------------------------
// Connections

class Connection {
public:
    // Opens the registry database (creating it owner-only with its tables when
    // missing). Returns an SQLite code.
    // root: the data root of another host (RemoteHosts.h); empty: this machine's.
    static int Open(std::unique_ptr<Connection>* out, const std::string& root = std::string());

    ~Connection() {
        // A connection inherited through fork belongs to the parent: touching it
        // here could release or corrupt the parent's locks.
        if (pid_ != ::getpid()) return;
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pid_t pid() const { return pid_; }
    sqlite3* db() const { return db_; }

    // A prepared statement for a static SQL text, kept for the life of the connection.
    sqlite3_stmt* Prepare(const char* sql) {
        auto it = cache_.find(sql);
        if (it != cache_.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) throw SqlFailure{rc};
        cache_.emplace(sql, stmt);
        return stmt;
    }

    // The values Windows itself keeps about the machine, filled where the
    // store lacks them, each set once, when the store reaches its schema
    // version: (2) the program folders of both registry views, as 64-bit
    // Windows has them, and the processor's identifier, from the host's
    // processor facts; (3) the Windows version of both views' "Windows
    // NT\CurrentVersion", as the system reports itself (SystemInfo.h). A value
    // stored already, or removed afterwards, stays as it is. from: the
    // store's version before.
    void SeedSystemValues(int from) {
        Exec("BEGIN IMMEDIATE");
        try {
            const auto now = static_cast<int64_t>(NowFileTime());
            auto keyOf = [&](std::initializer_list<const wchar_t*> path) {
                int64_t parent = 2;  // HKEY_LOCAL_MACHINE
                for (const wchar_t* name : path) {
                    const std::string n = plat::ToUtf8(name), f = Fold(name);
                    sqlite3_stmt* ins =
                        Prepare("INSERT OR IGNORE INTO RegKeys(Parent, Name, Fold, Written) VALUES(?1, ?2, ?3, ?4)");
                    sqlite3_bind_int64(ins, 1, parent);
                    sqlite3_bind_text(ins, 2, n.c_str(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
                    sqlite3_bind_text(ins, 3, f.c_str(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
                    sqlite3_bind_int64(ins, 4, now);
                    int rc = sqlite3_step(ins);
                    sqlite3_reset(ins);
                    if (rc != SQLITE_DONE) throw SqlFailure{rc};
                    sqlite3_stmt* sel = Prepare("SELECT Id FROM RegKeys WHERE Parent = ?1 AND Fold = ?2");
                    sqlite3_bind_int64(sel, 1, parent);
                    sqlite3_bind_text(sel, 2, f.c_str(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
                    rc = sqlite3_step(sel);
                    if (rc != SQLITE_ROW) {
                        sqlite3_reset(sel);
                        throw SqlFailure{rc};
                    }
                    parent = sqlite3_column_int64(sel, 0);
                    sqlite3_reset(sel);
                }
                return parent;
            };
            auto setString = [&](int64_t key, const wchar_t* name, const std::wstring& value) {
                const std::string n = plat::ToUtf8(name), f = Fold(name);
                std::u16string data(value.begin(), value.end());
                data.push_back(u'\0');
                sqlite3_stmt* ins = Prepare(
                    "INSERT OR IGNORE INTO RegValues(KeyId, Name, Fold, Type, Data) VALUES(?1, ?2, ?3, ?4, ?5)");
                sqlite3_bind_int64(ins, 1, key);
                sqlite3_bind_text(ins, 2, n.c_str(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(ins, 3, f.c_str(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(ins, 4, REG_SZ);
                sqlite3_bind_blob(ins, 5, data.data(), static_cast<int>(data.size() * 2), SQLITE_TRANSIENT);
                const int rc = sqlite3_step(ins);
                sqlite3_reset(ins);
                if (rc != SQLITE_DONE) throw SqlFailure{rc};
            };
            if (from < 2) {
                const int64_t native = keyOf({L"SOFTWARE", L"Microsoft", L"Windows", L"CurrentVersion"});
                setString(native, L"ProgramFilesDir", L"C:\\Program Files");
                setString(native, L"ProgramFilesDir (x86)", L"C:\\Program Files (x86)");
                const int64_t wow = keyOf({L"SOFTWARE", L"WOW6432Node", L"Microsoft", L"Windows", L"CurrentVersion"});
                setString(wow, L"ProgramFilesDir", L"C:\\Program Files (x86)");
                setString(wow, L"ProgramFilesDir (x86)", L"C:\\Program Files (x86)");
                const int64_t cpu = keyOf({L"HARDWARE", L"DESCRIPTION", L"System", L"CentralProcessor", L"0"});
                setString(cpu, L"Identifier", ProcessorIdentifier());
            }
            if (from < 3) {
                // Windows 10 keeps 6.3 in CurrentVersion for older readers.
                plat::OsVersionInfo os;
                if (!plat::GetOsVersion(&os)) os = plat::OsVersionInfo{};
                const std::wstring build = std::to_wstring(os.buildNumber);
                const std::wstring product = os.productType == 1 ? L"Windows 10 Pro" : L"Windows Server 2016 Standard";
                for (const int64_t nt :
                     {keyOf({L"SOFTWARE", L"Microsoft", L"Windows NT", L"CurrentVersion"}),
                      keyOf({L"SOFTWARE", L"WOW6432Node", L"Microsoft", L"Windows NT", L"CurrentVersion"})}) {
                    setString(nt, L"CurrentVersion", L"6.3");
                    setString(nt, L"CurrentBuild", build);
                    setString(nt, L"CurrentBuildNumber", build);
                    setString(nt, L"ProductName", product);
                }
            }
            Exec("PRAGMA user_version=3");
            Exec("COMMIT");
        } catch (...) {
            ExecQuietly("ROLLBACK");
            throw;
        }
    }

    void Exec(const char* sql) {
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw SqlFailure{rc};
    }
    // For clean-up paths: never throws.
    void ExecQuietly(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    explicit Connection(sqlite3* db) : db_(db), pid_(::getpid()) {}
    static int Busy(void* self, int count);
    int Setup();

    sqlite3* db_;
    pid_t pid_;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
    std::chrono::steady_clock::time_point busySince_{};
    std::minstd_rand jitter_{static_cast<unsigned>(::getpid())};
};

// Waits for a lock held by another connection for up to kBusyTimeout. Writers
// hold the lock only briefly, so short sleeps with jitter keep every waiter in
// the race instead of letting a long back-off starve it.
int Connection::Busy(void* self, int count) {
    auto* c = static_cast<Connection*>(self);
    auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busySince_ = now;
    if (now - c->busySince_ >= kBusyTimeout) return 0;
    unsigned us = count < 50 ? 200 : (count < 500 ? 1000 : 5000);
    ::usleep(us + c->jitter_() % us);
    return 1;
}

int Connection::Open(std::unique_ptr<Connection>* out, const std::string& root) {
    const std::string path = root.empty() ? plat::RegistryDatabasePath() : root + "/registry.db";
    // Created here, owner-only, before SQLite sees it: SQLite gives its -wal and
    // -shm files the mode of the database file. Only when it is missing: closing
    // a descriptor of the file would drop the POSIX locks that this process's
    // other connections hold on it.
    (void)plat::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));

    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return rc;
    }
    std::unique_ptr<Connection> c(new Connection(db));
    sqlite3_busy_handler(db, &Connection::Busy, c.get());
    sqlite3_extended_result_codes(db, 1);
    rc = c->Setup();
    if (rc != SQLITE_OK) return rc;
    *out = std::move(c);
    return SQLITE_OK;
}

int Connection::Setup() {
    try {
        // WAL: readers never wait for the writer, and several processes share the file.
        // NORMAL: a commit survives a crash of the process; RegFlushKey makes it survive
        // a crash of the machine, as on Windows, where the registry is written lazily.
        for (int attempt = 0;; ++attempt) {
            int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) break;
            if ((rc & 0xFF) != SQLITE_BUSY || attempt >= 3) return rc;
        }
        Exec("PRAGMA synchronous=NORMAL");

        int version = 0;
        {
            sqlite3_stmt* s = Prepare("PRAGMA user_version");
            if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
            sqlite3_reset(s);
        }
        if (version >= kSchemaVersion) return SQLITE_OK;
        if (version >= 1) {
            SeedSystemValues(version);
            return SQLITE_OK;
        }

        Exec("BEGIN IMMEDIATE");
        try {
            Exec(
                "CREATE TABLE IF NOT EXISTS RegKeys("
                " Id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " Parent INTEGER NOT NULL,"
                " Name TEXT NOT NULL,"
                " Fold TEXT NOT NULL,"
                " Written INTEGER NOT NULL,"
                " UNIQUE(Parent, Fold));"
                "CREATE TABLE IF NOT EXISTS RegValues("
                " KeyId INTEGER NOT NULL,"
                " Name TEXT NOT NULL,"
                " Fold TEXT NOT NULL,"
                " Type INTEGER NOT NULL,"
                " Data BLOB NOT NULL,"
                " PRIMARY KEY(KeyId, Fold)) WITHOUT ROWID;");
            // The hives, and the keys Windows always has (a 32-bit view of SOFTWARE and
            // HKEY_CLASSES_ROOT open on any Windows machine).
            sqlite3_stmt* s =
                Prepare("INSERT OR IGNORE INTO RegKeys(Id, Parent, Name, Fold, Written) VALUES(?1, ?2, ?3, ?4, ?5)");
            struct Seed {
                int64_t id, parent;
                const wchar_t* name;
            };
            const Seed seeds[] = {
                {1, 0, L"HKEY_CURRENT_USER"}, {2, 0, L"HKEY_LOCAL_MACHINE"}, {3, 0, L"HKEY_USERS"}, {4, 2, L"SOFTWARE"},
                {5, 4, L"Classes"},           {6, 4, L"WOW6432Node"},        {7, 2, L"SYSTEM"},     {8, 1, L"Software"},
            };
            const auto now = static_cast<int64_t>(NowFileTime());
            for (const Seed& seed : seeds) {
                std::string name = plat::ToUtf8(seed.name), fold = Fold(seed.name);
                sqlite3_bind_int64(s, 1, seed.id);
                sqlite3_bind_int64(s, 2, seed.parent);
                sqlite3_bind_text(s, 3, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(s, 4, fold.c_str(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(s, 5, now);
                int rc = sqlite3_step(s);
                sqlite3_reset(s);
                if (rc != SQLITE_DONE) throw SqlFailure{rc};
            }
            Exec("PRAGMA user_version=1");
            Exec("COMMIT");
        } catch (...) {
            ExecQuietly("ROLLBACK");
            throw;
        }
        SeedSystemValues(1);
        return SQLITE_OK;
    } catch (const SqlFailure& f) {
        return f.code;
    }
}

// One use of a cached statement: bindings in, rows out, reset when done.
class Stmt {
public:
    Stmt(Connection& c, const char* sql) : s_(c.Prepare(sql)) {}
    ~Stmt() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Int(int i, int64_t v) {
        Check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Stmt& Text(int i, const std::string& v) {
        Check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& Blob(int i, const void* data, size_t n) {
        // A null pointer would bind SQL NULL; an empty value is an empty blob.
        Check(n == 0 ? sqlite3_bind_zeroblob(s_, i, 0) : sqlite3_bind_blob64(s_, i, data, n, SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool Step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SqlFailure{rc};
    }
    void Run() { Step(); }

    int64_t ColInt(int col) { return sqlite3_column_int64(s_, col); }
    std::wstring ColText(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        int n = sqlite3_column_bytes(s_, col);
        return p ? plat::FromUtf8(std::string_view(p, static_cast<size_t>(n))) : std::wstring();
    }
    std::string ColBlob(int col) {
        const void* p = sqlite3_column_blob(s_, col);
        int n = sqlite3_column_bytes(s_, col);
        return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }

private:
    static void Check(int rc) {
        if (rc != SQLITE_OK) throw SqlFailure{rc};
    }
    sqlite3_stmt* s_;
};

// The state every call of the process shares. It lives for the whole process
// (never destroyed), so that registry calls from static destructors and from
// other threads at exit stay safe.
struct Globals {
    // The connection of this process for plain (non-transacted) calls.
    std::mutex dbMu;
    std::unique_ptr<Connection> conn;
    // Connections to other hosts' registries (RegConnectRegistryW), by data root.
    std::unordered_map<std::string, std::unique_ptr<Connection>> hosts;
    // Live handles: a stale or doubly closed handle gives ERROR_INVALID_HANDLE
    // instead of touching freed memory.
    std::mutex handlesMu;
    std::unordered_set<const void*> keys;
    // The 32-bit value of each live key handle, both ways: what a caller that
    // holds handles as 32-bit numbers (Java's int) hands back.
    std::unordered_map<const void*, uint32_t> valueOfKey;
    std::unordered_map<uint32_t, RegKeyObject*> keyOfValue;
    uint32_t lastValue = 0;
    std::unordered_set<const void*> transactions;
    // Connections inherited through fork: kept reachable, never used or closed.
    std::mutex graveMu;
    std::vector<std::unique_ptr<Connection>> graves;
};

Globals& G();

// No registry call may be half-way in another thread when the process forks:
// the child would inherit a locked mutex.
void BeforeFork() {
    G().handlesMu.lock();
    G().dbMu.lock();
    G().graveMu.lock();
}
void AfterFork() {
    G().graveMu.unlock();
    G().dbMu.unlock();
    G().handlesMu.unlock();
}

Globals& G() {
    static Globals* g = [] {
        auto* globals = new Globals;
        ::pthread_atfork(&BeforeFork, &AfterFork, &AfterFork);
        return globals;
    }();
    return *g;
}

void Bury(std::unique_ptr<Connection> c) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(G().graveMu);
    G().graves.push_back(std::move(c));
}

// The connection of this process to this machine's registry (root empty) or
// to another host's, opened anew in a forked child. REQUIRES: G().dbMu held.
int ProcessConnection(const std::string& root, Connection** out) {
    Globals& g = G();
    std::unique_ptr<Connection>& conn = root.empty() ? g.conn : g.hosts[root];
    if (conn && conn->pid() != ::getpid()) Bury(std::move(conn));
    if (!conn) {
        int rc = Connection::Open(&conn, root);
        if (rc != SQLITE_OK) return rc;
    }
    *out = conn.get();
    return SQLITE_OK;
}

struct TxnState {
    std::mutex mu;
    std::unique_ptr<Connection> conn;  // null once committed or rolled back
    pid_t pid = ::getpid();
    bool active = false;
    ~TxnState() {
        if (conn && conn->pid() != ::getpid()) Bury(std::move(conn));
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Handle objects

struct RegTransactionObject {
    std::shared_ptr<TxnState> state;
};

struct RegKeyObject {
    uint32_t hive = 0;               // kHiveCurrentUser, kHiveLocalMachine or kHiveUsers
    std::vector<std::wstring> path;  // logical components below the hive, as the caller gave them
    DWORD access = 0;
    bool view32 = false;
    int64_t id = kFindByPath;       // the key this handle was opened on
    std::shared_ptr<TxnState> txn;  // set for keys opened inside a transaction
    std::string root;               // another host's data root (RegConnectRegistryW); empty: this machine
};

namespace {

bool IsPredefined(HKEY key) {
    auto v = reinterpret_cast<uintptr_t>(key);
    return v >= kHiveClassesRoot && v <= kHiveUsers;
}

int64_t HiveRootId(uint32_t hive) {
    switch (hive) {
        case kHiveCurrentUser:
            return 1;
        case kHiveLocalMachine:
            return 2;
        default:
            return 3;
    }
}

DWORD MapAccess(DWORD sam) {
    DWORD access = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (sam & kGenericRead) access |= KEY_READ;
    if (sam & kGenericWrite) access |= KEY_WRITE;
    if (sam & kGenericExecute) access |= KEY_EXECUTE;
    if (sam & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    return access;
}

// A copy of what a handle stands for, so that the call does not depend on the
// handle staying open while it runs. viewSam: the rights asked for with it (a
// predefined root takes its view from them).
LSTATUS ResolveHandle(HKEY key, DWORD viewSam, RegKeyObject* out) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (IsPredefined(key)) {
        auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
        RegKeyObject k;
        k.access = KEY_ALL_ACCESS;
        k.view32 = (viewSam & KEY_WOW64_32KEY) != 0;
        if (v == kHiveClassesRoot) {
            k.hive = kHiveLocalMachine;
            k.path = {L"SOFTWARE", L"Classes"};
            k.id = kFindByPath;
        } else {
            k.hive = v;
            k.id = HiveRootId(v);
        }
        *out = std::move(k);
        return ERROR_SUCCESS;
    }
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.handlesMu);
    if (!g.keys.count(key)) return ERROR_INVALID_HANDLE;
    *out = *key;
    return ERROR_SUCCESS;
}

LSTATUS ResolveTransaction(HTRANSACTION t, std::shared_ptr<TxnState>* out) {
    if (!t) return ERROR_INVALID_HANDLE;
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.handlesMu);
    if (!g.transactions.count(t)) return ERROR_INVALID_HANDLE;
    *out = t->state;
    return ERROR_SUCCESS;
}

HKEY NewHandle(RegKeyObject&& k) {
    auto* obj = new RegKeyObject(std::move(k));
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.handlesMu);
    g.keys.insert(obj);
    // Multiples of four below the predefined roots, as Windows numbers
    // handles; a value in use is skipped.
    do {
        g.lastValue = (g.lastValue + 4) & 0x7FFFFFFCu;
    } while (g.lastValue == 0 || g.keyOfValue.count(g.lastValue));
    g.valueOfKey[obj] = g.lastValue;
    g.keyOfValue[g.lastValue] = obj;
    return obj;
}

// Splits a caller's sub-key path. Empty components (a trailing or doubled
// separator) are skipped; a leading separator is refused, as Windows does.
LSTATUS SplitSubKey(const wchar_t* subKey, std::vector<std::wstring>* comps) {
    if (!subKey) return ERROR_SUCCESS;
    std::wstring_view rest(subKey);
    if (!rest.empty() && rest.front() == L'\\') return ERROR_BAD_PATHNAME;
    while (!rest.empty()) {
        size_t sep = rest.find(L'\\');
        std::wstring_view part = rest.substr(0, sep);
        if (!part.empty()) comps->emplace_back(part);
        if (sep == std::wstring_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return ERROR_SUCCESS;
}

// The 32-bit view of a 64-bit process: HKLM\SOFTWARE\X is HKLM\SOFTWARE\WOW6432Node\X.
std::vector<std::wstring> PhysicalPath(uint32_t hive, std::vector<std::wstring> comps, bool view32) {
    if (view32 && hive == kHiveLocalMachine && !comps.empty() && plat::EqualsNoCase(comps[0], L"SOFTWARE") &&
        !(comps.size() > 1 && plat::EqualsNoCase(comps[1], L"WOW6432Node"))) {
        comps.insert(comps.begin() + 1, L"WOW6432Node");
    }
    return comps;
}

int64_t FindChild(Connection& c, int64_t parent, const std::wstring& name) {
    Stmt s(c, "SELECT Id FROM RegKeys WHERE Parent = ?1 AND Fold = ?2");
    s.Int(1, parent).Text(2, Fold(name));
    return s.Step() ? s.ColInt(0) : kMissing;
}

// The id of the key at a physical path below a hive, or kMissing.
int64_t FindKey(Connection& c, uint32_t hive, const std::vector<std::wstring>& comps) {
    int64_t id = HiveRootId(hive);
    for (const auto& comp : comps) {
        id = FindChild(c, id, comp);
        if (id == kMissing) break;
    }
    return id;
}

bool KeyExists(Connection& c, int64_t id) {
    Stmt s(c, "SELECT 1 FROM RegKeys WHERE Id = ?1");
    s.Int(1, id);
    return s.Step();
}

// The key a handle stands for: ERROR_KEY_DELETED when it was deleted under the handle.
LSTATUS SelfId(Connection& c, const RegKeyObject& k, int64_t* id) {
    if (k.id == kFindByPath) {
        *id = FindKey(c, k.hive, PhysicalPath(k.hive, k.path, k.view32));
        return *id == kMissing ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    }
    if (!KeyExists(c, k.id)) return ERROR_KEY_DELETED;
    *id = k.id;
    return ERROR_SUCCESS;
}

void TouchKey(Connection& c, int64_t id) {
    Stmt s(c, "UPDATE RegKeys SET Written = ?2 WHERE Id = ?1");
    s.Int(1, id).Int(2, static_cast<int64_t>(NowFileTime()));
    s.Run();
}

// Deletes every key below id (not id itself) and their values.
void DeleteBelow(Connection& c, int64_t id) {
    {
        Stmt s(c,
               "DELETE FROM RegValues WHERE KeyId IN ("
               " WITH RECURSIVE Below(Id) AS (SELECT Id FROM RegKeys WHERE Parent = ?1"
               "  UNION ALL SELECT k.Id FROM RegKeys k JOIN Below b ON k.Parent = b.Id)"
               " SELECT Id FROM Below)");
        s.Int(1, id).Run();
    }
    Stmt s(c,
           "DELETE FROM RegKeys WHERE Id IN ("
           " WITH RECURSIVE Below(Id) AS (SELECT Id FROM RegKeys WHERE Parent = ?1"
           "  UNION ALL SELECT k.Id FROM RegKeys k JOIN Below b ON k.Parent = b.Id)"
           " SELECT Id FROM Below)");
    s.Int(1, id).Run();
}

void DeleteOne(Connection& c, int64_t id) {
    {
        Stmt s(c, "DELETE FROM RegValues WHERE KeyId = ?1");
        s.Int(1, id).Run();
    }
    Stmt s(c, "DELETE FROM RegKeys WHERE Id = ?1");
    s.Int(1, id).Run();
}

bool IsHiveRoot(int64_t id) { return id >= 1 && id <= 3; }

// Runs one registry call atomically: inside the handle's transaction (as a
// savepoint, so a failed call leaves the transaction as it was) or as a
// transaction of its own on the process connection. fn(Connection&) returns
// the call's Win32 code; its changes are kept only when that is ERROR_SUCCESS.
// The key's host decides the database.
template <class Fn>
LSTATUS RunOp(const RegKeyObject& key, bool write, Fn&& fn) {
    const std::shared_ptr<TxnState>& txn = key.txn;
    try {
        // The database is the machine's, whoever the thread impersonates.
        plat::ProcessIdentityScope asMachine;
        if (txn) {
            if (txn->pid != ::getpid()) return ERROR_INVALID_HANDLE;
            std::lock_guard<std::mutex> lock(txn->mu);
            if (!txn->active || !txn->conn) return kErrorTransactionNotActive;
            Connection& c = *txn->conn;
            c.Exec("SAVEPOINT RegCall");
            LSTATUS rc;
            try {
                rc = fn(c);
            } catch (const SqlFailure& f) {
                rc = Win32FromSqlite(f.code);
            } catch (const std::bad_alloc&) {
                rc = ERROR_NOT_ENOUGH_MEMORY;
            } catch (...) {
                rc = ERROR_REGISTRY_IO_FAILED;
            }
            if (sqlite3_get_autocommit(c.db())) {
                // SQLite rolled the whole transaction back (I/O error, disk full):
                // nothing of it can be committed any more.
                txn->active = false;
                txn->conn.reset();
                return rc == ERROR_SUCCESS ? ERROR_REGISTRY_IO_FAILED : rc;
            }
            if (rc != ERROR_SUCCESS) c.ExecQuietly("ROLLBACK TO RegCall");
            c.ExecQuietly("RELEASE RegCall");
            return rc;
        }

        std::lock_guard<std::mutex> lock(G().dbMu);
        Connection* pc = nullptr;
        int orc = ProcessConnection(key.root, &pc);
        if (orc != SQLITE_OK) return Win32FromSqlite(orc);
        Connection& c = *pc;
        // A transaction left open by a failed ROLLBACK would make every later BEGIN fail.
        if (!sqlite3_get_autocommit(c.db())) c.ExecQuietly("ROLLBACK");
        c.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        LSTATUS rc;
        try {
            rc = fn(c);
        } catch (...) {
            c.ExecQuietly("ROLLBACK");
            throw;
        }
        if (write && rc == ERROR_SUCCESS) {
            int crc = sqlite3_exec(c.db(), "COMMIT", nullptr, nullptr, nullptr);
            if (crc != SQLITE_OK) {
                c.ExecQuietly("ROLLBACK");
                return Win32FromSqlite(crc);
            }
        } else {
            c.ExecQuietly("ROLLBACK");
        }
        return rc;
    } catch (const SqlFailure& f) {
        return Win32FromSqlite(f.code);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// Reads one value as a whole (type and bytes).
LSTATUS ReadValue(HKEY key, const wchar_t* name, DWORD* type, std::string* bytes) {
    RegKeyObject k;
    LSTATUS rc = ResolveHandle(key, 0, &k);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string fold = Fold(name ? name : L"");
    return RunOp(k, false, [&](Connection& c) -> LSTATUS {
        int64_t id = 0;
        LSTATUS src = SelfId(c, k, &id);
        if (src != ERROR_SUCCESS) return src;
        Stmt s(c, "SELECT Type, Data FROM RegValues WHERE KeyId = ?1 AND Fold = ?2");
        s.Int(1, id).Text(2, fold);
        if (!s.Step()) return ERROR_FILE_NOT_FOUND;
        *type = static_cast<DWORD>(s.ColInt(0));
        *bytes = s.ColBlob(1);
        return ERROR_SUCCESS;
    });
}

// Hands out value bytes the Windows way: data null gives the size only; too
// small a buffer gives ERROR_MORE_DATA with the size needed.
LSTATUS GiveData(const std::string& bytes, BYTE* data, DWORD* cbData) {
    const auto needed = static_cast<DWORD>(bytes.size());
    if (!cbData) return ERROR_SUCCESS;
    if (data) {
        if (*cbData < needed) {
            *cbData = needed;
            return ERROR_MORE_DATA;
        }
        if (needed) std::memcpy(data, bytes.data(), needed);
    }
    *cbData = needed;
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *cch characters (room for the NUL
// included); on success *cch is the length without it. Too small a buffer gives
// ERROR_MORE_DATA with *cch set to the size needed (NUL included), so that the
// caller can retry with it.
LSTATUS GiveName(const std::wstring& name, wchar_t* buf, DWORD* cch) {
    if (name.size() + 1 > *cch) {
        *cch = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buf, name.data(), name.size() * sizeof(wchar_t));
    buf[name.size()] = L'\0';
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Opens or creates root\subKey. txnGiven: the transaction of the call (the
// Transacted forms); otherwise the key inherits the transaction of root.
LSTATUS OpenOrCreate(HKEY root, const wchar_t* subKey, DWORD sam, HKEY* result, DWORD* disposition, bool create,
                     bool transacted, HTRANSACTION transaction) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    RegKeyObject base;
    LSTATUS rc = ResolveHandle(root, sam, &base);
    if (rc != ERROR_SUCCESS) return rc;
    RegKeyObject k;
    k.hive = base.hive;
    k.path = base.path;
    rc = SplitSubKey(subKey, &k.path);
    if (rc != ERROR_SUCCESS) return rc;
    k.access = MapAccess(sam);
    k.view32 = base.view32 || (sam & KEY_WOW64_32KEY);
    k.txn = base.txn;
    k.root = base.root;
    // Another host's registry takes no part in this machine's transactions.
    if (transacted && !k.root.empty()) return ERROR_INVALID_PARAMETER;
    if (transacted) {
        rc = ResolveTransaction(transaction, &k.txn);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // 32-bit Windows has one view and ignores the view flags: a host whose
    // registry has no SOFTWARE\WOW6432Node.
    if (k.view32 && !k.root.empty() && k.hive == kHiveLocalMachine &&
        RunOp(k, false, [](Connection& c) -> LSTATUS {
            return FindKey(c, kHiveLocalMachine, {L"SOFTWARE", L"WOW6432Node"}) == kMissing ? ERROR_FILE_NOT_FOUND
                                                                                            : ERROR_SUCCESS;
        }) == ERROR_FILE_NOT_FOUND)
        k.view32 = false;
    const std::vector<std::wstring> physical = PhysicalPath(k.hive, k.path, k.view32);
    const bool baseIsKey = !IsPredefined(root);

    rc = RunOp(k, create, [&](Connection& c) -> LSTATUS {
        if (baseIsKey) {
            int64_t unused = 0;
            LSTATUS src = SelfId(c, base, &unused);
            if (src != ERROR_SUCCESS) return src;
        }
        int64_t id = HiveRootId(k.hive);
        bool created = false;
        for (const auto& comp : physical) {
            int64_t child = FindChild(c, id, comp);
            if (child == kMissing) {
                if (!create) return ERROR_FILE_NOT_FOUND;
                Stmt s(c, "INSERT INTO RegKeys(Parent, Name, Fold, Written) VALUES(?1, ?2, ?3, ?4)");
                s.Int(1, id)
                    .Text(2, plat::ToUtf8(comp))
                    .Text(3, Fold(comp))
                    .Int(4, static_cast<int64_t>(NowFileTime()));
                s.Run();
                child = sqlite3_last_insert_rowid(c.db());
                created = true;
            } else {
                created = false;
            }
            id = child;
        }
        k.id = id;
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    *result = NewHandle(std::move(k));
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// The Windows calls

LSTATUS RegOpenKeyExW(HKEY root, const wchar_t* subKey, DWORD options, DWORD samDesired, HKEY* result) {
    try {
        return OpenOrCreate(root, subKey, samDesired, result, nullptr, false, false, nullptr);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegCreateKeyExW(HKEY root, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass, DWORD options,
                        DWORD samDesired, const void* security, HKEY* result, DWORD* disposition) {
    try {
        return OpenOrCreate(root, subKey, samDesired, result, disposition, true, false, nullptr);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegOpenKeyTransactedW(HKEY root, const wchar_t* subKey, DWORD options, DWORD samDesired, HKEY* result,
                              HTRANSACTION transaction, void* reserved) {
    try {
        return OpenOrCreate(root, subKey, samDesired, result, nullptr, false, true, transaction);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegCreateKeyTransactedW(HKEY root, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass,
                                DWORD options, DWORD samDesired, const void* security, HKEY* result, DWORD* disposition,
                                HTRANSACTION transaction, void* reserved2) {
    try {
        return OpenOrCreate(root, subKey, samDesired, result, disposition, true, true, transaction);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (IsPredefined(key)) return ERROR_SUCCESS;
    {
        Globals& g = G();
        std::lock_guard<std::mutex> lock(g.handlesMu);
        if (!g.keys.erase(key)) return ERROR_INVALID_HANDLE;
        const auto value = g.valueOfKey.find(key);
        if (value != g.valueOfKey.end()) {
            g.keyOfValue.erase(value->second);
            g.valueOfKey.erase(value);
        }
    }
    delete key;
    return ERROR_SUCCESS;
}

namespace plat {

uint32_t RegKeyHandleValue(HKEY key) {
    if (!key) return 0;
    if (IsPredefined(key)) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.handlesMu);
    const auto value = g.valueOfKey.find(key);
    return value == g.valueOfKey.end() ? 0 : value->second;
}

HKEY RegKeyFromHandleValue(uint32_t value) {
    if (value >= kHiveClassesRoot && value <= kHiveUsers) return reinterpret_cast<HKEY>(uintptr_t{value});
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.handlesMu);
    const auto key = g.keyOfValue.find(value);
    return key == g.keyOfValue.end() ? nullptr : key->second;
}

}  // namespace plat

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData) {
    try {
        if (data && !cbData) return ERROR_INVALID_PARAMETER;
        DWORD t = 0;
        std::string bytes;
        LSTATUS rc = ReadValue(key, valueName, &t, &bytes);
        if (rc != ERROR_SUCCESS) return rc;
        if (type) *type = t;
        return GiveData(bytes, data, cbData);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData) {
    try {
        if (!data && cbData) return ERROR_INVALID_PARAMETER;
        RegKeyObject k;
        LSTATUS rc = ResolveHandle(key, 0, &k);
        if (rc != ERROR_SUCCESS) return rc;
        if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        const std::wstring name = valueName ? valueName : L"";
        return RunOp(k, true, [&](Connection& c) -> LSTATUS {
            int64_t id = 0;
            LSTATUS src = SelfId(c, k, &id);
            if (src != ERROR_SUCCESS) return src;
            // An existing value keeps the case of its name, as on Windows.
            Stmt s(c,
                   "INSERT INTO RegValues(KeyId, Name, Fold, Type, Data) VALUES(?1, ?2, ?3, ?4, ?5)"
                   " ON CONFLICT(KeyId, Fold) DO UPDATE SET Type = excluded.Type, Data = excluded.Data");
            s.Int(1, id).Text(2, plat::ToUtf8(name)).Text(3, Fold(name)).Int(4, type).Blob(5, data, cbData);
            s.Run();
            TouchKey(c, id);
            return ERROR_SUCCESS;
        });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* valueName) {
    try {
        RegKeyObject k;
        LSTATUS rc = ResolveHandle(key, 0, &k);
        if (rc != ERROR_SUCCESS) return rc;
        if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        const std::string fold = Fold(valueName ? valueName : L"");
        return RunOp(k, true, [&](Connection& c) -> LSTATUS {
            int64_t id = 0;
            LSTATUS src = SelfId(c, k, &id);
            if (src != ERROR_SUCCESS) return src;
            Stmt s(c, "DELETE FROM RegValues WHERE KeyId = ?1 AND Fold = ?2");
            s.Int(1, id).Text(2, fold).Run();
            if (sqlite3_changes(c.db()) == 0) return ERROR_FILE_NOT_FOUND;
            TouchKey(c, id);
            return ERROR_SUCCESS;
        });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteKeyW(HKEY root, const wchar_t* subKey) { return RegDeleteKeyExW(root, subKey, 0, 0); }

LSTATUS RegDeleteKeyExW(HKEY root, const wchar_t* subKey, DWORD samDesired, DWORD reserved) {
    try {
        if (!subKey) return ERROR_INVALID_PARAMETER;
        RegKeyObject base;
        LSTATUS rc = ResolveHandle(root, samDesired, &base);
        if (rc != ERROR_SUCCESS) return rc;
        std::vector<std::wstring> comps = base.path;
        rc = SplitSubKey(subKey, &comps);
        if (rc != ERROR_SUCCESS) return rc;
        const bool view32 = base.view32 || (samDesired & KEY_WOW64_32KEY);
        const std::vector<std::wstring> physical = PhysicalPath(base.hive, comps, view32);
        const bool baseIsKey = !IsPredefined(root);
        const bool self = comps.size() == base.path.size();
        return RunOp(base, true, [&](Connection& c) -> LSTATUS {
            int64_t id = 0;
            if (baseIsKey || self) {
                LSTATUS src = SelfId(c, base, &id);
                if (src != ERROR_SUCCESS) return src;
            }
            if (!self) id = FindKey(c, base.hive, physical);
            if (id == kMissing) return ERROR_FILE_NOT_FOUND;
            if (IsHiveRoot(id)) return ERROR_ACCESS_DENIED;
            {
                Stmt s(c, "SELECT 1 FROM RegKeys WHERE Parent = ?1 LIMIT 1");
                s.Int(1, id);
                if (s.Step()) return ERROR_ACCESS_DENIED;
            }
            DeleteOne(c, id);
            return ERROR_SUCCESS;
        });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegDeleteTreeW(HKEY root, const wchar_t* subKey) {
    try {
        RegKeyObject base;
        LSTATUS rc = ResolveHandle(root, 0, &base);
        if (rc != ERROR_SUCCESS) return rc;
        std::vector<std::wstring> comps = base.path;
        rc = SplitSubKey(subKey, &comps);
        if (rc != ERROR_SUCCESS) return rc;
        const std::vector<std::wstring> physical = PhysicalPath(base.hive, comps, base.view32);
        const bool baseIsKey = !IsPredefined(root);
        const bool contentOnly = comps.size() == base.path.size();
        return RunOp(base, true, [&](Connection& c) -> LSTATUS {
            int64_t id = 0;
            if (baseIsKey || contentOnly) {
                LSTATUS src = SelfId(c, base, &id);
                if (src != ERROR_SUCCESS) return src;
            }
            if (!contentOnly) id = FindKey(c, base.hive, physical);
            if (id == kMissing) return ERROR_FILE_NOT_FOUND;
            DeleteBelow(c, id);
            if (contentOnly || IsHiveRoot(id)) {
                Stmt s(c, "DELETE FROM RegValues WHERE KeyId = ?1");
                s.Int(1, id).Run();
                TouchKey(c, id);
            } else {
                DeleteOne(c, id);
            }
            return ERROR_SUCCESS;
        });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* cchName, DWORD* reserved, wchar_t* keyClass,
                      DWORD* cchClass, void* lastWriteTime) {
    try {
        if (!name || !cchName) return ERROR_INVALID_PARAMETER;
        RegKeyObject k;
        LSTATUS rc = ResolveHandle(key, 0, &k);
        if (rc != ERROR_SUCCESS) return rc;
        if (!(k.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
        std::wstring found;
        int64_t written = 0;
        rc = RunOp(k, false, [&](Connection& c) -> LSTATUS {
            int64_t id = 0;
            LSTATUS src = SelfId(c, k, &id);
            if (src != ERROR_SUCCESS) return src;
            Stmt s(c, "SELECT Name, Written FROM RegKeys WHERE Parent = ?1 ORDER BY Fold LIMIT 1 OFFSET ?2");
            s.Int(1, id).Int(2, index);
            if (!s.Step()) return ERROR_NO_MORE_ITEMS;
            found = s.ColText(0);
            written = s.ColInt(1);
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return rc;
        rc = GiveName(found, name, cchName);
        if (rc != ERROR_SUCCESS) return rc;
        if (cchClass) {
            if (keyClass && *cchClass > 0) keyClass[0] = L'\0';
            *cchClass = 0;
        }
        if (lastWriteTime) {
            FILETIME ft = plat::U64ToFileTime(static_cast<uint64_t>(written));
            std::memcpy(lastWriteTime, &ft, sizeof ft);
        }
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* valueName, DWORD* cchValueName, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* cbData) {
    try {
        if (!valueName || !cchValueName) return ERROR_INVALID_PARAMETER;
        if (data && !cbData) return ERROR_INVALID_PARAMETER;
        RegKeyObject k;
        LSTATUS rc = ResolveHandle(key, 0, &k);
        if (rc != ERROR_SUCCESS) return rc;
        if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        std::wstring found;
        DWORD t = 0;
        std::string bytes;
        rc = RunOp(k, false, [&](Connection& c) -> LSTATUS {
            int64_t id = 0;
            LSTATUS src = SelfId(c, k, &id);
            if (src != ERROR_SUCCESS) return src;
            Stmt s(c, "SELECT Name, Type, Data FROM RegValues WHERE KeyId = ?1 ORDER BY Fold LIMIT 1 OFFSET ?2");
            s.Int(1, id).Int(2, index);
            if (!s.Step()) return ERROR_NO_MORE_ITEMS;
            found = s.ColText(0);
            t = static_cast<DWORD>(s.ColInt(1));
            bytes = s.ColBlob(2);
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return rc;
        rc = GiveName(found, valueName, cchValueName);
        if (rc != ERROR_SUCCESS) return rc;
        if (type) *type = t;
        return GiveData(bytes, data, cbData);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegQueryInfoKeyW(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values, DWORD* maxValueNameLen,
                         DWORD* maxValueLen) {
    try {
        RegKeyObject k;
        LSTATUS rc = ResolveHandle(key, 0, &k);
        if (rc != ERROR_SUCCESS) return rc;
        if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        return RunOp(k, false, [&](Connection& c) -> LSTATUS {
            int64_t id = 0;
            LSTATUS src = SelfId(c, k, &id);
            if (src != ERROR_SUCCESS) return src;
            {
                // LENGTH of a text counts characters: the wchar_t units of the name.
                Stmt s(c, "SELECT COUNT(*), IFNULL(MAX(LENGTH(Name)), 0) FROM RegKeys WHERE Parent = ?1");
                s.Int(1, id);
                s.Step();
                if (subKeys) *subKeys = static_cast<DWORD>(s.ColInt(0));
                if (maxSubKeyLen) *maxSubKeyLen = static_cast<DWORD>(s.ColInt(1));
            }
            Stmt s(c,
                   "SELECT COUNT(*), IFNULL(MAX(LENGTH(Name)), 0), IFNULL(MAX(LENGTH(Data)), 0)"
                   " FROM RegValues WHERE KeyId = ?1");
            s.Int(1, id);
            s.Step();
            if (values) *values = static_cast<DWORD>(s.ColInt(0));
            if (maxValueNameLen) *maxValueNameLen = static_cast<DWORD>(s.ColInt(1));
            if (maxValueLen) *maxValueLen = static_cast<DWORD>(s.ColInt(2));
            return ERROR_SUCCESS;
        });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegFlushKey(HKEY key) {
    try {
        RegKeyObject k;
        LSTATUS rc = ResolveHandle(key, 0, &k);
        if (rc != ERROR_SUCCESS) return rc;
        if (k.txn) return ERROR_SUCCESS;  // nothing of it is on disk before the commit
        std::lock_guard<std::mutex> lock(G().dbMu);
        plat::ProcessIdentityScope asMachine;
        Connection* pc = nullptr;
        int orc = ProcessConnection(k.root, &pc);
        if (orc != SQLITE_OK) return Win32FromSqlite(orc);
        // A checkpoint syncs the log, so every commit so far survives a crash of the
        // machine. Readers of other processes may keep it from finishing; the log is
        // durable either way.
        int crc = sqlite3_wal_checkpoint_v2(pc->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return crc == SQLITE_OK || (crc & 0xFF) == SQLITE_BUSY ? ERROR_SUCCESS : Win32FromSqlite(crc);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS plat::RegKeyIsWithin(HKEY outer, HKEY inner, bool* within) {
    if (!within) return ERROR_INVALID_PARAMETER;
    try {
        *within = false;
        RegKeyObject o, i;
        LSTATUS rc = ResolveHandle(outer, 0, &o);
        if (rc == ERROR_SUCCESS) rc = ResolveHandle(inner, 0, &i);
        if (rc != ERROR_SUCCESS) return rc;
        if (o.root != i.root) return ERROR_SUCCESS;
        // Keys made inside another transaction than outer's are not seen here.
        if (i.txn && i.txn != o.txn) return ERROR_INVALID_PARAMETER;
        return RunOp(o, false, [&](Connection& c) -> LSTATUS {
            int64_t outerId = 0, id = 0;
            if (LSTATUS r = SelfId(c, o, &outerId)) return r;
            if (LSTATUS r = SelfId(c, i, &id)) return r;
            // Up the parents to a hive's root, whose parent is 0; a chain longer
            // than any key path can be is a damaged store and ends the walk.
            for (int depth = 0; id != 0 && depth < 4096; ++depth) {
                if (id == outerId) {
                    *within = true;
                    break;
                }
                Stmt s(c, "SELECT Parent FROM RegKeys WHERE Id = ?1");
                s.Int(1, id);
                id = s.Step() ? s.ColInt(0) : 0;
            }
            return ERROR_SUCCESS;
        });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace {

// A handle on a hive of another host's registry.
HKEY HostHiveHandle(const std::string& root, uint32_t hive) {
    RegKeyObject k;
    k.hive = hive;
    k.access = KEY_ALL_ACCESS;
    k.id = HiveRootId(hive);
    k.root = root;
    return NewHandle(std::move(k));
}

}  // namespace

LSTATUS RegConnectRegistryW(const wchar_t* machineName, HKEY key, HKEY* result) {
    try {
        if (!result) return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        const auto hive = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
        if (hive != kHiveLocalMachine && hive != kHiveUsers) return ERROR_INVALID_HANDLE;
        if (plat::IsThisMachineName(machineName)) {
            *result = key;
            return ERROR_SUCCESS;
        }
        std::string root;
        if (const DWORD rc = plat::ReachHost(machineName, &root)) return static_cast<LSTATUS>(rc);
        // The host's registry answers only while its "RemoteRegistry" service runs.
        if (plat::ServiceStateOf(machineName, L"RemoteRegistry") != SERVICE_RUNNING) return ERROR_BAD_NETPATH;
        *result = HostHiveHandle(root, hive);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

namespace plat {

LSTATUS OpenHostRootRegistry(const std::string& dataRoot, HKEY* result) {
    try {
        if (!result || dataRoot.empty() || dataRoot[0] != '/') return ERROR_INVALID_PARAMETER;
        *result = HostHiveHandle(dataRoot, kHiveLocalMachine);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace plat

// ---------------------------------------------------------------------------
// Transactions

HTRANSACTION CreateTransaction() {
    try {
        plat::ProcessIdentityScope asMachine;
        auto state = std::make_shared<TxnState>();
        int rc = Connection::Open(&state->conn);
        if (rc == SQLITE_OK) rc = sqlite3_exec(state->conn->db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            SetLastError(static_cast<DWORD>(Win32FromSqlite(rc)));
            return nullptr;
        }
        state->active = true;
        auto* t = new RegTransactionObject{std::move(state)};
        Globals& g = G();
        std::lock_guard<std::mutex> lock(g.handlesMu);
        g.transactions.insert(t);
        return t;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

namespace {

// Ends a transaction with COMMIT or ROLLBACK. ERROR_TRANSACTION_NOT_ACTIVE when
// it has ended already.
DWORD FinishTransaction(const std::shared_ptr<TxnState>& st, bool commit) {
    if (st->pid != ::getpid()) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->active || !st->conn) return static_cast<DWORD>(kErrorTransactionNotActive);
    plat::ProcessIdentityScope asMachine;
    st->active = false;
    int rc = sqlite3_exec(st->conn->db(), commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && commit) st->conn->ExecQuietly("ROLLBACK");
    st->conn.reset();
    return rc == SQLITE_OK ? ERROR_SUCCESS : static_cast<DWORD>(Win32FromSqlite(rc));
}

BOOL EndTransaction(HTRANSACTION transaction, bool commit) {
    try {
        std::shared_ptr<TxnState> st;
        LSTATUS rc = ResolveTransaction(transaction, &st);
        DWORD err = rc != ERROR_SUCCESS ? static_cast<DWORD>(rc) : FinishTransaction(st, commit);
        if (err != ERROR_SUCCESS) return plat::FailWith(err);
        return TRUE;
    } catch (...) {
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace

BOOL CommitTransaction(HTRANSACTION transaction) { return EndTransaction(transaction, true); }

BOOL RollbackTransaction(HTRANSACTION transaction) { return EndTransaction(transaction, false); }

BOOL CloseTransaction(HTRANSACTION transaction) {
    try {
        {
            Globals& g = G();
            std::lock_guard<std::mutex> lock(g.handlesMu);
            if (!transaction || !g.transactions.erase(transaction)) return plat::FailWith(ERROR_INVALID_HANDLE);
        }
        std::shared_ptr<TxnState> st = std::move(transaction->state);
        delete transaction;
        if (st->pid == ::getpid()) FinishTransaction(st, false);
        return TRUE;
    } catch (...) {
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// ---------------------------------------------------------------------------
// Typed helpers

namespace plat {

namespace {

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The UTF-16LE string at byte offset pos, up to the first NUL unit or the end
// (an odd last byte is not a unit); *units receives its length in units.
std::wstring StringFromBytes(const std::string& bytes, size_t pos = 0, size_t* units = nullptr) {
    const size_t total = (bytes.size() - pos) / 2;
    size_t n = 0;
    while (n < total && (bytes[pos + 2 * n] != 0 || bytes[pos + 2 * n + 1] != 0)) ++n;
    if (units) *units = n;
    return FromUtf16LeBytes(bytes.data() + pos, n * 2);
}

LSTATUS SetBytes(HKEY key, const std::wstring& name, DWORD type, const std::string& bytes) {
    if (bytes.size() > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

}  // namespace

LSTATUS RegGetString(HKEY key, const std::wstring& name, std::wstring* value, DWORD* type) {
    try {
        DWORD t = 0;
        std::string bytes;
        LSTATUS rc = ReadValue(key, name.c_str(), &t, &bytes);
        if (rc != ERROR_SUCCESS) return rc;
        if (!IsStringType(t)) return kErrorUnsupportedType;
        if (value) *value = StringFromBytes(bytes);
        if (type) *type = t;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetString(HKEY key, const std::wstring& name, const std::wstring& value, DWORD type) {
    try {
        std::string bytes = ToUtf16LeBytes(value);
        bytes.append(2, '\0');
        return SetBytes(key, name, type, bytes);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegGetMultiString(HKEY key, const std::wstring& name, std::vector<std::wstring>* values) {
    try {
        DWORD t = 0;
        std::string bytes;
        LSTATUS rc = ReadValue(key, name.c_str(), &t, &bytes);
        if (rc != ERROR_SUCCESS) return rc;
        if (t != REG_MULTI_SZ) return kErrorUnsupportedType;
        std::vector<std::wstring> out;
        // The list ends at an empty string (the double NUL) or at the end of the data.
        size_t pos = 0;
        while (pos + 1 < bytes.size()) {
            size_t units = 0;
            std::wstring s = StringFromBytes(bytes, pos, &units);
            if (units == 0) break;
            out.push_back(std::move(s));
            pos += (units + 1) * 2;
        }
        if (values) *values = std::move(out);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetMultiString(HKEY key, const std::wstring& name, const std::vector<std::wstring>& values) {
    try {
        std::string bytes;
        for (const auto& v : values) {
            // An empty string or an embedded NUL would end the list early when read:
            // refuse rather than store a list that reads back shorter.
            if (v.empty() || v.find(L'\0') != std::wstring::npos) return ERROR_INVALID_PARAMETER;
            bytes += ToUtf16LeBytes(v);
            bytes.append(2, '\0');
        }
        bytes.append(2, '\0');
        return SetBytes(key, name, REG_MULTI_SZ, bytes);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegGetDword(HKEY key, const std::wstring& name, DWORD* value) {
    try {
        DWORD t = 0;
        std::string bytes;
        LSTATUS rc = ReadValue(key, name.c_str(), &t, &bytes);
        if (rc != ERROR_SUCCESS) return rc;
        if (t != REG_DWORD) return kErrorUnsupportedType;
        if (bytes.size() != 4) return ERROR_INVALID_DATA;
        const DWORD v = plat::LoadLe<uint32_t>(bytes.data());
        if (value) *value = v;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetDword(HKEY key, const std::wstring& name, DWORD value) {
    BYTE b[4];
    plat::StoreLe<uint32_t>(b, value);
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, b, sizeof b);
}

LSTATUS RegGetQword(HKEY key, const std::wstring& name, uint64_t* value) {
    try {
        DWORD t = 0;
        std::string bytes;
        LSTATUS rc = ReadValue(key, name.c_str(), &t, &bytes);
        if (rc != ERROR_SUCCESS) return rc;
        if (t != REG_QWORD) return kErrorUnsupportedType;
        if (bytes.size() != 8) return ERROR_INVALID_DATA;
        const uint64_t v = plat::LoadLe<uint64_t>(bytes.data());
        if (value) *value = v;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetQword(HKEY key, const std::wstring& name, uint64_t value) {
    BYTE b[8];
    plat::StoreLe<uint64_t>(b, value);
    return RegSetValueExW(key, name.c_str(), 0, REG_QWORD, b, sizeof b);
}

LSTATUS RegGetBinary(HKEY key, const std::wstring& name, std::string* bytes, DWORD* type) {
    try {
        DWORD t = 0;
        std::string b;
        LSTATUS rc = ReadValue(key, name.c_str(), &t, &b);
        if (rc != ERROR_SUCCESS) return rc;
        if (bytes) *bytes = std::move(b);
        if (type) *type = t;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegSetBinary(HKEY key, const std::wstring& name, const void* data, size_t len, DWORD type) {
    if (len > 0xFFFFFFFFu || (!data && len)) return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(len));
}

LSTATUS RegKey::Open(HKEY root, const std::wstring& subKey, DWORD sam) {
    return RegOpenKeyExW(root, subKey.c_str(), 0, sam, put());
}

LSTATUS RegKey::Create(HKEY root, const std::wstring& subKey, DWORD sam, DWORD* disposition) {
    return RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, put(), disposition);
}

std::string RegistryDatabasePath() { return DataRoot() + "/registry.db"; }

}  // namespace plat
