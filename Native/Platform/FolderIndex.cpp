#include "FolderIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat::folder_index {

namespace {

// How many folders keep an index at once; the least recently used goes first.
constexpr size_t kMaxFolders = 64;
// An index is read again from its folder once it is this old: a change that
// someone else made in the moment between the check of the folder and the
// layer's own change (the two then leave one change time) is seen within it.
constexpr auto kMaxAge = std::chrono::seconds(1);

// What identifies a folder's state: a change of any entry changes its change
// and modification times; a folder replaced by another has another inode.
struct Stamp {
    uint64_t device = 0, inode = 0;
    int64_t ctimeSec = 0, ctimeNsec = 0, mtimeSec = 0, mtimeNsec = 0;
    bool operator==(const Stamp& o) const {
        return device == o.device && inode == o.inode && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec &&
               mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
    }
};

// The folder's stamp: from its open descriptor when the caller has one (no
// walk of its path), else by its path.
bool StampOf(const std::string& folder, int folderFd, Stamp* s) {
    struct stat st;
    if ((folderFd >= 0 ? ::fstat(folderFd, &st) : ::stat(folder.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode))
        return false;
    s->device = st.st_dev;
    s->inode = st.st_ino;
    s->ctimeSec = st.st_ctim.tv_sec;
    s->ctimeNsec = st.st_ctim.tv_nsec;
    s->mtimeSec = st.st_mtim.tv_sec;
    s->mtimeNsec = st.st_mtim.tv_nsec;
    return true;
}

struct Index {
    Stamp stamp;
    std::chrono::steady_clock::time_point built;
    uint64_t lastUse = 0;
    // Folded name -> the entries of that name (more than one when the host
    // folder holds names that differ only in case).
    std::unordered_map<std::string, std::vector<std::string>> names;
};

struct Indexes {
    std::mutex lock;
    uint64_t clock = 0;
    std::unordered_map<std::string, Index> folders;
};

// The folder whose index this thread last found trusted, and the stamp it had
// then: the change the thread makes right after its look-up needs no second
// check of the folder.
struct Checked {
    std::string key;
    Stamp stamp;
};
thread_local Checked t_checked;

// Records in t_checked (its string keeps its buffer: no allocation per look-up).
void MarkChecked(const std::string& key, const Stamp& stamp) {
    t_checked.key.assign(key);
    t_checked.stamp = stamp;
}

Indexes& All() {
    static Indexes* all = new Indexes;  // lives for the process: used from static destructors too
    return *all;
}

// The name as Windows compares it: every character upper-cased. Plain ASCII
// names (the system's own) are folded byte by byte.
std::string Fold(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return ToUtf8(ToUpper(FromUtf8(name)));
        if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 32);
    }
    return out;
}

