#include "FileSystemObjects.h"

#include <algorithm>

#include "Crypto.h"
#include "LateClose.h"
#include "PluginLog.h"
#include "RunTogether.h"
#include "ShareServices.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kTempPrefix = L".nox-";
constexpr const wchar_t* kTempSuffix = L".tmp";

std::wstring Decimal(uint64_t value) { return std::to_wstring(value); }

std::wstring NewTemporaryLeaf() {
    uint64_t random = 0;
    plat::RandomBytes(&random, sizeof random);
    return kTempPrefix + plat::Format(L"%016I64x", random) + kTempSuffix;
}

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool IsWriteTemporaryName(const std::wstring& leaf) {
    return leaf.rfind(kTempPrefix, 0) == 0 && EndsWith(leaf, kTempSuffix);
}

CFileSystemObject::CFileSystemObject(const std::wstring& rootPath) : m_rootFolder(rootPath) {
    if (m_rootFolder.empty() || m_rootFolder.back() != L'\\') m_rootFolder += L'\\';
}

int CFileSystemObject::ObjectPath(std::wstring* path) const {
    return ObjectPathBelowRoot(m_rootFolder, m_objectName, path);
}

plat::BeneathRoot CFileSystemObject::Beneath() const { return plat::BeneathRoot(ToLongPath(m_rootFolder)); }

// ---- Reading ---------------------------------------------------------------------

CReadObject::~CReadObject() {
    if (!m_closed) Close();
}

int CReadObject::Open(const std::wstring& name, std::wstring* handle) {
    try {
        SetName(name);
        std::wstring path;
        int rc = ObjectPath(&path);
        if (rc != kShareOk) return rc;
        const std::wstring& file = m_fileName.empty() ? m_objectName : m_fileName;
        rc = CheckObjectFile(Beneath(), file);
        if (rc != kShareOk) {
            LogAlways(L"File doesn't exist:" + path + L" LastError:" + Decimal(rc));
            return rc;
        }
        plat::OpenMode mode = plat::OpenMode::Read();
        mode.share = FILE_SHARE_READ;
        DWORD error = Beneath().Open(file, mode, &m_file);
        if (error != ERROR_SUCCESS) {
            LogAlways(L"Failed to CreateFile. LastError:" + Decimal(error) + L" FilePath:" + ToLongPath(path));
            return MapWin32Error(error);
        }
        LogAt(2, L"\n filopen succeeded");
        *handle = m_objectName;
        return kShareOk;
    } catch (...) {
        return kShareException;
    }
}

int CReadObject::Read(void* buffer, uint64_t offset, uint64_t* length) {
    try {
        const uint64_t wanted = *length;
        if (wanted == 0) return kShareOk;
        if (!m_file) return kShareNotOpen;
        uint64_t size = 0;
        if (m_file->GetSize(&size) != ERROR_SUCCESS || size == 0) {
            LogAlways(L"The size of the file is empty");
            *length = 0;
            return kShareAlreadyOpen;
        }
        // Reads until the wanted bytes or the end of the file: the caller
        // learns how many bytes the object really gave.
        uint64_t done = 0;
        DWORD error = ERROR_SUCCESS;
        while (done < wanted) {
            size_t got = 0;
            size_t piece = static_cast<size_t>(std::min<uint64_t>(wanted - done, 1u << 30));
            error = m_file->ReadAt(offset + done, static_cast<char*>(buffer) + done, piece, &got);
            if (error != ERROR_SUCCESS || got == 0) break;
            done += got;
        }
        *length = done;
        if (done == 0) {
            if (error == ERROR_SUCCESS) error = ERROR_HANDLE_EOF;
            LogAlways(L"Failed to ReadFile. LastError:" + Decimal(error));
            return MapWin32Error(error);
        }
        return kShareOk;
    } catch (...) {
        return kShareException;
    }
}

int CReadObject::Close() {
    m_file.reset();
    m_closed = true;
    return kShareOk;
}

// ---- Writing ---------------------------------------------------------------------

// Every replaced file this table handed over is closed before it ends.
CPendingFlushes::~CPendingFlushes() { plat::WaitForLateCloses(); }

