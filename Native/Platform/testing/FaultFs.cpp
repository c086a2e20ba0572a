#include "FaultFs.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <set>

#include "Text.h"

namespace nox_test {

namespace {

const wchar_t kHoldingPrefix[] = L".faultfs-";

bool IsHoldingName(const std::wstring& name) { return name.rfind(kHoldingPrefix, 0) == 0; }

// Host paths (what plat::MapPath gives) name the entries in the records below:
// one spelling per entry whatever case or form the caller used. They go back
// to the wrapped file system as absolute POSIX paths, which pass through.
std::wstring Win(const std::string& host) { return plat::FromUtf8(host); }

std::string HostParent(const std::string& p) {
    const size_t pos = p.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return p.substr(0, pos);
}

std::string HostJoin(const std::string& folder, const std::string& name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// True when p lies strictly below folder.
bool IsBelow(const std::string& p, const std::string& folder) {
    if (folder == "/") return p.size() > 1 && p[0] == '/';
    return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/';
}

bool IsAtOrBelow(const std::string& p, const std::string& folder) { return p == folder || IsBelow(p, folder); }

bool IsMissing(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// What one change of a file's bytes or size overwrote: putting old back at
// offset and setting the size to oldSize restores the file as it was before.
struct UndoEntry {
    uint64_t offset = 0;
    std::string old;
    uint64_t oldSize = 0;
};

// A file the wrapper tracks: where it is now and what changed since its last Sync.
struct Node {
    std::string path;  // empty once the file was removed for real
    int openCount = 0;
    std::vector<UndoEntry> undo;
};

// A change of a folder's entries that is not durable yet. The paths follow
// every later move so that they always name where things are now: object
// paths name an entry (and follow it when it or a folder above moves), the
// slot names a vacated name (it follows only a folder above).
struct FolderOp {
    enum class Kind { CreateFile, CreateDirectory, Delete, RemoveDirectory, Rename } kind = Kind::CreateFile;
    std::string object;                // the created entry, a rename's target, or a deleted entry's holding name
    std::string slot;                  // a rename's source or a deleted entry's name
    std::string displaced;             // holding name of the entry a replacing rename overwrote
    std::vector<std::string> pending;  // folders to sync before it is durable
};

class FaultFile;

}  // namespace

struct FaultFs::Core {
    explicit Core(plat::IFileSystem* b) : base(b ? *b : plat::HostFs()) {}

    plat::IFileSystem& base;
    mutable std::mutex mu;

    // Counting and faults. REQUIRES: mu held (powerCut is also read without it).
    uint64_t count = 0;
    uint64_t injected = 0;
    bool faultArmed = false;
    FaultSpec fault;
    std::wstring faultPathUpper;
    uint64_t faultSeen = 0;
    bool crashArmed = false;
    uint64_t crashAt = 0;
    std::atomic<bool> powerCut{false};
    bool keepUnsyncedData = false;

    // Tracking. REQUIRES: mu held.
    std::list<std::shared_ptr<Node>> nodes;
    std::vector<FolderOp> log;
    std::set<FaultFile*> files;
    uint64_t holdingCounter = 0;

    struct Verdict {
        DWORD rc = ERROR_SUCCESS;
        bool shortWrite = false;
        size_t keepBytes = 0;
    };

    bool PathMatches(const std::wstring& a, const std::wstring& b) const {
        if (faultPathUpper.empty()) return true;
        return plat::ToUpper(a).find(faultPathUpper) != std::wstring::npos ||
               (!b.empty() && plat::ToUpper(b).find(faultPathUpper) != std::wstring::npos);
    }

    // Counts one mutating operation and decides whether it fails. REQUIRES: mu held.
    Verdict Admit(unsigned kind, const std::wstring& path, const std::wstring& path2 = std::wstring()) {
        Verdict v;
        if (powerCut.load()) {
            v.rc = ERROR_NOT_READY;
            return v;
        }
        ++count;
        if (faultArmed && (fault.ops & kind) && PathMatches(path, path2)) {
            ++faultSeen;
            if (faultSeen >= fault.first && faultSeen - fault.first < fault.count) {
                ++injected;
                if (fault.shortWrite && kind == kOpWrite) {
                    v.shortWrite = true;
                    v.keepBytes = fault.shortWriteBytes;
                } else {
                    v.rc = fault.error;
                }
            }
        }
        // The operation itself still runs; everything after it finds the power out.
        if (crashArmed && count >= crashAt) powerCut = true;
        return v;
    }

    // ---- Files

    std::shared_ptr<Node> FindOrAddNode(const std::string& path) {
        for (auto& n : nodes)
            if (n->path == path) return n;
        auto n = std::make_shared<Node>();
        n->path = path;
        nodes.push_back(n);
        return n;
    }

    void DropIfIdle(const std::shared_ptr<Node>& n) {
        if (n->openCount == 0 && (n->undo.empty() || n->path.empty())) nodes.remove(n);
    }

    // Saves what a change of [offset, offset+len) will overwrite. REQUIRES: mu held.
    static UndoEntry Capture(plat::IFile& f, bool readable, uint64_t offset, uint64_t len) {
        UndoEntry e;
        e.offset = offset;
        uint64_t size = 0;
        if (f.GetSize(&size) != ERROR_SUCCESS) size = 0;
        e.oldSize = size;
        if (offset < size && len > 0) {
            const uint64_t n = std::min(len, size - offset);
            e.old.assign(static_cast<size_t>(n), '\0');
            size_t got = 0;
            if (readable && f.ReadAt(offset, e.old.data(), e.old.size(), &got) == ERROR_SUCCESS)
                std::fill(e.old.begin() + static_cast<std::ptrdiff_t>(got), e.old.end(), '\0');
            else
                std::fill(e.old.begin(), e.old.end(), '\0');
        }
        return e;
    }

    // ---- Folders

    // Records that the entry at src now sits at dst. REQUIRES: mu held.
    void Moved(const std::string& src, const std::string& dst) {
        auto object = [&](std::string& p) {
            if (!p.empty() && IsAtOrBelow(p, src)) p = dst + p.substr(src.size());
        };
        auto slot = [&](std::string& p) {
            if (!p.empty() && IsBelow(p, src)) p = dst + p.substr(src.size());
        };
        for (auto& op : log) {
            object(op.object);
            slot(op.slot);
            object(op.displaced);
            for (auto& f : op.pending) object(f);
        }
        for (auto& n : nodes) object(n->path);
    }

    // Records that the entry at p and everything below it are gone for real:
    // folders below need no sync any more, files below can no longer be restored.
    void Forgot(const std::string& p) {
        for (auto& op : log)
            op.pending.erase(std::remove_if(op.pending.begin(), op.pending.end(),
                                            [&](const std::string& f) { return IsAtOrBelow(f, p); }),
                             op.pending.end());
        for (auto it = nodes.begin(); it != nodes.end();) {
            if (!(*it)->path.empty() && IsAtOrBelow((*it)->path, p)) {
                (*it)->path.clear();
                (*it)->undo.clear();
                if ((*it)->openCount == 0) {
                    it = nodes.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }

    // Removes a file or a folder with its content through the wrapped file system.
    DWORD RemoveTree(const std::string& p) {
        const std::wstring w = Win(p);
        DWORD rc = base.Delete(w);  // files and symbolic links
        if (rc != ERROR_SUCCESS) {
            plat::FileInfo fi;
            const DWORD info = base.GetInfo(w, &fi);
            if (IsMissing(info)) {
                rc = ERROR_SUCCESS;
            } else if (info == ERROR_SUCCESS && fi.IsDirectory()) {
                std::vector<plat::DirEntry> entries;
                rc = base.List(w, &entries);
                for (const auto& e : entries) {
                    const DWORD sub = RemoveTree(HostJoin(p, plat::ToUtf8(e.name)));
                    if (!rc) rc = sub;
                }
                const DWORD rm = base.RemoveDirectory(w);
                if (!rc) rc = rm;
            } else if (info == ERROR_SUCCESS && (fi.attributes & FILE_ATTRIBUTE_READONLY)) {
                // the delete below reports what matters
                (void)base.SetAttributes(w, fi.attributes & ~FILE_ATTRIBUTE_READONLY);
                rc = base.Delete(w);
            }
        }
        Forgot(p);
        return rc;
    }

    // A free hidden name in folder for an entry kept for a possible undo. (When
    // the folder cannot be searched, the rename to the name reports why.)
    std::string NewHolding(const std::string& folder) {
        for (;;) {
            const std::string p = HostJoin(folder, plat::ToUtf8(kHoldingPrefix) + std::to_string(++holdingCounter));
            if (base.GetInfo(Win(p), nullptr) != ERROR_SUCCESS) return p;
        }
    }

    // Deletes the entry at path (host key) by moving it under a holding name in
    // its folder, so that a power cut before the folder is synced can bring it
    // back. REQUIRES: mu held.
    DWORD HideAway(const std::wstring& path, const std::string& key, FolderOp::Kind kind) {
        const std::string holding = NewHolding(HostParent(key));
        const DWORD rc = base.Rename(path, Win(holding), false);
        if (rc) return rc;
        Moved(key, holding);
        FolderOp op;
        op.kind = kind;
        op.object = holding;
        op.slot = key;
        op.pending.push_back(HostParent(key));
        log.push_back(std::move(op));
        return ERROR_SUCCESS;
    }

    static void AddPending(FolderOp& op, const std::string& folder) {
        if (std::find(op.pending.begin(), op.pending.end(), folder) == op.pending.end()) op.pending.push_back(folder);
    }

    // Takes the operations that became durable out of the log and removes what
    // they kept for an undo. REQUIRES: mu held.
    void Settle() {
        for (;;) {
            std::set<std::string> durableEntries;
            std::vector<bool> durable(log.size(), false);
            bool any = false;
            for (size_t i = log.size(); i-- > 0;) {
                const FolderOp& op = log[i];
                bool d = op.pending.empty() || durableEntries.count(op.object) != 0 ||
                         (!op.displaced.empty() && durableEntries.count(op.displaced) != 0);
                if (!d) continue;
                durable[i] = any = true;
                durableEntries.insert(op.object);
                if (!op.displaced.empty()) durableEntries.insert(op.displaced);
            }
            if (!any) return;
            std::vector<FolderOp> done, rest;
            for (size_t i = 0; i < log.size(); ++i) (durable[i] ? done : rest).push_back(std::move(log[i]));
            log = std::move(rest);
            for (const auto& op : done) {
                if (op.kind == FolderOp::Kind::Delete || op.kind == FolderOp::Kind::RemoveDirectory)
                    RemoveTree(op.object);
                else if (!op.displaced.empty())
                    RemoveTree(op.displaced);
            }
        }
    }

    DWORD Rollback();
    void KillFiles();
};

namespace {

class FaultFile final : public plat::IFile {
public:
    FaultFile(std::shared_ptr<FaultFs::Core> core, std::unique_ptr<plat::IFile> base, std::shared_ptr<Node> node,
              std::wstring path, bool readable, bool writeThrough)
        : core_(std::move(core)),
          base_(std::move(base)),
          node_(std::move(node)),
          path_(std::move(path)),
          readable_(readable),
          writeThrough_(writeThrough) {}

    // REQUIRES: core mu held. Makes the file known to the core.
    void Register() {
        core_->files.insert(this);
        if (node_) ++node_->openCount;
    }

    ~FaultFile() override {
        std::lock_guard<std::mutex> g(core_->mu);
        core_->files.erase(this);
        if (node_) {
            --node_->openCount;
            core_->DropIfIdle(node_);
        }
        base_.reset();
    }

    // The process "died": the handle is closed and stays dead. REQUIRES: core mu held.
    void Kill() {
        dead_ = true;
        base_.reset();
    }

    DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
        auto b = Live();
        if (!b) return Dead(done);
        return b->ReadAt(offset, buffer, len, done);
    }

    DWORD WriteAt(uint64_t offset, const void* buffer, size_t len, size_t* done) override {
        std::lock_guard<std::mutex> g(core_->mu);
        if (!Alive()) return Dead(done);
        const auto v = core_->Admit(kOpWrite, path_);
        if (v.rc) {
            if (done) *done = 0;
            return v.rc;
        }
        size_t n = len;
        if (v.shortWrite) n = v.keepBytes == FaultSpec::kHalf ? len / 2 : std::min(len, v.keepBytes);
        size_t written = 0;
        DWORD rc = WriteLocked(offset, buffer, n, &written);
        if (rc == ERROR_SUCCESS && v.shortWrite) rc = core_->fault.error;
        if (done) *done = written;
        return rc;
    }

    DWORD GetSize(uint64_t* size) override {
        auto b = Live();
        if (!b) return ERROR_NOT_READY;
        return b->GetSize(size);
    }

    DWORD SetSize(uint64_t size) override {
        std::lock_guard<std::mutex> g(core_->mu);
        if (!Alive()) return ERROR_NOT_READY;
        const auto v = core_->Admit(kOpSetSize, path_);
        if (v.rc) return v.rc;
        return SetSizeLocked(size);
    }

    DWORD Allocate(uint64_t offset, uint64_t len) override {
        std::lock_guard<std::mutex> g(core_->mu);
        if (!Alive()) return ERROR_NOT_READY;
        const auto v = core_->Admit(kOpAllocate, path_);
        if (v.rc) return v.rc;
        return base_->Allocate(offset, len);
    }

    DWORD Sync() override {
        std::lock_guard<std::mutex> g(core_->mu);
        if (!Alive()) return ERROR_NOT_READY;
        const auto v = core_->Admit(kOpSync, path_);
        if (v.rc) return v.rc;
        const DWORD rc = base_->Sync();
        if (rc == ERROR_SUCCESS && node_) node_->undo.clear();
        return rc;
    }

    DWORD LockRange(uint64_t offset, uint64_t len, bool exclusive, bool wait) override {
        auto b = Live();  // a waiting lock must not hold the mutex
        if (!b) return ERROR_NOT_READY;
        return b->LockRange(offset, len, exclusive, wait);
    }

    DWORD UnlockRange(uint64_t offset, uint64_t len) override {
        auto b = Live();
        if (!b) return ERROR_NOT_READY;
        return b->UnlockRange(offset, len);
    }

    bool IsUnbuffered() const override { return false; }
    const std::wstring& Path() const override { return path_; }

    int NativeHandle() const override {
        std::lock_guard<std::mutex> g(core_->mu);
        return base_ && !dead_ ? base_->NativeHandle() : -1;
    }

    // Writes with the undo record, without counting. REQUIRES: core mu held, file alive.
    DWORD WriteLocked(uint64_t offset, const void* buffer, size_t len, size_t* written) {
        if (node_ && !node_->path.empty() && !writeThrough_)
            node_->undo.push_back(FaultFs::Core::Capture(*base_, readable_, offset, len));
        const DWORD rc = base_->WriteAt(offset, buffer, len, written);
        if (writeThrough_ && rc == ERROR_SUCCESS && node_) node_->undo.clear();
        return rc;
    }

    // Changes the size with the undo record, without counting. REQUIRES: core mu held, file alive.
    DWORD SetSizeLocked(uint64_t size) {
        if (node_ && !node_->path.empty()) {
            uint64_t old = 0;
            if (base_->GetSize(&old) != ERROR_SUCCESS) old = 0;
            node_->undo.push_back(FaultFs::Core::Capture(*base_, readable_, size, old > size ? old - size : 0));
        }
        const DWORD rc = base_->SetSize(size);
        if (writeThrough_ && rc == ERROR_SUCCESS && node_) node_->undo.clear();
        return rc;
    }

private:
    bool Alive() const { return !dead_ && base_ && !core_->powerCut.load(); }

    std::shared_ptr<plat::IFile> Live() {
        std::lock_guard<std::mutex> g(core_->mu);
        return Alive() ? base_ : nullptr;
    }

    static DWORD Dead(size_t* done) {
        if (done) *done = 0;
        return ERROR_NOT_READY;
    }

    std::shared_ptr<FaultFs::Core> core_;
    std::shared_ptr<plat::IFile> base_;  // shared so that a read in flight survives a crash
    std::shared_ptr<Node> node_;         // null when the path could not be mapped: untracked
    const std::wstring path_;
    const bool readable_;
    const bool writeThrough_;
    bool dead_ = false;
};

}  // namespace

void FaultFs::Core::KillFiles() {
    for (FaultFile* f : files) f->Kill();
}

DWORD FaultFs::Core::Rollback() {
    DWORD first = ERROR_SUCCESS;
    auto note = [&](DWORD rc) {
        if (rc != ERROR_SUCCESS && !IsMissing(rc) && first == ERROR_SUCCESS) first = rc;
    };

    // File data first, where each file is now; the folders then move them back.
    if (!keepUnsyncedData) {
        for (auto& n : nodes) {
            if (n->path.empty() || n->undo.empty()) continue;
            const std::wstring w = Win(n->path);
            plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
            mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            std::unique_ptr<plat::IFile> f;
            DWORD rc = base.Open(w, mode, &f);
            plat::FileInfo fi;
            bool madeWritable = false;
            if (rc == ERROR_ACCESS_DENIED && base.GetInfo(w, &fi) == ERROR_SUCCESS &&
                (fi.attributes & FILE_ATTRIBUTE_READONLY)) {
                // the delete below reports what matters
                (void)base.SetAttributes(w, fi.attributes & ~FILE_ATTRIBUTE_READONLY);
                madeWritable = true;
                rc = base.Open(w, mode, &f);
            }
            if (rc == ERROR_SUCCESS) {
                for (auto it = n->undo.rbegin(); it != n->undo.rend(); ++it) {
                    if (!it->old.empty()) note(plat::WriteAll(*f, it->offset, it->old.data(), it->old.size()));
                    note(f->SetSize(it->oldSize));
                }
                note(f->Sync());
            } else {
                note(rc);
            }
            f.reset();
            if (madeWritable) note(base.SetAttributes(w, fi.attributes));
        }
    }

    // Then the folders, newest change first.
    for (size_t i = log.size(); i-- > 0;) {
        const FolderOp op = log[i];
        switch (op.kind) {
            case FolderOp::Kind::CreateFile:
            case FolderOp::Kind::CreateDirectory:
                note(RemoveTree(op.object));
                break;
            case FolderOp::Kind::Delete:
            case FolderOp::Kind::RemoveDirectory:
            case FolderOp::Kind::Rename: {
                const DWORD rc = base.Rename(Win(op.object), Win(op.slot), false);
                note(rc);
                if (rc == ERROR_SUCCESS) Moved(op.object, op.slot);
                if (!op.displaced.empty()) {
                    const DWORD back = base.Rename(Win(op.displaced), Win(op.object), false);
                    note(back);
                    if (back == ERROR_SUCCESS) Moved(op.displaced, op.object);
                }
                break;
            }
        }
    }
    log.clear();
    nodes.clear();
    return first;
}

// ---- FaultFs ----------------------------------------------------------------------

FaultFs::FaultFs(plat::IFileSystem* base) : core_(std::make_shared<Core>(base)) {}

FaultFs::~FaultFs() {
    std::lock_guard<std::mutex> g(core_->mu);
    for (auto& op : core_->log) op.pending.clear();
    core_->Settle();
}

plat::IFileSystem& FaultFs::Base() const { return core_->base; }

DWORD FaultFs::Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) {
    if (!file) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<FaultFile> made;  // destroyed, on failure, after the lock is released
    DWORD rc = ERROR_SUCCESS;
    {
        Core& c = *core_;
        std::lock_guard<std::mutex> g(c.mu);
        if (c.powerCut.load()) return ERROR_NOT_READY;
        const bool creating = mode.disposition != plat::Disposition::OpenExisting;
        const bool truncating = mode.disposition == plat::Disposition::CreateAlways ||
                                mode.disposition == plat::Disposition::TruncateExisting;
        if (creating) {
            const auto v = c.Admit(kOpOpenCreate, path);
            if (v.rc) return v.rc;
        }
        if (truncating && !mode.write) return ERROR_INVALID_PARAMETER;
        const bool existed = creating && c.base.GetInfo(path, nullptr) == ERROR_SUCCESS;

        // Truncation goes through the undo record, after the open.
        plat::OpenMode m = mode;
        m.unbuffered = false;
        if (mode.disposition == plat::Disposition::CreateAlways) m.disposition = plat::Disposition::OpenAlways;
        if (mode.disposition == plat::Disposition::TruncateExisting) m.disposition = plat::Disposition::OpenExisting;
        m.read = true;
        std::unique_ptr<plat::IFile> bf;
        rc = c.base.Open(path, m, &bf);
        bool readable = true;
        if (rc == ERROR_ACCESS_DENIED && !mode.read) {
            m.read = false;
            readable = false;
            rc = c.base.Open(path, m, &bf);
        }
        if (rc) return rc;

        std::string key;
        std::shared_ptr<Node> node;
        if (plat::MapPath(path, &key) == ERROR_SUCCESS) {
            if (creating && !existed) {
                FolderOp op;
                op.kind = FolderOp::Kind::CreateFile;
                op.object = key;
                op.pending.push_back(HostParent(key));
                c.log.push_back(std::move(op));
            }
            node = c.FindOrAddNode(key);
        }
        made = std::make_unique<FaultFile>(core_, std::move(bf), node, path, readable, mode.writeThrough);
        made->Register();
        if (truncating && existed) rc = made->SetSizeLocked(0);
    }
    if (rc) return rc;
    *file = std::move(made);
    return ERROR_SUCCESS;
}

DWORD FaultFs::GetInfo(const std::wstring& path, plat::FileInfo* info) {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->powerCut.load()) return ERROR_NOT_READY;
    return core_->base.GetInfo(path, info);
}

DWORD FaultFs::Delete(const std::wstring& path) {
    Core& c = *core_;
    std::lock_guard<std::mutex> g(c.mu);
    const auto v = c.Admit(kOpDelete, path);
    if (v.rc) return v.rc;
    std::string key;
    plat::FileInfo fi;
    if (plat::MapPath(path, &key) != ERROR_SUCCESS || c.base.GetInfo(path, &fi) != ERROR_SUCCESS)
        return c.base.Delete(path);  // its own error (or a dangling link, not tracked)
    // The checks of a delete, which the rename below would skip.
    if (fi.IsDirectory() || (fi.attributes & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
    return c.HideAway(path, key, FolderOp::Kind::Delete);
}

DWORD FaultFs::CreateDirectory(const std::wstring& path, unsigned permissions) {
    Core& c = *core_;
    std::lock_guard<std::mutex> g(c.mu);
    const auto v = c.Admit(kOpCreateDirectory, path);
    if (v.rc) return v.rc;
    const DWORD rc = c.base.CreateDirectory(path, permissions);
    std::string key;
    if (rc == ERROR_SUCCESS && plat::MapPath(path, &key) == ERROR_SUCCESS) {
        FolderOp op;
        op.kind = FolderOp::Kind::CreateDirectory;
        op.object = key;
        op.pending.push_back(HostParent(key));
        c.log.push_back(std::move(op));
    }
    return rc;
}

DWORD FaultFs::RemoveDirectory(const std::wstring& path) {
    Core& c = *core_;
    std::lock_guard<std::mutex> g(c.mu);
    const auto v = c.Admit(kOpRemoveDirectory, path);
    if (v.rc) return v.rc;
    std::string key;
    plat::FileInfo fi;
    if (plat::MapPath(path, &key) != ERROR_SUCCESS || c.base.GetInfo(path, &fi) != ERROR_SUCCESS)
        return c.base.RemoveDirectory(path);  // its own error
    if (!fi.IsDirectory()) return ERROR_DIRECTORY;
    // Empty but for the entries deleted before: those go along, hidden.
    std::vector<plat::DirEntry> entries;
    const DWORD rc = c.base.List(path, &entries);
    if (rc) return rc;
    for (const auto& e : entries)
        if (!IsHoldingName(e.name)) return ERROR_DIR_NOT_EMPTY;
    return c.HideAway(path, key, FolderOp::Kind::RemoveDirectory);
}

DWORD FaultFs::Rename(const std::wstring& from, const std::wstring& to, bool replace) {
    Core& c = *core_;
    std::lock_guard<std::mutex> g(c.mu);
    const auto v = c.Admit(kOpRename, from, to);
    if (v.rc) return v.rc;
    std::string kf, kt;
    plat::FileInfo fromInfo;
    // Cases the wrapped file system refuses or treats as no change: it answers them.
    if (plat::MapPath(from, &kf) != ERROR_SUCCESS || plat::MapPath(to, &kt) != ERROR_SUCCESS || kf == kt ||
        IsBelow(kt, kf) || c.base.GetInfo(from, &fromInfo) != ERROR_SUCCESS)
        return c.base.Rename(from, to, replace);

    std::string displaced;
    plat::FileInfo toInfo;
    if (replace && c.base.GetInfo(to, &toInfo) == ERROR_SUCCESS) {
        if (fromInfo.IsDirectory() != toInfo.IsDirectory() ||
            (toInfo.device == fromInfo.device && toInfo.inode == fromInfo.inode))
            return c.base.Rename(from, to, replace);
        if (toInfo.IsDirectory()) {
            std::vector<plat::DirEntry> entries;
            if (c.base.List(to, &entries) != ERROR_SUCCESS) return c.base.Rename(from, to, replace);
            for (const auto& e : entries)
                if (!IsHoldingName(e.name)) return c.base.Rename(from, to, replace);
        }
        // The overwritten entry is kept aside until the rename is durable.
        displaced = c.NewHolding(HostParent(kt));
        const DWORD rc = c.base.Rename(Win(kt), Win(displaced), false);
        if (rc) return rc;
    }
    const DWORD rc = c.base.Rename(from, displaced.empty() ? to : Win(kt), replace);
    if (rc) {
        // Putting the displaced file back; the first failure is the one reported.
        if (!displaced.empty()) (void)c.base.Rename(Win(displaced), Win(kt), false);
        return rc;
    }
    if (!displaced.empty()) c.Moved(kt, displaced);
    c.Moved(kf, kt);
    FolderOp op;
    op.kind = FolderOp::Kind::Rename;
    op.object = kt;
    op.slot = kf;
    op.displaced = displaced;
    Core::AddPending(op, HostParent(kf));
    Core::AddPending(op, HostParent(kt));
    c.log.push_back(std::move(op));
    return ERROR_SUCCESS;
}

DWORD FaultFs::List(const std::wstring& folder, std::vector<plat::DirEntry>* entries) {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->powerCut.load()) return ERROR_NOT_READY;
    const DWORD rc = core_->base.List(folder, entries);
    if (rc == ERROR_SUCCESS && entries)
        entries->erase(std::remove_if(entries->begin(), entries->end(),
                                      [](const plat::DirEntry& e) { return IsHoldingName(e.name); }),
                       entries->end());
    return rc;
}

DWORD FaultFs::SyncDirectory(const std::wstring& folder) {
    Core& c = *core_;
    std::lock_guard<std::mutex> g(c.mu);
    const auto v = c.Admit(kOpSyncDirectory, folder);
    if (v.rc) return v.rc;
    const DWORD rc = c.base.SyncDirectory(folder);
    std::string key;
    if (rc == ERROR_SUCCESS && plat::MapPath(folder, &key) == ERROR_SUCCESS) {
        for (auto& op : c.log)
            op.pending.erase(std::remove(op.pending.begin(), op.pending.end(), key), op.pending.end());
        c.Settle();
    }
    return rc;
}

DWORD FaultFs::GetDiskSpace(const std::wstring& path, uint64_t* freeBytes, uint64_t* totalBytes) {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->powerCut.load()) return ERROR_NOT_READY;
    return core_->base.GetDiskSpace(path, freeBytes, totalBytes);
}

DWORD FaultFs::SetAttributes(const std::wstring& path, DWORD attributes) {
    std::lock_guard<std::mutex> g(core_->mu);
    const auto v = core_->Admit(kOpSetAttributes, path);
    if (v.rc) return v.rc;
    return core_->base.SetAttributes(path, attributes);
}

DWORD FaultFs::SetTimes(const std::wstring& path, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    std::lock_guard<std::mutex> g(core_->mu);
    const auto v = core_->Admit(kOpSetTimes, path);
    if (v.rc) return v.rc;
    return core_->base.SetTimes(path, lastAccess, lastWrite);
}

DWORD FaultFs::SetPermissions(const std::wstring& path, unsigned permissions) {
    std::lock_guard<std::mutex> g(core_->mu);
    const auto v = core_->Admit(kOpSetPermissions, path);
    if (v.rc) return v.rc;
    return core_->base.SetPermissions(path, permissions);
}

// ---- Counting, faults, power cuts ----------------------------------------------------

uint64_t FaultFs::OperationCount() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->count;
}

void FaultFs::ResetOperationCount() {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->crashArmed) core_->crashAt -= std::min(core_->crashAt, core_->count);
    core_->count = 0;
}

uint64_t FaultFs::FaultsInjected() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->injected;
}

