/*
 * Gives processes mutexes, events, semaphores and shared memory that they can find by name, each
 * kept in a file whose first 4096 bytes hold the object's state and are mapped shared.
 * KernelObject finds or builds that file, and each handle holds a shared flock on it, so a file
 * that can be locked exclusively has no user left and may be removed. The Named classes and
 * FileMapping own a KernelObject and work on its header directly: mutexes through a robust pthread
 * mutex, events and semaphores through atomics and a futex word. Within a process, the handles of
 * one object share one header mapping through a table guarded by g_mapLock.
 */
#include "KernelObjects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>

#include "DataRoot.h"
#include "Text.h"
#include "UniqueFd.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr uint32_t kMagic = 0x4F4B584E;  // "NXKO"
constexpr size_t kHeaderSize = 4096;     // the object's state; a mapping's data follows

// The values are stored in the shared header and compared by other processes, so an existing
// number must keep its meaning.
enum class Kind : uint32_t { Mutex = 1, Event = 2, Semaphore = 3, Mapping = 4 };

// The state is signaled; seq exists only to sleep on. A waiter reads seq before it checks the
// state, so a Set that comes between the check and the sleep has changed the word and the kernel
// does not let the waiter sleep.
struct EventState {
    std::atomic<uint32_t> signaled;
    std::atomic<uint32_t> seq;  // futex word: bumped by every Set
    // A plain field, since it is written only while the object is built and only read afterwards.
    uint32_t manualReset;
};

struct SemaphoreState {
    // Stays within 0..maximum: Create checks the start value, Release refuses to pass the maximum
    // and Wait takes only from a positive count.
    std::atomic<int32_t> count;
    std::atomic<uint32_t> seq;  // futex word: bumped by every Release
    int32_t maximum;
};

// This layout is shared memory between processes, so all that use an object at the same time must
// agree on it. Kind tells which member of the union is in use; a mapping uses none of them.
struct Header {
    uint32_t magic;
    Kind kind;
    uint64_t dataSize;
    uint64_t reserved[5];
    union {
        pthread_mutex_t mutex;
        EventState event;
        SemaphoreState semaphore;
    };
};
static_assert(sizeof(Header) <= kHeaderSize);
// An atomic with a hidden lock would keep that lock in one process's memory and would not protect
// the word from the others.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Gives a fresh object's file its size with the disk blocks behind it: a file
// that is only made longer has no blocks until its pages are written, and on
// a full disk the first write through the mapping would then be a bus fault
// instead of an error here.
DWORD ReserveFile(int fd, uint64_t size) {
    // posix_fallocate returns its error instead of setting errno. It never shortens a file, so a
    // second call with a larger size keeps the header already written.
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc == 0) return ERROR_SUCCESS;
    // These two codes can mean that the file system cannot reserve blocks; then the size alone is
    // set, without the reservation.
    if (rc != EOPNOTSUPP && rc != EINVAL) return Win32FromErrno(rc);
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? ERROR_SUCCESS : LastHostError();
}

// The operations are passed without FUTEX_PRIVATE_FLAG: waiters and wakers may be in different
// processes that have the word at different addresses.
long Futex(std::atomic<uint32_t>* word, int op, uint32_t val, const struct timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, timeout, nullptr, 0);
}

// Deadline arithmetic on the monotonic clock.
struct Deadline {
    bool infinite;
    struct timespec at {};
    // Turns the time-out into a fixed end time. With 2500 ms from a clock at 10 s and 700000000
    // ns, the sum is 12 s and 1200000000 ns, which the carry makes 13 s and 200000000 ns. For
    // INFINITE the time stays zero and must not be used.
    explicit Deadline(DWORD timeoutMs) : infinite(timeoutMs == INFINITE) {
        if (infinite) return;
        clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_sec += timeoutMs / 1000;
        at.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000L;
        }
    }
    // Remaining time; false when it has passed.
    bool Remaining(struct timespec* rem) const {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and is evened out by the seconds: from 10.9 s
        // to 11.2 s it is 1000000000 - 700000000 = 300000000 ns.
        long long ns = (static_cast<long long>(at.tv_sec) - now.tv_sec) * 1000000000LL + (at.tv_nsec - now.tv_nsec);
        if (ns <= 0) return false;
        rem->tv_sec = static_cast<time_t>(ns / 1000000000LL);
        rem->tv_nsec = static_cast<long>(ns % 1000000000LL);
        return true;
    }
};