DWORD CPendingFlushes::ReplaceByRename(const plat::BeneathRoot& root, const std::wstring& temp,
                                       const std::wstring& name, bool absent) {
    std::unique_ptr<plat::IFile> replaced;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (!absent && root.Open(name, mode, &replaced) != ERROR_SUCCESS) replaced.reset();
    const DWORD error = root.Rename(temp, name, true);
    plat::CloseLater(std::move(replaced));
    return error;
}

void CPendingFlushes::Add(const plat::BeneathRoot& root, const std::wstring& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_entries.push_back({root, name});
}

bool ObjectNameLess::operator()(const std::wstring& a, const std::wstring& b) const {
    return plat::CompareNoCase(a, b) < 0;
}

std::wstring ObjectNameKey(const std::wstring& name) {
    std::wstring key = name;
    std::replace(key.begin(), key.end(), L'/', L'\\');
    return key;
}

void CPendingFlushes::Stage(const plat::BeneathRoot& root, const std::wstring& name, const std::wstring& temp,
                            std::unique_ptr<plat::IFile> file) {
    std::shared_ptr<plat::IFile> held(std::move(file));
    Staged replaced;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Staged& entry = m_staged[ObjectNameKey(name)];
        replaced = entry;
        entry = Staged{root, name, temp, std::move(held), ++m_order};
    }
    // A newer write of the object replaces the one staged before it (unless
    // the flush puts that one in place now: the newer then waits for the next).
    if (!replaced.temp.empty() && !replaced.placing) (void)replaced.root.Delete(replaced.temp);
}

void CPendingFlushes::StageDelete(const plat::BeneathRoot& root, const std::wstring& name) {
    Staged replaced;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Staged& entry = m_staged[ObjectNameKey(name)];
        replaced = entry;
        entry = Staged{root, name, L"", nullptr, ++m_order};
    }
    if (!replaced.temp.empty() && !replaced.placing) (void)replaced.root.Delete(replaced.temp);
}

bool CPendingFlushes::Lookup(const std::wstring& name, std::wstring* temp) const {
    const std::wstring key = ObjectNameKey(name);
    std::unique_lock<std::mutex> hold(m_lock);
    // The name's staged file being put in place: the answer is known after it.
    m_placed.wait(hold, [&] { return m_placing.count(key) == 0; });
    auto found = m_staged.find(key);
    if (found == m_staged.end()) return false;
    *temp = found->second.temp;
    return true;
}

void CPendingFlushes::Forget(const std::wstring& name) {
    const std::wstring key = ObjectNameKey(name);
    Staged dropped;
    {
        // A staged file of the name being put in place goes first: what the
        // caller does next (a delete) then comes after it.
        std::unique_lock<std::mutex> hold(m_lock);
        m_placed.wait(hold, [&] { return m_placing.count(key) == 0; });
        auto found = m_staged.find(key);
        if (found == m_staged.end()) return;
        dropped = std::move(found->second);
        m_staged.erase(found);
    }
    if (!dropped.temp.empty()) (void)dropped.root.Delete(dropped.temp);
}

std::vector<std::pair<std::wstring, bool>> CPendingFlushes::StagedIn(const std::wstring& folder) const {
    std::vector<std::pair<std::wstring, bool>> names;
    const std::wstring below = ObjectNameKey(folder);
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& [key, entry] : m_staged) {
        if (!plat::EqualsNoCase(plat::ParentPath(key), below)) continue;
        const size_t last = key.find_last_of(L'\\');
        names.emplace_back(last == std::wstring::npos ? key : key.substr(last + 1), !entry.temp.empty());
    }
    return names;
}

void CPendingFlushes::PutBack(const std::vector<Entry>& files) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_entries.insert(m_entries.end(), files.begin(), files.end());
}

