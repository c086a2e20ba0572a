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

// Folded name -> the entries of that name (more than one when the host
// folder holds names that differ only in case). The folded names and their
// lists lie in one array; an open-addressed table of (hash, position) finds
// them, so that a look-up of a name not there (the usual question before a
// name is made) reads one line of the table, whatever the folder's size.
class NameTable {
public:
    using List = std::vector<std::string>;

    // The list of folded, or nullptr. Valid until the next Add or Remove.
    List* Find(std::string_view folded) {
        const size_t slot = SlotOf(folded, HashOf(folded));
        return slot == kNone ? nullptr : &entries_[slots_[slot].entry].names;
    }
    // The list of folded, empty when it is new. Valid until the next Add or Remove.
    List& Add(std::string_view folded) {
        const uint64_t hash = HashOf(folded);
        if (const size_t slot = SlotOf(folded, hash); slot != kNone) return entries_[slots_[slot].entry].names;
        if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
        const size_t mask = slots_.size() - 1;
        size_t at = hash & mask;
        while (slots_[at].hash != 0) at = (at + 1) & mask;
        slots_[at] = Slot{hash, static_cast<uint32_t>(entries_.size())};
        entries_.push_back(Entry{std::string(folded), {}, hash});
        return entries_.back().names;
    }
    void Remove(std::string_view folded) {
        size_t hole = SlotOf(folded, HashOf(folded));
        if (hole == kNone) return;
        const uint32_t gone = slots_[hole].entry;
        // Linear probing without tombstones: each later slot of the run that
        // the hole cuts off from its home slot moves into the hole.
        const size_t mask = slots_.size() - 1;
        for (size_t next = (hole + 1) & mask; slots_[next].hash != 0; next = (next + 1) & mask) {
            const size_t home = slots_[next].hash & mask;
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays) continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = Slot{};
        // The last entry fills the gap in the array; its slot follows it.
        const auto last = static_cast<uint32_t>(entries_.size() - 1);
        if (gone != last) {
            entries_[gone] = std::move(entries_[last]);
            size_t at = entries_[gone].hash & mask;
            while (slots_[at].entry != last || slots_[at].hash != entries_[gone].hash) at = (at + 1) & mask;
            slots_[at].entry = gone;
        }
        entries_.pop_back();
    }
    void Clear() {
        slots_.clear();
        entries_.clear();
    }

private:
    static constexpr size_t kNone = ~size_t{0};
    struct Slot {
        uint64_t hash = 0;  // 0: free (no name hashes to 0, see HashOf)
        uint32_t entry = 0;
    };
    struct Entry {
        std::string folded;
        List names;
        uint64_t hash;
    };

    static uint64_t HashOf(std::string_view folded) {
        const uint64_t hash = std::hash<std::string_view>{}(folded);
        return hash ? hash : 1;
    }
    size_t SlotOf(std::string_view folded, uint64_t hash) const {
        if (slots_.empty()) return kNone;
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask; slots_[at].hash != 0; at = (at + 1) & mask)
            if (slots_[at].hash == hash && entries_[slots_[at].entry].folded == folded) return at;
        return kNone;
    }
    void Grow() {
        std::vector<Slot> slots(slots_.empty() ? 64 : slots_.size() * 2);
        const size_t mask = slots.size() - 1;
        for (const Slot& slot : slots_) {
            if (slot.hash == 0) continue;
            size_t at = slot.hash & mask;
            while (slots[at].hash != 0) at = (at + 1) & mask;
            slots[at] = slot;
        }
        slots_ = std::move(slots);
    }

    std::vector<Slot> slots_;  // a power of two of them, at most half in use
    std::vector<Entry> entries_;
};

struct Index {
    Stamp stamp;
    std::chrono::steady_clock::time_point built;
    uint64_t lastUse = 0;
    NameTable names;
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
    index->names.Clear();
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        index->names.Add(Fold(e->d_name)).emplace_back(e->d_name);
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
            const NameTable::List* hit = it->second.names.Find(folded);
            if (!hit) {
                MarkChecked(key, now);
                return Found::No;
            }
            for (const auto& candidate : *hit) {
                if (candidate == name || hit->size() == 1) {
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
        NameTable::List* hit = it->second.names.Find(folded);
        if (!hit) {
            MarkChecked(key, it->second.stamp);
            Evict(all);
            return Found::No;
        }
        // The name as written first, then the others in the folder's order.
        auto& list = *hit;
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
        const std::string folded = Fold(gone);
        if (NameTable::List* list = names.Find(folded)) {
            list->erase(std::remove(list->begin(), list->end(), gone), list->end());
            if (list->empty()) names.Remove(folded);
        }
    };
    if (removed) drop(*removed);
    if (added) {
        auto& list = names.Add(Fold(name));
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

bool SharesChangeLock(const std::string& a, const std::string& b) { return ChangeLockOf(a) == ChangeLockOf(b); }

void Reset() {
    auto& all = All();
    std::lock_guard<std::mutex> g(all.lock);
    all.folders.clear();
}

uint64_t FolderReads() { return g_folderReads.load(std::memory_order_relaxed); }

}  // namespace plat::folder_index