void FaultFs::InjectFault(const FaultSpec& spec) {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->fault = spec;
    core_->faultPathUpper = plat::ToUpper(spec.pathContains);
    core_->faultSeen = 0;
    core_->faultArmed = true;
}

void FaultFs::FailOperation(uint64_t nth, DWORD error, const std::wstring& pathContains) {
    FaultSpec s;
    s.first = nth;
    s.count = 1;
    s.error = error;
    s.pathContains = pathContains;
    InjectFault(s);
}

void FaultFs::FailFrom(uint64_t nth, DWORD error, const std::wstring& pathContains) {
    FaultSpec s;
    s.first = nth;
    s.count = FaultSpec::kForever;
    s.error = error;
    s.pathContains = pathContains;
    InjectFault(s);
}

void FaultFs::FailWrites(DWORD error, const std::wstring& pathContains) {
    FaultSpec s;
    s.count = FaultSpec::kForever;
    s.error = error;
    s.ops = kOpWrite;
    s.pathContains = pathContains;
    InjectFault(s);
}

void FaultFs::ShortWrite(uint64_t nthWrite, size_t keepBytes, DWORD error, const std::wstring& pathContains) {
    FaultSpec s;
    s.first = nthWrite;
    s.count = 1;
    s.error = error;
    s.ops = kOpWrite;
    s.pathContains = pathContains;
    s.shortWrite = true;
    s.shortWriteBytes = keepBytes;
    InjectFault(s);
}