DWORD CPendingFlushes::Flush(plat::IFile* alongside) {
    std::lock_guard<std::mutex> flushing(m_flushLock);
    std::vector<Entry> files;
    // What is staged now, oldest first; the entries stay readable until each is in place.
    struct Taken {
        std::wstring key, name, temp;
        plat::BeneathRoot root{L""};
        std::shared_ptr<plat::IFile> file;
        uint64_t order = 0;
    };
    std::vector<Taken> staged;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        files.swap(m_entries);
        for (const auto& [key, entry] : m_staged)
            staged.push_back({key, entry.name, entry.temp, entry.root, entry.file, entry.order});
    }
    std::sort(staged.begin(), staged.end(), [](const Taken& a, const Taken& b) { return a.order < b.order; });
    std::vector<size_t> writes;
    for (size_t i = 0; i < staged.size(); ++i)
        if (staged[i].file) writes.push_back(i);
    std::vector<Entry> folders;
    const auto addFolder = [&folders](const plat::BeneathRoot& root, const std::wstring& name) {
        Entry folder{root, plat::ParentPath(name)};
        const auto same = [&](const Entry& e) { return e.root.Root() == folder.root.Root() && e.name == folder.name; };
        if (std::find_if(folders.begin(), folders.end(), same) == folders.end()) folders.push_back(std::move(folder));
    };
    for (const Entry& file : files) addFolder(file.root, file.name);
    const auto gone = [](DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; };
    // The files, the staged files and the folders that name the pending
    // files in one round: nothing committed names these files before the
    // flush has ended, so the order among them does not matter.
    const size_t count = files.size() + (alongside ? 1 : 0);
    const size_t syncs = count + writes.size();
    DWORD first = plat::RunTogether(syncs + folders.size(), [&](size_t i) -> DWORD {
        if (i >= syncs) {
            const DWORD error = folders[i - syncs].root.SyncDirectory(folders[i - syncs].name);
            return gone(error) ? ERROR_SUCCESS : error;
        }
        if (i >= count) return staged[writes[i - count]].file->Sync();
        if (i == files.size()) return alongside->Sync();
        std::unique_ptr<plat::IFile> file;
        DWORD error = files[i].root.Open(files[i].name, plat::OpenMode::Read(), &file);
        if (gone(error)) return ERROR_SUCCESS;  // deleted since
        return error == ERROR_SUCCESS ? file->Sync() : error;
    });
    if (first != ERROR_SUCCESS) {
        LogAlways(L"Failed to flush the written objects. LastError:" + Decimal(first));
        // Nothing was put in place: the next flush tries again.
        PutBack(files);
        return first;
    }
    if (staged.empty()) return ERROR_SUCCESS;
    // The staged files replace their objects, oldest first; an entry staged
    // again since waits for the next flush.
    folders.clear();
    std::vector<Taken> deletes;
    std::vector<Entry> placed;  // put in place; named on the disk once their folders are flushed
    for (Taken& t : staged) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            auto found = m_staged.find(t.key);
            if (found == m_staged.end() || found->second.order != t.order) continue;
            if (t.temp.empty()) {
                m_staged.erase(found);
                deletes.push_back(std::move(t));
                continue;
            }
            // Renamed outside the lock, so that reads and closes of other
            // objects do not wait for it; the entry stays readable meanwhile.
            found->second.placing = true;
            m_placing.insert(t.key);
        }
        const DWORD error = ReplaceByRename(t.root, t.temp, t.name);
        bool superseded = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_placing.erase(t.key);
            auto found = m_staged.find(t.key);
            superseded = found == m_staged.end() || found->second.order != t.order;
            if (!superseded) {
                if (error == ERROR_SUCCESS)
                    m_staged.erase(found);
                else
                    found->second.placing = false;
            }
        }
        m_placed.notify_all();
        if (error != ERROR_SUCCESS) {
            LogAlways(L"Failed to commit the object. LastError:" + Decimal(error) + L" FilePath:" +
                      t.root.PathOf(t.name));
            if (first == ERROR_SUCCESS) first = error;
            // Staged again meanwhile: this file is no one's any more.
            if (superseded) (void)t.root.Delete(t.temp);
            continue;
        }
        addFolder(t.root, t.name);
        placed.push_back({t.root, t.name});
    }
    const DWORD synced = plat::RunTogether(folders.size(), [&](size_t i) -> DWORD {
        const DWORD error = folders[i].root.SyncDirectory(folders[i].name);
        return gone(error) ? ERROR_SUCCESS : error;
    });
    if (first == ERROR_SUCCESS) first = synced;
    if (first != ERROR_SUCCESS) {
        LogAlways(L"Failed to put the staged objects in place. LastError:" + Decimal(first));
        // The deletes wait until what replaced the objects is surely on the
        // disk: the next flush flushes the objects put in place and their
        // folders again before it runs them.
        PutBack(placed);
        std::lock_guard<std::mutex> hold(m_lock);
        for (Taken& t : deletes)
            if (m_staged.find(t.key) == m_staged.end())
                m_staged[t.key] = Staged{t.root, t.name, L"", nullptr, ++m_order};
        return first;
    }
    // What is on the disk now names none of the deleted objects.
    for (const Taken& t : deletes) {
        CDeleteObject remove(t.root.Root());
        (void)remove.Delete(t.name);
    }
    return ERROR_SUCCESS;
}

