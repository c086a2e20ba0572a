#include "FolderIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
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

// A path given as a view, ended by a NUL for the host's calls: copied on
// the stack when it is of a usual length.
class CPath {
public:
    explicit CPath(std::string_view path) {
        if (path.size() < sizeof small_) {
            std::memcpy(small_, path.data(), path.size());
            small_[path.size()] = '\0';
            text_ = small_;
        } else {
            large_.assign(path);
            text_ = large_.c_str();
        }
    }
    CPath(const CPath&) = delete;
    CPath& operator=(const CPath&) = delete;
    const char* Get() const { return text_; }

private:
    char small_[PATH_MAX];
    std::string large_;
    const char* text_;
};

// The folder's stamp: from its open descriptor when the caller has one (no
// walk of its path), else by its path.
bool StampOf(std::string_view folder, int folderFd, Stamp* s) {
    struct stat st;
    if ((folderFd >= 0 ? ::fstat(folderFd, &st) : ::stat(CPath(folder).Get(), &st)) != 0 || !S_ISDIR(st.st_mode))
        return false;
    s->device = st.st_dev;
    s->inode = st.st_ino;
    s->ctimeSec = st.st_ctim.tv_sec;
    s->ctimeNsec = st.st_ctim.tv_nsec;
    s->mtimeSec = st.st_mtim.tv_sec;
    s->mtimeNsec = st.st_mtim.tv_nsec;
    return true;
}

// The entries of one folded name: nearly always one, kept in place (no list
// is allocated per name); a second moves them all into a vector.
class NameList {
public:
    std::string* begin() { return many_.empty() ? &one_ : many_.data(); }
    std::string* end() { return begin() + size(); }
    const std::string* begin() const { return many_.empty() ? &one_ : many_.data(); }
    const std::string* end() const { return begin() + size(); }
    size_t size() const { return many_.empty() ? (hasOne_ ? 1 : 0) : many_.size(); }
    bool empty() const { return size() == 0; }
    void emplace_back(std::string_view name) {
        if (many_.empty()) {
            if (!hasOne_) {
                one_.assign(name);
                hasOne_ = true;
                return;
            }
            many_.reserve(2);
            many_.push_back(std::move(one_));
            hasOne_ = false;
        }
        many_.emplace_back(name);
    }
    // Drops the entries from first to the end (where std::remove leaves those to drop).
    void erase(std::string* first, std::string* last) {
        (void)last;
        const auto keep = static_cast<size_t>(first - begin());
        if (!many_.empty())
            many_.erase(many_.begin() + static_cast<std::ptrdiff_t>(keep), many_.end());
        else if (keep == 0)
            hasOne_ = false;
    }

private:
    std::string one_;  // the entry while there is one and many_ is empty
    bool hasOne_ = false;
    std::vector<std::string> many_;  // every entry once there were two
};