void FaultFs::ClearFaults() {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->faultArmed = false;
    core_->faultSeen = 0;
}

void FaultFs::CrashAfter(uint64_t nth) {
    std::lock_guard<std::mutex> g(core_->mu);
    if (nth == 0) {
        core_->powerCut = true;
        return;
    }
    core_->crashArmed = true;
    core_->crashAt = core_->count + nth;
}

void FaultFs::CutPower() {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->powerCut = true;
}

bool FaultFs::PowerIsCut() const { return core_->powerCut.load(); }

DWORD FaultFs::Recover() {
    Core& c = *core_;
    std::lock_guard<std::mutex> g(c.mu);
    c.powerCut = true;
    c.KillFiles();  // their handles and locks die with the process
    const DWORD rc = c.Rollback();
    c.faultArmed = false;
    c.faultSeen = 0;
    c.crashArmed = false;
    c.powerCut = false;
    return rc;
}

DWORD FaultFs::SimulateCrash() {
    CutPower();
    return Recover();
}

void FaultFs::KeepUnsyncedData(bool keep) {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->keepUnsyncedData = keep;
}

void FaultFs::SyncEverything() {
    Core& c = *core_;
    std::lock_guard<std::mutex> g(c.mu);
    for (auto& n : c.nodes) n->undo.clear();
    for (auto it = c.nodes.begin(); it != c.nodes.end();) {
        if ((*it)->openCount == 0)
            it = c.nodes.erase(it);
        else
            ++it;
    }
    for (auto& op : c.log) op.pending.clear();
    c.Settle();
}

}  // namespace nox_test