CWriteObject::~CWriteObject() {
    if (!m_closed) Discard();
}

void CWriteObject::Discard() {
    m_file.reset();
    if (!m_tempName.empty()) (void)Beneath().Delete(m_tempName);
    m_tempPath.clear();
    m_tempName.clear();
}

int CWriteObject::Create(const std::wstring& name, std::wstring* handle) {
    try {
        LogAt(3, L"\n create object <" + name + L">");
        SetName(name);
        std::wstring path;
        int rc = ObjectPath(&path);
        if (rc != kShareOk) return rc;
        size_t last = m_objectName.find_last_of(L"\\/");
        if (last != std::wstring::npos && last != 0 && last != m_objectName.size() - 1) {
            std::wstring folder = m_objectName.substr(0, last);
            LogAt(2, L"\n dir <" + folder + L"> file <" + m_objectName.substr(last + 1) + L">");
            // The folder is there for all but the first object written into
            // it: the file is made first; only when that fails is the folder
            // looked at (and made) and the file made again, with its failure
            // logged then.
            if (CreateNTFSObject(m_objectName, true) == kShareOk) {
                *handle = m_objectName;
                return kShareOk;
            }
            if (!IsExistingFolder(Beneath(), folder) && !MakeFolderTree(Beneath(), folder)) {
                DWORD error = GetLastError();
                if (error != ERROR_ALREADY_EXISTS) {
                    LogAt(3, L"Error in creating directory" + Decimal(error));
                    return MapWin32Error(error);
                }
                LogAt(3, L"ERROR_ALREADY_EXISTS");
            }
        }
        rc = CreateNTFSObject(m_objectName);
        if (rc != kShareOk) return rc;
        *handle = m_objectName;
        return kShareOk;
    } catch (...) {
        LogAlways(L"Exception in CreateObject function. ObjName:" + name);
        return kShareException;
    }
}

int CWriteObject::CreateNTFSObject(const std::wstring& name, bool quiet) {
    try {
        m_filePath = m_rootFolder + name;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
        mode.share = FILE_SHARE_READ;
        DWORD error = ERROR_FILE_EXISTS;
        for (int attempt = 0; attempt < 4 && error == ERROR_FILE_EXISTS; ++attempt) {
            m_tempName = plat::JoinPath(plat::ParentPath(name), NewTemporaryLeaf());
            m_tempPath = m_rootFolder + m_tempName;
            error = Beneath().Open(m_tempName, mode, &m_file);
        }
        if (error != ERROR_SUCCESS) {
            if (!quiet)
                LogAlways(L"Failed to CreateFile. LastError:" + Decimal(error) + L" FilePath:" +
                          ToLongPath(m_filePath));
            m_tempPath.clear();
            m_tempName.clear();
            return MapWin32Error(error);
        }
        LogAt(2, L"FileOpen Succeded. FileName: " + ToLongPath(m_filePath));
        return kShareOk;
    } catch (...) {
        if (!quiet) LogAlways(L"Exception in CreateNTFSObject function. ObjName:" + name);
        return kShareException;
    }
}