// Folded name -> the entries of that name (more than one when the host
// folder holds names that differ only in case). The folded names and their
// lists lie in one array; an open-addressed table of (hash, position) finds
// them, so that a look-up of a name not there (the usual question before a
// name is made) reads one line of the table, whatever the folder's size.
class NameTable {
public:
    using List = NameList;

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

// The folders that keep an index, by their key. They are few (kMaxFolders
// at most) and most look-ups ask for the folder asked for last: a look-up
// compares keys from the most recently found one on, and hashes none.
class FolderTable {
public:
    using Item = std::pair<std::string, Index>;
    using iterator = std::vector<Item>::iterator;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    size_t size() const { return items_.size(); }
    // Moves the folder found to the front. Invalidates other iterators.
    iterator find(std::string_view key) {
        const auto it = std::find_if(begin(), end(), [key](const Item& item) { return item.first == key; });
        if (it == end() || it == begin()) return it;
        std::swap(*it, items_.front());
        return begin();
    }
    std::pair<iterator, bool> insert_or_assign(std::string key, Index&& index) {
        if (const auto it = find(key); it != end()) {
            it->second = std::move(index);
            return {it, false};
        }
        items_.emplace_back(std::move(key), std::move(index));
        return {items_.end() - 1, true};
    }
    // Invalidates other iterators.
    void erase(iterator it) {
        if (it != items_.end() - 1) *it = std::move(items_.back());
        items_.pop_back();
    }
    void clear() { items_.clear(); }

private:
    std::vector<Item> items_;
};

struct Indexes {
    std::mutex lock;
    uint64_t clock = 0;
    FolderTable folders;
};

// Forgets the index of key, if any. REQUIRES: all.lock held.
void Forget(Indexes& all, std::string_view key) {
    if (auto it = all.folders.find(key); it != all.folders.end()) all.folders.erase(it);
}

// The folder whose index this thread last found trusted, and the stamp it had
// then: the change the thread makes right after its look-up needs no second
// check of the folder.
// valid: key and stamp are this look-up's. The key keeps its text once the
// look-up is over, so that the next one in the same folder copies nothing.
struct Checked {
    bool valid = false;
    std::string key;
    Stamp stamp;
};
thread_local Checked t_checked;

// Records in t_checked (its string keeps its buffer: no allocation per look-up).
void MarkChecked(std::string_view key, const Stamp& stamp) {
    Checked& checked = t_checked;
    if (checked.key != key) checked.key.assign(key);
    checked.stamp = stamp;
    checked.valid = true;
}

Indexes& All() {
    static Indexes* all = new Indexes;  // lives for the process: used from static destructors too
    return *all;
}

// Eight bytes of a name with each of 'a'..'z' upper-cased (bytes from 0x80
// up are left as they are). Of each byte's low seven bits, adding 0x80 - 'a'
// sets the top bit from 'a' on, adding 0x80 - 'z' - 1 from past 'z' on; no
// carry leaves a byte.
uint64_t UpperAsciiWord(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const uint64_t low = word & ~kHigh;
    const uint64_t fromA = low + kOnes * (0x80 - 'a'), pastZ = low + kOnes * (0x80 - 'z' - 1);
    return word - ((fromA & ~pastZ & ~word & kHigh) >> 2);
}

// The name as Windows compares it: every character upper-cased. Plain ASCII
// names (the system's own) are folded a word of bytes at a time.
std::string Fold(std::string_view name) {
    std::string out(name);
    char* const text = out.data();
    const size_t size = out.size();
    uint64_t any = 0;
    const auto upper = [text, &any](size_t at) {
        uint64_t word;
        std::memcpy(&word, text + at, sizeof word);
        any |= word;
        word = UpperAsciiWord(word);
        std::memcpy(text + at, &word, sizeof word);
    };
    size_t i = 0;
    for (; i + 8 <= size; i += 8) upper(i);
    // The rest as one more word that ends with the name: the bytes it shares
    // with the word before are upper case already and stay so.
    if (i < size && size >= 8) {
        upper(size - 8);
        i = size;
    }
    for (; i < size; ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        any |= u;
        if (u >= 'a' && u <= 'z') text[i] = static_cast<char>(u - 32);
    }
    // A byte beyond ASCII: the whole name is folded as text.
    if (any & 0x8080808080808080) return ToUtf8(ToUpper(FromUtf8(name)));
    return out;
}

// The index's key of a folder: its path without a trailing separator (a view
// of folder, or "/" for the empty path).
std::string_view KeyOf(std::string_view folder) {
    if (folder.empty()) return "/";
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return folder;
}

std::string Join(std::string_view folder, const std::string& name) {
    std::string path(folder);
    if (path.back() != '/') path += '/';
    return path += name;
}

bool Exists(std::string_view folder, int folderFd, const std::string& name) {
    struct stat st;
    if (folderFd >= 0) return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return ::lstat(Join(folder, name).c_str(), &st) == 0;
}

std::atomic<uint64_t> g_folderReads{0};

// Reads the folder into a fresh index. The stamp is taken before the read, so
// that a change during the read makes the index stale at its next use.
bool Build(std::string_view folder, int folderFd, Index* index) {
    Stamp stamp;
    if (!StampOf(folder, folderFd, &stamp)) return false;
    DIR* d = nullptr;
    if (folderFd >= 0) {
        // A descriptor of its own: the stream closes it, and reads from the start.
        plat::UniqueFd own(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (own && (d = ::fdopendir(own.Get()))) (void)own.Release();
    } else {
        d = ::opendir(CPath(folder).Get());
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
size_t ChangeLockOf(std::string_view folder) { return std::hash<std::string_view>{}(KeyOf(folder)) % kChangeLocks; }

}  // namespace

ChangeLock::ChangeLock(std::string_view folder) : low_(ChangeLockOf(folder)), high_(low_) {
    ChangeLocks()[low_].lock();
}

ChangeLock::ChangeLock(std::string_view first, std::string_view second) {
    // Most renames stay in their folder: its slot is worked out once then.
    const size_t a = ChangeLockOf(first), b = first == second ? a : ChangeLockOf(second);
    low_ = std::min(a, b);
    high_ = std::max(a, b);
    ChangeLocks()[low_].lock();
    if (high_ != low_) ChangeLocks()[high_].lock();
}

ChangeLock::~ChangeLock() {
    if (high_ != low_) ChangeLocks()[high_].unlock();
    ChangeLocks()[low_].unlock();
}

Found FindNoCase(std::string_view folder, std::string_view name, std::string* actual, int folderFd) {
    const std::string_view key = KeyOf(folder);
    const std::string folded = Fold(name);
    auto& all = All();
    t_checked.valid = false;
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
        Forget(all, key);
        return Found::NoFolder;
    }
    auto it = all.folders.find(key);
    bool fresh = false;
    if (it == all.folders.end() || !(it->second.stamp == now) ||
        std::chrono::steady_clock::now() - it->second.built > kMaxAge) {
        Index built;
        if (!Build(key, folderFd, &built)) return Found::NoFolder;
        it = all.folders.insert_or_assign(std::string(key), std::move(built)).first;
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
    all.folders.erase(it);
    return Found::No;
}

void NewLookup() { t_checked.valid = false; }

void BeforeChange(std::string_view folder, int folderFd) {
    const std::string_view key = KeyOf(folder);
    auto& all = All();
    {
        std::lock_guard<std::mutex> g(all.lock);
        auto it = all.folders.find(key);
        if (it == all.folders.end()) return;
        const Checked& checked = t_checked;
        if (checked.valid && checked.key == key && checked.stamp == it->second.stamp) return;
    }
    // The folder is looked at outside the lock of every index: the caller's
    // ChangeLock keeps this process's other changes of it out meanwhile.
    Stamp now;
    const bool there = StampOf(key, folderFd, &now);
    std::lock_guard<std::mutex> g(all.lock);
    auto it = all.folders.find(key);
    if (it != all.folders.end() && (!there || !(now == it->second.stamp))) all.folders.erase(it);
}

void AfterChange(std::string_view folder, std::string_view name, bool added, std::optional<std::string_view> removed,
                 int folderFd) {
    const std::string_view key = KeyOf(folder);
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
    const auto drop = [&names](std::string_view gone) {
        const std::string folded = Fold(gone);
        if (NameTable::List* list = names.Find(folded)) {
            list->erase(std::remove(list->begin(), list->end(), gone), list->end());
            if (list->empty()) names.Remove(folded);
        }
    };
    if (removed) drop(*removed);
    if (added) {
        auto& list = names.Add(Fold(name));
        if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
    } else {
        drop(name);
    }
    it->second.stamp = now;
}

void SplitHostPath(std::string_view host, std::string_view* folder, std::string_view* name) {
    const size_t pos = host.find_last_of('/');
    if (pos == std::string_view::npos) {
        *folder = ".";
        *name = host;
    } else {
        *folder = pos == 0 ? std::string_view("/") : host.substr(0, pos);
        *name = host.substr(pos + 1);
    }
}

bool SharesChangeLock(std::string_view a, std::string_view b) { return ChangeLockOf(a) == ChangeLockOf(b); }

void Reset() {
    auto& all = All();
    std::lock_guard<std::mutex> g(all.lock);
    all.folders.clear();
}

uint64_t FolderReads() { return g_folderReads.load(std::memory_order_relaxed); }

}  // namespace plat::folder_index