// Waits until *word != expected or the deadline passes; false on time-out.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const Deadline& dl) {
    struct timespec rem;
    const struct timespec* tp = nullptr;
    if (!dl.infinite) {
        // FUTEX_WAIT takes a relative time, so the rest is worked out anew for each sleep and
        // early wake-ups do not lengthen the whole wait.
        if (!dl.Remaining(&rem)) return false;
        tp = &rem;
    }
    // The result is not looked at: a wake, a changed word, a signal and a time-out all return
    // true. The caller then checks its state once more, and if the time is up the next call
    // returns false.
    Futex(word, FUTEX_WAIT, expected, tp);
    return true;
}

void FutexWakeAll(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

// ---- Names -----------------------------------------------------------------------

std::string EncodeName(const std::wstring& name, std::string* ns) {
    // Turns an object name into a file name and its namespace. L"Global\\My App" gives "Global"
    // and "My%20App"; a name without a prefix belongs to "Local". The prefixes are matched with
    // exact case.
    std::wstring rest = name;
    *ns = "Local";
    if (name.rfind(L"Global\\", 0) == 0) {
        *ns = "Global";
        rest = name.substr(7);
    } else if (name.rfind(L"Local\\", 0) == 0) {
        rest = name.substr(6);
    }
    const std::string utf8 = ToUtf8(rest);
    std::string out;
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        // Other bytes become % and two hex digits. This keeps a slash from naming another folder,
        // and as % itself is written %25, an encoded byte cannot be confused with literal text.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    // Keeps a name from being empty, "." or "..", or from looking like the ".new-" files that Get
    // builds: ".x" becomes "%.x". An encoded byte has two hex digits after its %, so this form is
    // distinct.
    if (out.empty() || out[0] == '.') out.insert(0, "%");
    // The shortened form has 180 + 1 + 16 = 197 characters, and its "~" cannot come from the
    // encoding above, which would write it as %7E.
    if (out.size() > 200) {
        // Long names keep a readable head and a hash of the whole name.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : utf8) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, 180) + tail;
    }
    return out;
}

// "job" and "Local\\job" lead to the same file, while "Global\\job" lies in another folder and is
// a different object.
std::string ObjectPath(const std::wstring& name) {
    std::string ns;
    const std::string enc = EncodeName(name, &ns);
    return DataRootFolder("objects/" + ns) + "/" + enc;
}

// An open descriptor outlives its file's name, and the name may by now belong to a newer file.
// Device and inode tell whether the path still leads to this one; false also when the path is
// gone.
bool SameInode(const std::string& path, int fd) {
    struct stat a, b;
    if (::stat(path.c_str(), &a) != 0 || ::fstat(fd, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void LockShared(int fd) {
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
}

// ---- One mapping of each object per process -----------------------------------------
// A process maps each object once, whatever the number of its handles: a robust
// mutex is known to the kernel by its address, so it must not be locked through
// one address and released through another.

struct MapEntry {
    void* base = nullptr;
    size_t len = 0;
    // The KernelObjects of this process that use the mapping.
    int refs = 0;
    // Counts recursive acquisitions too: a thread that locked twice has 2 here and must release
    // twice.
    int ownedLocks = 0;  // mutex acquisitions not yet released in this process
    pid_t owner = 0;     // the thread of this process that holds them
};

// Guards the table and the entries in it.
std::mutex g_mapLock;
// Allocated once and never freed, so handles closed by static destructors at exit still find the
// table.
std::map<std::pair<dev_t, ino_t>, MapEntry>& MapTable() {
    static auto* t = new std::map<std::pair<dev_t, ino_t>, MapEntry>;
    return *t;
}

}  // namespace

// One handle to an object: an open descriptor with its shared flock and one reference to the
// process's mapping. Named objects are opened anew for each handle, and flock belongs to the open
// file, so two handles in one process count as two holders.
class KernelObject {
public:
    ~KernelObject() {
        {
            std::lock_guard<std::mutex> g(g_mapLock);
            auto it = MapTable().find(key_);
            if (it != MapTable().end() && --it->second.refs == 0) {
                // A mutex still held by this process stays mapped: the kernel's
                // robust list points into it until the owner releases or exits.
                if (it->second.ownedLocks == 0) ::munmap(it->second.base, it->second.len);
                MapTable().erase(it);
            }
        }
        // The exclusive lock is granted only when no other handle has its shared one. The inode
        // check keeps a newer object under the same name from being removed. Unnamed objects have
        // no path and skip this; their memory goes with the last descriptor and mapping.
        if (!path_.empty() && ::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0 && SameInode(path_, fd_.Get())) {
            // The last handle anywhere: the object is gone.
            ::unlink(path_.c_str());
        }
    }

    Header* header() const { return header_; }
    int fd() const { return fd_.Get(); }

    // A mutex acquired by the calling thread (abandoned: its owner died, so
    // whatever this process counted for it is void).
    void NoteLocked(bool abandoned) {
        // Called while the thread holds the mutex, so no other thread can be entering itself as
        // owner. An abandoned mutex starts again: whatever the old count was, it becomes 1.
        std::lock_guard<std::mutex> g(g_mapLock);
        auto it = MapTable().find(key_);
        if (it == MapTable().end()) return;
        if (abandoned) it->second.ownedLocks = 0;
        ++it->second.ownedLocks;
        it->second.owner = ::gettid();
    }

    // Whether the calling thread holds the mutex; if it does, one acquisition
    // is given back. The mutex itself is unlocked by the caller, and only
    // when this says so: an unlock by another thread is not defined.
    bool NoteUnlocking() {
        // Must run before the unlock: afterwards another thread of this process could acquire the
        // mutex, and clearing the owner would wipe out its entry.
        std::lock_guard<std::mutex> g(g_mapLock);
        auto it = MapTable().find(key_);
        if (it == MapTable().end() || it->second.ownedLocks == 0 || it->second.owner != ::gettid()) return false;
        if (--it->second.ownedLocks == 0) it->second.owner = 0;
        return true;
    }

    using Init = void (*)(Header*, const void*);

    // Get, the object then handed to the owner that make builds of it (an
    // owner's constructor is its own: make is a lambda of one of its members).
    template <class Owner, class Make>
    static DWORD GetOwned(const std::wstring& name, Kind kind, bool create, uint64_t dataSize, Init init,
                          const void* initArg, bool* existed, Make&& make, std::unique_ptr<Owner>* out) {
        // On failure the error is returned and *out keeps what it held.
        std::unique_ptr<KernelObject> obj;
        DWORD rc = Get(name, kind, create, dataSize, init, initArg, &obj, existed);
        if (rc) return rc;
        out->reset(make(std::move(obj)));
        return ERROR_SUCCESS;
    }

    // Creates (create true) or opens the object.
    static DWORD Get(const std::wstring& name, Kind kind, bool create, uint64_t dataSize, Init init,
                     const void* initArg, std::unique_ptr<KernelObject>* out, bool* existed) {
        if (existed) *existed = false;
        // An unnamed object lives in an anonymous memory file that no other caller can find by
        // name, so there is nothing to open and no race to publish it.
        if (name.empty()) {
            if (!create) return ERROR_INVALID_PARAMETER;
            UniqueFd fd(::memfd_create("nox-object", MFD_CLOEXEC));
            if (!fd) return LastHostError();
            return Finish(std::move(fd), std::string(), kind, dataSize, init, initArg, true, out);
        }
        if (name.size() > 32767) return ERROR_FILENAME_EXCED_RANGE;
        const std::string path = ObjectPath(name);
        const std::string folder = path.substr(0, path.find_last_of('/'));
        // A round starts over when the file turned out to be dead or another process published
        // first, so each round looks at the name afresh.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            if (fd) {
                if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
                    // Nobody holds it: left behind by processes that died. Drop it.
                    if (SameInode(path, fd.Get())) ::unlink(path.c_str());
                    // Leaving the round closes the descriptor and with it the exclusive lock. The
                    // next round normally finds no file and builds one, or reports
                    // ERROR_FILE_NOT_FOUND when only opening.
                    continue;
                }
                LockShared(fd.Get());
                struct stat st;
                // Between open and the shared lock the file may have been unlinked. Once the lock
                // is held and a link is still there, the file stays, as removal needs the
                // exclusive lock.
                if (::fstat(fd.Get(), &st) != 0 || st.st_nlink == 0) continue;  // its last holder closed it meanwhile
                if (existed) *existed = true;
                // An existing object keeps its size and state: the caller's dataSize and init are
                // not applied.
                return Finish(std::move(fd), path, kind, 0, nullptr, nullptr, false, out);
            }
            if (errno != ENOENT) return LastHostError();
            if (!create) return ERROR_FILE_NOT_FOUND;
            // Build the object in a private file and publish it with link(), which
            // fails when another process published one first.
            std::string tmp = folder + "/.new-XXXXXX";
            // Built in the same folder because link() cannot cross file systems.
            UniqueFd tfd(::mkostemp(tmp.data(), O_CLOEXEC));
            if (!tfd) return LastHostError();
            ::fchmod(tfd.Get(), 0600);
            // Locked before it is published: an unlocked file under the final name would look left
            // behind, and another process would remove it.
            LockShared(tfd.Get());
            std::unique_ptr<KernelObject> obj;
            DWORD rc = Finish(std::move(tfd), path, kind, dataSize, init, initArg, true, &obj);
            if (rc) {
                ::unlink(tmp.c_str());
                return rc;
            }
            const int linked = ::link(tmp.c_str(), path.c_str());
            // Saved at once, since the unlink below may change errno.
            const int linkErr = errno;
            ::unlink(tmp.c_str());
            if (linked == 0) {
                *out = std::move(obj);
                return ERROR_SUCCESS;
            }
            obj->path_.clear();  // never published: nothing to unlink
            obj.reset();
            // EEXIST means another process was faster; the next round opens its object.
            if (linkErr != EEXIST) return Win32FromErrno(linkErr);
        }
        return ERROR_BUSY;
    }

private:
    KernelObject(UniqueFd fd, std::string path, std::pair<dev_t, ino_t> key, Header* h)
        : fd_(std::move(fd)), path_(std::move(path)), key_(key), header_(h) {}

    // Takes fd over: the object made owns it, else it is closed.
    static DWORD Finish(UniqueFd fd, const std::string& path, Kind kind, uint64_t dataSize, Init init,
                        const void* initArg, bool fresh, std::unique_ptr<KernelObject>* out) {
        // The header's space must exist before it is mapped, since touching a mapped page beyond
        // the end of the file is a bus fault. The size check below guards opened files in the same
        // way.
        if (fresh)
            if (const DWORD e = ReserveFile(fd.Get(), kHeaderSize)) return e;
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize)) return ERROR_INVALID_HANDLE;
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        Header* h = nullptr;
        {
            std::lock_guard<std::mutex> g(g_mapLock);
            // Creates an empty entry when this process has no mapping of the file yet; a further
            // handle finds base set and shares the address.
            auto& e = MapTable()[key];
            if (!e.base) {
                void* p = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
                if (p == MAP_FAILED) {
                    MapTable().erase(key);
                    return ERROR_NOT_ENOUGH_MEMORY;
                }
                e.base = p;
                e.len = kHeaderSize;
            }
            ++e.refs;
            h = static_cast<Header*>(e.base);
        }
        const int raw = fd.Get();
        // From here on the object owns the descriptor and the table reference, so each error
        // return below gives both back through its destructor.
        std::unique_ptr<KernelObject> obj(new KernelObject(std::move(fd), path, key, h));
        if (fresh) {
            // Extends the file behind the header: 10000 bytes of data make a file of 14096.
            if (dataSize)
                if (const DWORD e = ReserveFile(raw, kHeaderSize + dataSize)) return e;
            h->kind = kind;
            h->dataSize = dataSize;
            if (init) init(h, initArg);
            // The mark goes last, with release order: whoever sees it sees the object built.
            std::atomic_ref<uint32_t>(h->magic).store(kMagic, std::memory_order_release);
        } else if (std::atomic_ref<uint32_t>(h->magic).load(std::memory_order_acquire) != kMagic || h->kind != kind) {
            return ERROR_INVALID_HANDLE;  // the name belongs to another kind of object
        }
        *out = std::move(obj);
        return ERROR_SUCCESS;
    }

    UniqueFd fd_;
    std::string path_;
    std::pair<dev_t, ino_t> key_;
    Header* header_;
};