int CWriteObject::Write(const void* data, uint64_t length) {
    try {
        if (!m_file) return kShareNotOpen;
        DWORD error = plat::WriteAll(*m_file, m_written, data, static_cast<size_t>(length));
        if (error != ERROR_SUCCESS) {
            m_failed = true;
            LogAlways(L"Failed to WriteFile. LastError:" + Decimal(error));
            return MapWin32Error(error);
        }
        m_written += length;
        return kShareOk;
    } catch (...) {
        m_failed = true;
        LogAlways(L"Exception in WriteObject function. Size:" + Decimal(length));
        return kShareException;
    }
}

int CWriteObject::Close() {
    if (!m_file) return kShareOk;
    try {
        m_closed = true;
        if (m_failed) {
            // A write failed: the object keeps its old content.
            Discard();
            return kShareAlreadyOpen;
        }
        // A new data chunk is named by nothing committed yet: its flush may
        // wait. Any other commit first flushes what waits, since the object
        // it commits (metadata above all) may name those chunks.
        std::wstring staged;
        const bool waiting = m_pending && m_pending->Lookup(m_objectName, &staged);
        const bool defer =
            m_pending && m_deferrable && !waiting && Beneath().GetInfo(m_objectName, nullptr) != ERROR_SUCCESS;
        if (!defer && m_pending && m_pending->Staging()) {
            // Staged: the object keeps its old content on the disk until the
            // next flush; the plug-in reads this file in its place.
            m_file->StartWriteBack(0, m_written);
            m_pending->Stage(Beneath(), m_objectName, m_tempName, std::move(m_file));
            m_tempPath.clear();
            m_tempName.clear();
            return kShareOk;
        }
        // Data first, then the name: the object is replaced whole or not at
        // all. Its own flush goes with those of the chunks that wait.
        DWORD error = ERROR_SUCCESS;
        if (!defer) error = m_pending ? m_pending->Flush(m_file.get()) : m_file->Sync();
        // A waiting chunk's bytes start for the disk now, so that its flush
        // later finds them written.
        if (defer) m_file->StartWriteBack(0, m_written);
        m_file.reset();
        if (error == ERROR_SUCCESS)
            error = m_pending ? m_pending->ReplaceByRename(Beneath(), m_tempName, m_objectName, defer)
                              : Beneath().Rename(m_tempName, m_objectName, true);
        if (error != ERROR_SUCCESS) {
            LogAlways(L"Failed to commit the object. LastError:" + Decimal(error) + L" FilePath:" +
                      ToLongPath(m_filePath));
            Discard();
            return MapWin32Error(error);
        }
        m_tempPath.clear();
        m_tempName.clear();
        if (defer)
            m_pending->Add(Beneath(), m_objectName);
        else
            (void)Beneath().SyncDirectory(plat::ParentPath(m_objectName));
        return kShareOk;
    } catch (...) {
        LogAlways(L"Exception in CloseObject function");
        Discard();
        return kShareException;
    }
}

// ---- Deleting ---------------------------------------------------------------------

int CDeleteObject::Delete(const std::wstring& name) {
    try {
        SetName(name);
        std::wstring path;
        int rc = ObjectPath(&path);
        if (rc != kShareOk) return rc;
        const plat::BeneathRoot root = Beneath();
        if (CheckObjectFile(root, m_objectName) != kShareOk) return kShareOk;
        LogAt(3, L"Deleting file:" + ToLongPath(path));
        DWORD error = root.Delete(m_objectName);
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return MapWin32Error(error);
        if (EndsWith(path, L".dir")) {
            std::wstring folder = path.substr(0, path.size() - 4);
            const std::wstring below = m_objectName.substr(0, m_objectName.size() - 4);
            // Leftovers of killed writes would keep the folder.
            ClearLeftoverTemporaries(root, below);
            DWORD removed = root.RemoveDirectory(below);
            if (removed == ERROR_SUCCESS)
                LogAt(2, L"\n successfully removed the dir <" + folder + L">");
            else
                LogAlways(L"\n failed to remove the dir <" + folder + L"> LastError:" + Decimal(removed));
        }
        return kShareOk;
    } catch (...) {
        return kShareOk;
    }
}