// The index's key of a folder: its path without a trailing separator. Most
// paths have none and are taken as they are, without a copy.
class Key {
public:
    explicit Key(const std::string& folder) : key_(&folder) {
        if (folder.empty()) {
            own_ = "/";
        } else if (folder.size() > 1 && folder.back() == '/') {
            own_ = folder;
            while (own_.size() > 1 && own_.back() == '/') own_.pop_back();
        } else {
            return;
        }
        key_ = &own_;
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    const std::string& operator*() const { return *key_; }

private:
    std::string own_;
    const std::string* key_;
};

std::string Join(const std::string& folder, const std::string& name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool Exists(const std::string& folder, int folderFd, const std::string& name) {
    struct stat st;
    if (folderFd >= 0) return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return ::lstat(Join(folder, name).c_str(), &st) == 0;
}

std::atomic<uint64_t> g_folderReads{0};

// Reads the folder into a fresh index. The stamp is taken before the read, so
// that a change during the read makes the index stale at its next use.
bool Build(const std::string& folder, int folderFd, Index* index) {
    Stamp stamp;
    if (!StampOf(folder, folderFd, &stamp)) return false;
    DIR* d = nullptr;
    if (folderFd >= 0) {
        // A descriptor of its own: the stream closes it, and reads from the start.
        plat::UniqueFd own(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (own && (d = ::fdopendir(own.Get()))) (void)own.Release();
    } else {
        d = ::opendir(folder.c_str());
    }
    if (!d) return false;
    g_folderReads.fetch_add(1, std::memory_order_relaxed);
    index->names.clear();
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        index->names[Fold(e->d_name)].emplace_back(e->d_name);
    }
    ::closedir(d);
    index->stamp = stamp;
    index->built = std::chrono::steady_clock::now();
    return true;
}

// REQUIRES: all.lock held.
void Evict(Indexes& all) {
    while (all.folders.size() > kMaxFolders) {
        auto oldest = std::min_element(all.folders.begin(), all.folders.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        all.folders.erase(oldest);
    }
}

// The locks of ChangeLock: a folder takes the one its path hashes to.
constexpr size_t kChangeLocks = 64;
std::recursive_mutex* ChangeLocks() {
    static auto* locks = new std::recursive_mutex[kChangeLocks];  // lives for the process, as All()
    return locks;
}
size_t ChangeLockOf(const std::string& folder) {
    const Key key(folder);
    return std::hash<std::string>{}(*key) % kChangeLocks;
}

}  // namespace

ChangeLock::ChangeLock(const std::string& folder) : low_(ChangeLockOf(folder)), high_(low_) {
    ChangeLocks()[low_].lock();
}

ChangeLock::ChangeLock(const std::string& first, const std::string& second)
    : low_(std::min(ChangeLockOf(first), ChangeLockOf(second))),
      high_(std::max(ChangeLockOf(first), ChangeLockOf(second))) {
    ChangeLocks()[low_].lock();
    if (high_ != low_) ChangeLocks()[high_].lock();
}

ChangeLock::~ChangeLock() {
    if (high_ != low_) ChangeLocks()[high_].unlock();
    ChangeLocks()[low_].unlock();
}

Found FindNoCase(const std::string& folder, std::string_view name, std::string* actual, int folderFd) {
    const Key keyOf(folder);
    const std::string& key = *keyOf;
    const std::string folded = Fold(name);
    auto& all = All();
    t_checked.key.clear();
    Stamp now;
    // Most often the folder is as its index last recorded it: answered
    // without waiting for this process's changes of other names.
    if (StampOf(key, folderFd, &now)) {
        std::lock_guard<std::mutex> g(all.lock);
        auto it = all.folders.find(key);
        if (it != all.folders.end() && it->second.stamp == now &&
            std::chrono::steady_clock::now() - it->second.built <= kMaxAge) {
            it->second.lastUse = ++all.clock;
            const auto hit = it->second.names.find(folded);
            if (hit == it->second.names.end()) {
                MarkChecked(key, now);
                return Found::No;
            }
            for (const auto& candidate : hit->second) {
                if (candidate == name || hit->second.size() == 1) {
                    if (!Exists(key, folderFd, candidate)) break;
                    *actual = candidate;
                    MarkChecked(key, now);
                    return Found::Yes;
                }
            }
        }
    }
    // The folder changed since (perhaps by one of this process's changes not
    // yet recorded: it is waited for), or it has no index yet.
    const ChangeLock settled(key);
    std::lock_guard<std::mutex> g(all.lock);
    if (!StampOf(key, folderFd, &now)) {
        all.folders.erase(key);
        return Found::NoFolder;
    }
    auto it = all.folders.find(key);
    bool fresh = false;
    if (it == all.folders.end() || !(it->second.stamp == now) ||
        std::chrono::steady_clock::now() - it->second.built > kMaxAge) {
        Index built;
        if (!Build(key, folderFd, &built)) return Found::NoFolder;
        it = all.folders.insert_or_assign(key, std::move(built)).first;
        fresh = true;
    }
    it->second.lastUse = ++all.clock;
    for (int pass = 0; pass < 2; ++pass) {
        const auto hit = it->second.names.find(folded);
        if (hit == it->second.names.end()) {
            MarkChecked(key, it->second.stamp);
            Evict(all);
            return Found::No;
        }
        // The name as written first, then the others in the folder's order.
        auto& list = hit->second;
        if (auto exact = std::find(list.begin(), list.end(), name); exact != list.end() && exact != list.begin())
            std::rotate(list.begin(), exact, exact + 1);
        for (const auto& candidate : list) {
            if (Exists(key, folderFd, candidate)) {
                *actual = candidate;
                MarkChecked(key, it->second.stamp);
                Evict(all);
                return Found::Yes;
            }
        }
        // The index named an entry that is gone without the folder's times
        // showing it (a file system with coarse times): read the folder again.
        if (fresh || !Build(key, folderFd, &it->second)) break;
        fresh = true;
    }
    all.folders.erase(key);
    return Found::No;
}

void NewLookup() { t_checked.key.clear(); }

void BeforeChange(const std::string& folder, int folderFd) {
    const Key keyOf(folder);
    const std::string& key = *keyOf;
    auto& all = All();
    {
        std::lock_guard<std::mutex> g(all.lock);
        auto it = all.folders.find(key);
        if (it == all.folders.end()) return;
        if (t_checked.key == key && t_checked.stamp == it->second.stamp) return;
    }
    // The folder is looked at outside the lock of every index: the caller's
    // ChangeLock keeps this process's other changes of it out meanwhile.
    Stamp now;
    const bool there = StampOf(key, folderFd, &now);
    std::lock_guard<std::mutex> g(all.lock);
    auto it = all.folders.find(key);
    if (it != all.folders.end() && (!there || !(now == it->second.stamp))) all.folders.erase(it);
}

void AfterChange(const std::string& folder, const std::string& name, bool added, const std::string* removed,
                 int folderFd) {
    const Key keyOf(folder);
    const std::string& key = *keyOf;
    auto& all = All();
    {
        std::lock_guard<std::mutex> g(all.lock);
        if (all.folders.find(key) == all.folders.end()) return;
    }
    Stamp now;
    const bool there = StampOf(key, folderFd, &now);
    std::lock_guard<std::mutex> g(all.lock);
    auto it = all.folders.find(key);
    if (it == all.folders.end()) return;
    if (!there) {
        all.folders.erase(it);
        return;
    }
    auto& names = it->second.names;
    const auto drop = [&names](const std::string& gone) {
        if (auto hit = names.find(Fold(gone)); hit != names.end()) {
            auto& list = hit->second;
            list.erase(std::remove(list.begin(), list.end(), gone), list.end());
            if (list.empty()) names.erase(hit);
        }
    };
    if (removed) drop(*removed);
    if (added) {
        auto& list = names[Fold(name)];
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    } else {
        drop(name);
    }
    it->second.stamp = now;
}

void SplitHostPath(const std::string& host, std::string* folder, std::string* name) {
    const size_t pos = host.find_last_of('/');
    if (pos == std::string::npos) {
        *folder = ".";
        *name = host;
    } else {
        *folder = pos == 0 ? std::string("/") : host.substr(0, pos);
        *name = host.substr(pos + 1);
    }
}

void Reset() {
    auto& all = All();
    std::lock_guard<std::mutex> g(all.lock);
    all.folders.clear();
}

uint64_t FolderReads() { return g_folderReads.load(std::memory_order_relaxed); }

}  // namespace plat::folder_index