// Only works out the path; an object need not exist there. Empty for an unnamed object.
std::string KernelObjectHostPath(const std::wstring& name) { return name.empty() ? std::string() : ObjectPath(name); }

// ---- Mutex -------------------------------------------------------------------------

namespace {

// Shared lets several processes lock it, robust reports an owner's death instead of blocking for
// ever, and recursive lets the owner lock again. The initial lock is taken before the object is
// published, so no other process can get in first.
void InitMutex(Header* h, const void* arg) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&h->mutex, &a);
    pthread_mutexattr_destroy(&a);
    if (arg && *static_cast<const bool*>(arg)) pthread_mutex_lock(&h->mutex);
}

}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<KernelObject> obj) : obj_(std::move(obj)) {}
NamedMutex::~NamedMutex() = default;

DWORD NamedMutex::Create(const std::wstring& name, bool initialOwner, std::unique_ptr<NamedMutex>* out,
                         bool* alreadyExisted) {
    std::unique_ptr<KernelObject> obj;
    bool existed = false;
    DWORD rc = KernelObject::Get(name, Kind::Mutex, true, 0, InitMutex, &initialOwner, &obj, &existed);
    if (rc) return rc;
    // InitMutex locks only a mutex it builds. One that existed is not acquired, even with
    // initialOwner, and so is not counted either.
    if (!existed && initialOwner) obj->NoteLocked(false);
    if (alreadyExisted) *alreadyExisted = existed;
    out->reset(new NamedMutex(std::move(obj)));
    return ERROR_SUCCESS;
}

DWORD NamedMutex::Open(const std::wstring& name, std::unique_ptr<NamedMutex>* out) {
    return KernelObject::GetOwned(
        name, Kind::Mutex, false, 0, nullptr, nullptr, nullptr,
        [](std::unique_ptr<KernelObject> obj) { return new NamedMutex(std::move(obj)); }, out);
}

DWORD NamedMutex::Wait(DWORD timeoutMs) {
    pthread_mutex_t* m = &obj_->header()->mutex;
    int r;
    // INFINITE needs its own branch, as a Deadline holds no usable time for it.
    if (timeoutMs == INFINITE) {
        r = pthread_mutex_lock(m);
    } else if (timeoutMs == 0) {
        r = pthread_mutex_trylock(m);
    } else {
        // clocklock wants an absolute time, so the deadline is passed as it is.
        Deadline dl(timeoutMs);
#if defined(__SANITIZE_THREAD__)
        // The thread checker follows pthread_mutex_lock and trylock but not
        // clocklock: it is told of the wait and of its outcome.
        __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
        r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &dl.at);
        __tsan_mutex_post_lock(
            m, __tsan_mutex_try_lock | (r == 0 || r == EOWNERDEAD ? 0 : __tsan_mutex_try_lock_failed), 0);
#else
        r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &dl.at);
#endif
    }
    switch (r) {
        case 0:
            obj_->NoteLocked(false);
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // The caller now holds the mutex. Without this call its unlock would make the mutex
            // unusable for everyone.
            pthread_mutex_consistent(m);
            obj_->NoteLocked(true);
            return WAIT_ABANDONED;
        // EBUSY comes from trylock, ETIMEDOUT from clocklock.
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            SetLastError(Win32FromErrno(r));
            return WAIT_FAILED;
    }
}

bool NamedMutex::Release() {
    // Only the owning thread may release, as with the system's own mutexes.
    if (!obj_->NoteUnlocking()) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    if (pthread_mutex_unlock(&obj_->header()->mutex) != 0) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    return true;
}

// ---- Event ---------------------------------------------------------------------------

namespace {

struct EventInit {
    bool manualReset, initialState;
};

void InitEvent(Header* h, const void* arg) {
    const auto* a = static_cast<const EventInit*>(arg);
    h->event.signaled.store(a->initialState ? 1 : 0);
    h->event.seq.store(0);
    h->event.manualReset = a->manualReset ? 1 : 0;
}

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<KernelObject> obj) : obj_(std::move(obj)) {}
NamedEvent::~NamedEvent() = default;

DWORD NamedEvent::Create(const std::wstring& name, bool manualReset, bool initialState,
                         std::unique_ptr<NamedEvent>* out, bool* alreadyExisted) {
    EventInit init{manualReset, initialState};
    return KernelObject::GetOwned(
        name, Kind::Event, true, 0, InitEvent, &init, alreadyExisted,
        [](std::unique_ptr<KernelObject> obj) { return new NamedEvent(std::move(obj)); }, out);
}

DWORD NamedEvent::Open(const std::wstring& name, std::unique_ptr<NamedEvent>* out) {
    return KernelObject::GetOwned(
        name, Kind::Event, false, 0, nullptr, nullptr, nullptr,
        [](std::unique_ptr<KernelObject> obj) { return new NamedEvent(std::move(obj)); }, out);
}

// Opens the event and closes it again at once. False also when the name belongs to another kind of
// object or only to a file left by dead processes, which Get removes.
bool NamedEvent::Exists(const std::wstring& name) {
    std::unique_ptr<NamedEvent> e;
    return Open(name, &e) == ERROR_SUCCESS;
}

bool NamedEvent::Set() {
    EventState& s = obj_->header()->event;
    // The state must change before seq: a waiter that sees the new seq must also find the event
    // set. Setting a set event adds nothing, so two Sets before a wait let one waiter through an
    // auto-reset event.
    s.signaled.store(1);
    s.seq.fetch_add(1);
    FutexWakeAll(&s.seq);
    return true;
}

bool NamedEvent::Reset() {
    obj_->header()->event.signaled.store(0);
    return true;
}

DWORD NamedEvent::Wait(DWORD timeoutMs) {
    EventState& s = obj_->header()->event;
    Deadline dl(timeoutMs == 0 ? 0 : timeoutMs);
    for (;;) {
        // Read before the state. Read after it, a Set in between would go unnoticed and the waiter
        // could sleep although the event is set.
        const uint32_t seq = s.seq.load();
        if (s.manualReset) {
            if (s.signaled.load()) return WAIT_OBJECT_0;
        } else {
            uint32_t one = 1;
            // Taking the signal and resetting the event are one step, so of several woken waiters
            // one gets through and the others go back to sleep.
            if (s.signaled.compare_exchange_strong(one, 0)) return WAIT_OBJECT_0;
        }
        // A time-out of 0 looks once and never sleeps.
        if (timeoutMs == 0 || !FutexWait(&s.seq, seq, dl)) return WAIT_TIMEOUT;
    }
}

// ---- Semaphore -------------------------------------------------------------------------

namespace {

struct SemInit {
    LONG initial, maximum;
};

void InitSemaphore(Header* h, const void* arg) {
    const auto* a = static_cast<const SemInit*>(arg);
    h->semaphore.count.store(a->initial);
    h->semaphore.seq.store(0);
    h->semaphore.maximum = a->maximum;
}

}  // namespace

NamedSemaphore::NamedSemaphore(std::unique_ptr<KernelObject> obj) : obj_(std::move(obj)) {}
NamedSemaphore::~NamedSemaphore() = default;

DWORD NamedSemaphore::Create(const std::wstring& name, LONG initialCount, LONG maximumCount,
                             std::unique_ptr<NamedSemaphore>* out, bool* alreadyExisted) {
    // These values count only for a new semaphore; an existing one keeps its own count and
    // maximum.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return ERROR_INVALID_PARAMETER;
    SemInit init{initialCount, maximumCount};
    return KernelObject::GetOwned(
        name, Kind::Semaphore, true, 0, InitSemaphore, &init, alreadyExisted,
        [](std::unique_ptr<KernelObject> obj) { return new NamedSemaphore(std::move(obj)); }, out);
}

DWORD NamedSemaphore::Open(const std::wstring& name, std::unique_ptr<NamedSemaphore>* out) {
    return KernelObject::GetOwned(
        name, Kind::Semaphore, false, 0, nullptr, nullptr, nullptr,
        [](std::unique_ptr<KernelObject> obj) { return new NamedSemaphore(std::move(obj)); }, out);
}

bool NamedSemaphore::Release(LONG count, LONG* previousCount) {
    SemaphoreState& s = obj_->header()->semaphore;
    if (count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int32_t cur = s.count.load();
    do {
        // Added in 64 bits so that a large count cannot overflow. All or nothing: with maximum 5
        // and count 4, a release of 2 is refused and the count stays 4.
        if (static_cast<int64_t>(cur) + count > s.maximum) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
    } while (!s.count.compare_exchange_weak(cur, cur + count));
    // After a successful exchange cur still holds the value from before the release.
    if (previousCount) *previousCount = cur;
    s.seq.fetch_add(1);
    FutexWakeAll(&s.seq);
    return true;
}

DWORD NamedSemaphore::Wait(DWORD timeoutMs) {
    SemaphoreState& s = obj_->header()->semaphore;
    Deadline dl(timeoutMs);
    for (;;) {
        const uint32_t seq = s.seq.load();
        int32_t cur = s.count.load();
        // A failed exchange reloads cur, so the loop tries again while units are left and ends
        // when others have taken them.
        while (cur > 0) {
            if (s.count.compare_exchange_weak(cur, cur - 1)) return WAIT_OBJECT_0;
        }
        if (timeoutMs == 0 || !FutexWait(&s.seq, seq, dl)) return WAIT_TIMEOUT;
    }
}

// ---- File mapping -------------------------------------------------------------------------

MappedView::~MappedView() {
    if (base_) ::munmap(base_, mapLen_);
}

// The source is emptied so that its destructor does not unmap what now belongs to this view.
MappedView::MappedView(MappedView&& o) noexcept : base_(o.base_), mapLen_(o.mapLen_), data_(o.data_), len_(o.len_) {
    o.base_ = o.data_ = nullptr;
    o.mapLen_ = o.len_ = 0;
}

MappedView& MappedView::operator=(MappedView&& o) noexcept {
    if (this != &o) {
        if (base_) ::munmap(base_, mapLen_);
        base_ = o.base_;
        mapLen_ = o.mapLen_;
        data_ = o.data_;
        len_ = o.len_;
        o.base_ = o.data_ = nullptr;
        o.mapLen_ = o.len_ = 0;
    }
    return *this;
}

FileMapping::FileMapping(std::unique_ptr<KernelObject> obj) : obj_(std::move(obj)) {}
FileMapping::~FileMapping() = default;

DWORD FileMapping::Create(const std::wstring& name, uint64_t size, std::unique_ptr<FileMapping>* out,
                          bool* alreadyExisted) {
    // A new mapping's data reads as zeros, since no init function fills it.
    if (size == 0) return ERROR_INVALID_PARAMETER;
    return KernelObject::GetOwned(
        name, Kind::Mapping, true, size, nullptr, nullptr, alreadyExisted,
        [](std::unique_ptr<KernelObject> obj) { return new FileMapping(std::move(obj)); }, out);
}

DWORD FileMapping::Open(const std::wstring& name, std::unique_ptr<FileMapping>* out) {
    return KernelObject::GetOwned(
        name, Kind::Mapping, false, 0, nullptr, nullptr, nullptr,
        [](std::unique_ptr<KernelObject> obj) { return new FileMapping(std::move(obj)); }, out);
}

// Read from the shared header, so a process that opened the mapping sees the size its creator
// gave.
uint64_t FileMapping::Size() const { return obj_->header()->dataSize; }

DWORD FileMapping::Map(uint64_t offset, size_t len, MappedView* view) {
    const uint64_t size = Size();
    // Checked first so that size - offset below cannot wrap around. A len of 0 stands for the rest
    // of the data from offset on.
    if (offset > size) return ERROR_INVALID_PARAMETER;
    if (len == 0) len = static_cast<size_t>(size - offset);
    if (len > size - offset) return ERROR_INVALID_PARAMETER;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t fileOffset = kHeaderSize + offset;
    // mmap needs an offset on a page boundary. With pages of 4096, offset 5000 is at 9096 in the
    // file; the mapping starts at 8192 and the data 904 bytes into it, so a view of 100 bytes maps
    // 1004.
    const uint64_t aligned = fileOffset & ~(page - 1);
    const size_t delta = static_cast<size_t>(fileOffset - aligned);
    void* p = ::mmap(nullptr, len + delta, PROT_READ | PROT_WRITE, MAP_SHARED, obj_->fd(), static_cast<off_t>(aligned));
    if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    *view = MappedView(p, len + delta, delta, len);
    return ERROR_SUCCESS;
}

namespace {
// Lets a FileMapping be kept behind a HANDLE; the mapping is released with this object.
struct FileMappingHandleObject final : HandleObject {
    std::unique_ptr<FileMapping> mapping;
};
}  // namespace

DWORD CreateFileMappingHandle(const std::wstring& name, uint64_t size, HANDLE* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    auto object = std::make_shared<FileMappingHandleObject>();
    if (const DWORD rc = FileMapping::Create(name, size, &object->mapping)) return rc;
    *out = NewHandle(std::move(object));
    return 0;
}

std::shared_ptr<FileMapping> FileMappingOfHandle(HANDLE handle) {
    std::shared_ptr<FileMappingHandleObject> object = LookupHandleAs<FileMappingHandleObject>(handle);
    if (!object) return nullptr;
    FileMapping* mapping = object->mapping.get();
    // The pointer leads to the mapping but shares ownership of the handle's object, so the mapping
    // stays alive for the caller even if the handle is closed meanwhile.
    return std::shared_ptr<FileMapping>(std::move(object), mapping);
}

}  // namespace plat
