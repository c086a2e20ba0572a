/*
 * Holds one directory's entries in a sorted map, mirrors each change in a record file on disk, and
 * moves the whole directory to and from the cloud as one image. The first open loads the entries,
 * later opens raise a reference count, and the last close uploads a changed directory and drops
 * its local files. Before entries change, a pending record naming the object and the record file
 * is written, from which SyncToCloud can rebuild and upload the directory. An upload that fails at
 * close is saved as a local copy and handed to the error cache. Both locks are taken again by
 * nested calls, so they must be reentrant.
 */
#include "Directory/DirectoryObject.h"

#include <cstring>
#include <vector>

#include "CloudObject/CloudObject.h"
#include "Directory/DirectoryObjectMgr.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Serialize/Serialization.h"
#include "Stats/CloudStats.h"
#include "Text.h"
#include "Time.h"

namespace {

// Turns a record file's status into a code for callers: 28 becomes 36 and other values 37. Zero
// has to be handled before the call, since it would become 37 too.
int32_t WriteFailureCode(int32_t status) { return status == 28 ? 36 : 37; }

}  // namespace

// Counts UTF-16 units, the measure of the record fields. Where wchar_t is 32 bits wide, a
// character above U+FFFF is one element of the string but two units here, so text.size() could be
// too low for a limit check.
size_t StoredUnits16(const std::wstring& text) { return plat::ToU16(text).size(); }

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing.
void ReleaseDirectoryObject(CDirectoryObject*& object) {
    delete object;
    object = nullptr;
}

CDirectoryObject::CDirectoryObject(CDirectoryObjectMgr* manager, CFileManager* fileManager, CCloudObject* cloudObject,
                                   CCloudErrorManagement* errorCache, CSharedRecordFile* pendingFile,
                                   CCloudStats* stats, uint8_t* immediateDelete)
    : m_entries(std::make_unique<std::map<std::wstring, EntryWithRecordId, EntryNameLess>>()),
      m_log(CGLLog::Instance()),
      m_manager(manager),
      m_fileManager(fileManager),
      m_errorCache(errorCache),
      m_cloudObject(cloudObject),
      m_stats(stats),
      m_immediateDelete(immediateDelete),
      m_pendingFile(pendingFile) {
    m_recordFilePath = CCloudGlobals::GetInstance()->MakeDirCacheFilePath();
    // Most directories are only read: their record file is dropped at the
    // last close or, after a crash, by the replay of an unchanged record, so
    // its name need not reach the disk until the directory changes.
    m_recordFile = std::make_unique<CFileRecordManger>(
        m_log, m_recordFilePath, CDirectoryObjectEntryDiskCachedData::kImageSize, NewFileName::Deferred);
}

// Sets no manager and no record file. That is enough for SyncToCloud, which opens the record file
// named in the pending record; InsertEntryRecord returns 0 without a record file. Creating a lower
// directory needs the other constructor, as it works through m_manager.
CDirectoryObject::CDirectoryObject(CGLLog* log, CCloudObject* cloudObject, CCloudErrorManagement* errorCache,
                                   CSharedRecordFile* pendingFile, CCloudStats* stats)
    : m_entries(std::make_unique<std::map<std::wstring, EntryWithRecordId, EntryNameLess>>()),
      m_log(log),
      m_errorCache(errorCache),
      m_cloudObject(cloudObject),
      m_stats(stats),
      m_pendingFile(pendingFile) {}

// An object destroyed without its last close (a failed open) also closes its
// record file's streams here.
CDirectoryObject::~CDirectoryObject() = default;

void CDirectoryObject::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}
void CDirectoryObject::LogError(const std::wstring& text) {
    if (m_log) m_log->Log(text);
}

// ---- Image -----------------------------------------------------------------------------

uint32_t CDirectoryObject::GetSerializedSize() {
    // Must agree byte for byte with SerializeToBuffer, since Upload sizes its buffer from this.
    // One entry "a.txt" takes 8 for the header, 4 for the length, 12 for the name with its NUL and
    // 20 for the entry: 44 bytes.
    CScopedLock hold(m_entriesLock);
    uint64_t size = 8;
    for (const auto& [name, value] : *m_entries) size += GetStringSize(name) + 20;
    return static_cast<uint32_t>(size);
}

uint32_t CDirectoryObject::SerializeToBuffer(uint8_t* buffer) {
    // The lock covers this call alone. A caller that sized the buffer beforehand must hold the
    // lock across both calls, as Upload does, or an added entry could overrun the buffer.
    CScopedLock hold(m_entriesLock);
    size_t at = PutUINT32(buffer, 1);
    at += PutUINT32(buffer + at, static_cast<uint32_t>(m_entries->size()));
    for (const auto& [name, value] : *m_entries) {
        at += PutString(buffer + at, name);
        at += value.entry.SerializeToBuffer(buffer + at);
    }
    return static_cast<uint32_t>(at);
}

// Returns the bytes used, which the caller compares with the object's size; a return alone does
// not prove a whole image. A buffer that ends after the version gives 4, and one that ends inside
// an entry gives 0. Entries read before the break stay in the map, so the caller has to clear
// them.
uint32_t CDirectoryObject::DeSerializeFromBuffer(const uint8_t* buffer, size_t available) {
    CScopedLock hold(m_entriesLock);
    uint32_t version = 0, count = 0;
    size_t at = GetUINT32(&version, buffer, available);
    if (at == 0) return 0;
    size_t used = GetUINT32(&count, buffer + at, available - at);
    if (used == 0) return static_cast<uint32_t>(at);
    at += used;
    for (uint32_t i = 0; i < count; ++i) {
        std::wstring name;
        size_t n = GetString(&name, buffer + at, available - at);
        if (n == 0) return 0;
        CDirectoryObjectEntry entry;
        size_t e = entry.DeSerializeFromBuffer(buffer + at + n, available - at - n);
        if (e == 0) return 0;
        at += n + e;
        // Record id 0 is a placeholder until Download assigns the real ids. A repeated name still
        // counts in the bytes used.
        m_entries->emplace(name, EntryWithRecordId{entry, 0});  // the first of a name wins
    }
    return static_cast<uint32_t>(at);
}

// Checks what the formats cannot express by themselves: a name must fit a record, and it must not
// hold a backslash, which would split it when it is joined to a path. An empty directory passes.
bool CDirectoryObject::EntriesAreSound() {
    CScopedLock hold(m_entriesLock);
    for (const auto& [name, value] : *m_entries) {
        if (name.empty() || StoredUnits16(name) > kMaxEntryNameUnits || name.find(L'\\') != std::wstring::npos)
            return false;
        if (value.entry.EntryType != kEntryTypeDirectory && value.entry.EntryType != kEntryTypeFile) return false;
    }
    return true;
}

int32_t CDirectoryObject::WriteEntries(CFileStream* stream) {
    CScopedLock hold(m_entriesLock);
    // The version is not written here; SaveLocalCopy puts it in front of the count.
    if (WriteUINT32(stream, static_cast<uint32_t>(m_entries->size())) != 0) return -1;
    for (auto& [name, value] : *m_entries) {
        if (WriteString(stream, name) != 0 || value.entry.Serialize(stream) != 0) return -1;
    }
    return 0;
}

int32_t CDirectoryObject::ReadEntries(CFileStream* stream) {
    CScopedLock hold(m_entriesLock);
    uint32_t count = 0;
    if (ReadUINT32(stream, &count) != 0) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        CDirectoryObjectEntry entry(static_cast<uint32_t>(-2), 0, 0);
        std::wstring name;
        // The limit is in bytes: 2 x (1,023 + 1) = 2,048, the longest name with its NUL.
        if (ReadStringBounded(stream, &name, 2 * (kMaxEntryNameUnits + 1)) != 0) return -1;
        if (entry.DeSerialize(stream) != 0) return -1;
        auto [it, inserted] = m_entries->emplace(name, EntryWithRecordId{entry, m_nextRecordId});
        // A repeated name, or one that differs in ASCII case alone, keeps the first entry and uses
        // up no record id.
        if (inserted) {
            if (m_recordFile) {
                CDirectoryObjectEntryDiskCachedData record(name, entry);
                m_recordFile->InsertRecord(m_nextRecordId, record);
            }
            ++m_nextRecordId;
        }
    }
    return 0;
}

int32_t CDirectoryObject::SaveLocalCopy() {
    CScopedLock hold(m_entriesLock);
    try {
        CStdFile file(m_localCopyPath, "wb");
        if (WriteUINT32(file.Stream(), 1) != 0 || WriteEntries(file.Stream()) != 0) return -554;
        // Forces the data to disk before success is reported, because the copy may become the one
        // place that holds these entries after a failed upload.
        if (file.Sync() != ERROR_SUCCESS) return -554;
        file.Close();
        return 0;
    } catch (...) {
        return -554;
    }
}

// Returns 0, 2 for a missing file, the errno of a file error, or -554. OpenFromLocalCopy treats
// every nonzero result alike and falls back to the cloud.
int32_t CDirectoryObject::LoadLocalCopy() {
    CScopedLock hold(m_entriesLock);
    try {
        if (!FileExists(m_localCopyPath)) return 2;
        CStdFile file(m_localCopyPath, "rb");
        uint32_t version = 0;
        if (ReadUINT32(file.Stream(), &version) == 0 && ReadEntries(file.Stream()) == 0 && EntriesAreSound()) return 0;
        // A damaged copy leaves no entries behind: the caller reads the cloud's.
        for (auto& [name, value] : *m_entries)
            if (m_recordFile) m_recordFile->DeleteRecord(value.recordId);
        m_entries->clear();
        return -554;
    } catch (const file_error& e) {
        return e.Errno();
    } catch (...) {
        return -554;
    }
}

// Picks a new path and creates an empty file there. A failure to create it is not reported here;
// SaveLocalCopy opens the same path again and returns -554 if that fails.
int32_t CDirectoryObject::NewLocalCopyFile() {
    m_localCopyPath = CCloudGlobals::GetInstance()->MakeDirCacheFilePath();
    try {
        CStdFile file(m_localCopyPath, "wb");
    } catch (...) {
    }
    return 0;
}

void CDirectoryObject::DiscardLocalFiles() {
    // Closes the record file's streams before the file is discarded, as Windows can refuse to
    // delete a file that is open.
    m_recordFile.reset();
    if (!m_recordFilePath.empty()) DiscardCacheFile(m_recordFilePath);
    if (!m_localCopyPath.empty()) DiscardCacheFile(m_localCopyPath);
}

void CDirectoryObject::AbandonLocalState() {
    // The record goes before the files it names. A crash between the two steps then leaves a stray
    // file, not a record that points to a missing one.
    DropPendingRecord();
    DiscardLocalFiles();
}

bool CDirectoryObject::IsEmpty() {
    CScopedLock hold(m_entriesLock);
    return m_entries->empty();
}

// The lookup ignores ASCII case, and the name handed back is the stored spelling, which can differ
// from the one asked for.
bool CDirectoryObject::FindEntry(const std::wstring& name, CloudFindData* entry) {
    CScopedLock hold(m_entriesLock);
    auto it = m_entries->find(name);
    if (it == m_entries->end()) return false;
    entry->name = it->first;
    entry->FileSize = it->second.entry.FileSize;
    entry->FileSizeOnCloud = it->second.entry.FileSizeOnCloud;
    entry->EntryType = it->second.entry.EntryType;
    return true;
}

std::wstring CDirectoryObject::StoredName(const std::wstring& name) {
    CScopedLock hold(m_entriesLock);
    auto it = m_entries->find(name);
    return it == m_entries->end() ? name : it->first;
}

// ---- Entries -------------------------------------------------------------------------

void CDirectoryObject::MakeRecordFileNameDurable() {
    // Runs until the parent folder has been synced once. A failed sync is not reported; it leaves
    // the flag clear.
    if (m_recordFileNameDurable || !m_recordFile) return;
    if (plat::Fs().SyncDirectory(plat::ParentPath(m_recordFilePath)) == ERROR_SUCCESS) m_recordFileNameDurable = true;
}

// Writes the record from which SyncToCloud finds this directory after a crash. With unchanged at
// 1, the replay just discards the record file; with 0, it uploads what the file holds.
int32_t CDirectoryObject::RecordPending(uint16_t unchanged) {
    if (StoredUnits16(m_dirObjectName) > kMaxPendingNameUnits || StoredUnits16(m_recordFilePath) > kMaxPendingNameUnits)
        return 26;
    // Comes before the record is stored: a record that asks for a replay is of no use if the
    // record file's name was lost in the crash.
    if (unchanged == 0) MakeRecordFileNameDurable();
    m_pendingRecord.SetObjectName(m_dirObjectName);
    m_pendingRecord.SetLocalFile(m_recordFilePath);
    m_pendingRecord.unchanged = unchanged;
    if (!m_pendingFile) return 0;
    uint32_t index = 0;
    int32_t status = m_pendingFile->InsertRecord(m_pendingRecord, &index);
    if (status == -2) return 0;  // no pending-upload file: work on without crash protection
    if (status != 0) {
        LogError(L"Failed to InsertRecord. File: " + m_dirObjectName);
        return WriteFailureCode(status);
    }
    m_pendingRecordId = index;
    m_pendingRecordInserted = 1;
    return 0;
}

// Has to run before the first change to the entries. It turns the pending record from unchanged to
// changed, or inserts one if there is none, as after an open from a local copy. Once m_dirState
// has left kStateUnchanged, the call costs nothing.
int32_t CDirectoryObject::RecordChange() {
    if (m_dirState != kStateUnchanged) return 0;
    if (m_pendingRecordInserted) {
        MakeRecordFileNameDurable();
        m_pendingRecord.SetObjectName(m_dirObjectName);
        m_pendingRecord.SetLocalFile(m_recordFilePath);
        m_pendingRecord.unchanged = 0;
        if (m_pendingFile) m_pendingFile->UpdateRecord(m_pendingRecordId, m_pendingRecord);
        return 0;
    }
    return RecordPending(0);
}

// Serves new entries and updates alike: an update passes the id the entry already has, so its new
// values go to the same slot.
int32_t CDirectoryObject::InsertEntryRecord(const std::wstring& name, EntryWithRecordId& value) {
    if (!m_recordFile) return 0;
    CDirectoryObjectEntryDiskCachedData record(name, value.entry);
    int32_t status = m_recordFile->InsertRecord(value.recordId, record);
    if (status == 0) return 0;
    LogError(L"Failed to InsertRecord. File: " + name);
    return WriteFailureCode(status);
}

int32_t CDirectoryObject::AddOrUpdateEntry(const std::wstring& name, const CDirectoryObjectEntry& entry) {
    CScopedLock hold(m_entriesLock);
    LogDetail(L"Updating directory object: Directory:" + m_dirPath + L" Name:" + name);
    // A name the record file cannot hold is refused before anything is written.
    if (name.empty() || StoredUnits16(name) > kMaxEntryNameUnits || name.find(L'\\') != std::wstring::npos) return 26;
    // The pending record comes first, so a failure here leaves the map, the record file and the
    // state untouched.
    int32_t r = RecordChange();
    if (r != 0) return r;
    m_dirState |= kStateEntryChanged;
    auto it = m_entries->find(name);
    if (it != m_entries->end()) {
        it->second.entry.EntryType = entry.EntryType;
        it->second.entry.FileSize = entry.FileSize;
        it->second.entry.FileSizeOnCloud = entry.FileSizeOnCloud;
        // The map's key is kept on an update: storing "readme" over "README" changes the sizes and
        // the type but not the spelling or the record id.
        return InsertEntryRecord(it->first, it->second);
    }
    auto [added, ok] = m_entries->emplace(name, EntryWithRecordId{entry, m_nextRecordId});
    r = InsertEntryRecord(name, added->second);
    // The id is used either way, so that no two entries ever share a slot.
    ++m_nextRecordId;
    return r;
}

// Returns 7 for a name that is not held. The changed mark is set before the lookup, so it can be
// set even then.
int32_t CDirectoryObject::RemoveEntry(const std::wstring& name) {
    CScopedLock hold(m_entriesLock);
    LogDetail(L"Removing directory object: Directory:" + m_dirPath + L" Name:" + name);
    if (RecordChange() == 0) m_dirState |= kStateEntryChanged;
    auto it = m_entries->find(name);
    if (it == m_entries->end()) return 7;
    if (m_recordFile) m_recordFile->DeleteRecord(it->second.recordId);
    m_entries->erase(it);
    return 0;
}

int32_t CDirectoryObject::IsEntryPresent(const std::wstring& name, uint8_t* present) {
    CScopedLock hold(m_entriesLock);
    if (present) *present = m_entries->count(name) ? 1 : 0;
    return 0;
}

// Indexes follow name order and shift whenever an entry is added or removed. 17 means past the
// end, which DeleteEntries takes as the end of its loop. Each call walks the map from its start,
// so listing n entries this way takes about n x n / 2 steps.
int32_t CDirectoryObject::GetEntryAt(uint32_t index, CloudFindData* entry) {
    CScopedLock hold(m_entriesLock);
    if (index >= m_entries->size()) return 17;
    auto it = m_entries->begin();
    std::advance(it, index);
    if (entry) {
        entry->name = it->first;
        entry->FileSize = it->second.entry.FileSize;
        entry->FileSizeOnCloud = it->second.entry.FileSizeOnCloud;
        entry->EntryType = it->second.entry.EntryType;
    }
    return 0;
}

uint32_t CDirectoryObject::GetRefCount() {
    CScopedLock hold(m_stateLock);
    return m_refCount;
}
int32_t CDirectoryObject::AddRef() {
    CScopedLock hold(m_stateLock);
    ++m_refCount;
    return 0;
}
// Lowers the count and stops at zero. Unlike CloseDirectory, it uploads nothing and drops no
// files.
int32_t CDirectoryObject::Release() {
    CScopedLock hold(m_stateLock);
    if (m_refCount) --m_refCount;
    return 0;
}

// Besides filling the key, it writes the entries to m_localCopyPath, so that the key names a file
// with current contents. The key is filled even when that write fails; a null key returns 0 with
// nothing written.
int32_t CDirectoryObject::GetErrorKey(ErrorKey* key) {
    if (!key) return 0;
    key->objectName = m_dirObjectName;
    key->cacheFilePath = m_localCopyPath;
    return SaveLocalCopy() != 0 ? -554 : 0;
}

int32_t CDirectoryObject::Flush() {
    // The state lock is taken first and the entries lock inside Upload. Code that took them in the
    // opposite order could deadlock with this.
    CScopedLock hold(m_stateLock);
    return IsChanged() ? Upload() : 0;
}

// ---- Transfers -------------------------------------------------------------------------

int32_t CDirectoryObject::Upload() {
    // Held from sizing to the end of the transfer, so the image cannot change under way; other
    // users of the entries wait until then.
    CScopedLock hold(m_entriesLock);
    const uint32_t size = GetSerializedSize();
    std::vector<uint8_t> buffer(size);
    SerializeToBuffer(buffer.data());
    const DWORD start = ::GetTickCount();
    int32_t r = m_cloudObject ? m_cloudObject->UploadCloudFile(m_dirObjectName, buffer.data(), size) : 410;
    const DWORD end = ::GetTickCount();
    // A failed upload leaves the entries and the state alone, so the caller can still save or hand
    // off the contents. Success does not reset m_dirState either.
    if (r != 0) return r;
    if (m_stats) m_stats->AddActualUploaded(size, static_cast<double>(end - start));
    m_cachedValid = 0;
    return 0;
}

// Fills the map from the object's image. fromLocalCopy reports whether the bytes came from a
// failed upload's copy, in which case the cloud does not have them yet and the caller must treat
// the directory as changed.
int32_t CDirectoryObject::Download(uint8_t* fromLocalCopy) {
    CScopedLock hold(m_entriesLock);
    uint8_t local = 0;
    std::unique_ptr<uint8_t[]> holder;
    uint64_t size = 0;
    const DWORD start = ::GetTickCount();
    int32_t r =
        m_cloudObject ? m_cloudObject->DownloadCloudFile(m_dirObjectName, holder, m_errorCache, &local, &size) : 410;
    const DWORD end = ::GetTickCount();
    if (fromLocalCopy) *fromLocalCopy = local;
    if (r != 0) return r;
    if (m_stats) m_stats->AddActualDownloaded(static_cast<int64_t>(size), static_cast<double>(end - start));
    // The image is read whole: its count of entries must take exactly the
    // object's bytes, and every entry must be one a directory can hold. A
    // damaged image is an error of the read, never a directory with fewer
    // entries (which a later write would store over the real one).
    if (size < 8 || DeSerializeFromBuffer(holder.get(), static_cast<size_t>(size)) != size || !EntriesAreSound()) {
        m_entries->clear();
        LogError(L"Directory object is damaged: " + m_dirObjectName);
        return 15;
    }
    // Records are written after the image has passed its checks, so a damaged image puts nothing
    // in the record file. The placeholder ids from parsing are replaced here by unique ones.
    for (auto& [name, value] : *m_entries) {
        value.recordId = m_nextRecordId;
        int32_t w = InsertEntryRecord(name, value);
        if (w != 0) return w;
        ++m_nextRecordId;
    }
    return 0;
}

// Saves the entries under a new local path and registers that file with the error cache. Returns
// the upload's error, or the error cache's own when the registration fails, so a caller sees a
// failure even after a good hand-off.
int32_t CDirectoryObject::HandOffFailedUpload(int32_t error) {
    NewLocalCopyFile();
    SaveLocalCopy();
    ErrorKey key;
    GetErrorKey(&key);
    if (!key.objectName.empty() && !key.cacheFilePath.empty() && m_errorCache) {
        int32_t r = m_errorCache->RaiseFileOperationError(key, kErrorKindDirectory, error);
        if (r != 0) return r;
    }
    return error;
}

void CDirectoryObject::DropPendingRecord() {
    // Clearing the flag below makes a second call harmless.
    if (m_pendingRecordInserted && m_pendingFile) m_pendingFile->DeleteRecord(m_pendingRecordId);
    m_pendingRecordInserted = 0;
}

// Reads the directory's entries (from the cloud, or from a failed upload's
// local copy, which makes the directory changed) and writes its pending record.
int32_t CDirectoryObject::DownloadAndRecord() {
    uint8_t fromLocal = 0;
    int32_t r = Download(&fromLocal);
    if (r != 0) return r;
    uint16_t unchanged = 1;
    // These entries are newer than the cloud's. State 2 makes the close upload them, and unchanged
    // at 0 makes a replay after a crash do so.
    if (fromLocal) {
        m_dirState = 2;
        unchanged = 0;
    }
    // An object that already has a pending record keeps it, so no second record for the same
    // directory is inserted.
    return m_pendingRecordInserted ? 0 : RecordPending(unchanged);
}

// ---- Open, create, close -------------------------------------------------------------------

// The local-copy forms of open and create: the loaded entries count as the
// cloud's contents (no pending record, DirState stays 1).
int32_t CDirectoryObject::OpenFromLocalCopy(const std::wstring& path, const std::wstring& localCopy, bool create) {
    m_dirPath = path;
    // An object that is already open just gains a reference; the local copy offered is neither
    // read nor discarded.
    if (m_refCount != 0) {
        ++m_refCount;
        LogDetail(L"Directory already created. RefCount:" + std::to_wstring(m_refCount) + L" dirPath: " + path);
        return 0;
    }
    m_dirObjectName = path + L".dir";
    m_localCopyPath = localCopy;
    // A copy that cannot be loaded is discarded and its path cleared, so that no later step takes
    // it for a valid copy. The call then goes on as if no copy had been given.
    if (LoadLocalCopy() != 0) {
        DiscardCacheFile(localCopy);
        m_localCopyPath.clear();
        return create ? CreateInParent(path) : OpenFromCloud(path);
    }
    ++m_refCount;
    LogDetail((create ? L"Directory already exist:" : L"Opened Directory:") + path);
    // 100 tells a creating caller that the directory existed already.
    return create ? 100 : 0;
}

int32_t CDirectoryObject::OpenDirectory(const std::wstring& path, const std::wstring* localCopy) {
    CScopedLock hold(m_stateLock);
    return localCopy ? OpenFromLocalCopy(path, *localCopy, false) : OpenFromCloud(path);
}

int32_t CDirectoryObject::CreateDirectory(const std::wstring& path, const std::wstring* localCopy) {
    CScopedLock hold(m_stateLock);
    return localCopy ? OpenFromLocalCopy(path, *localCopy, true) : CreateInParent(path);
}

int32_t CDirectoryObject::OpenRootDirectory(const std::wstring& path, int alreadyExists) {
    if (alreadyExists) {
        LogDetail(L"RootDirectory exist.");
        ++m_refCount;
        return 100;
    }
    CScopedLock hold(m_stateLock);
    return OpenOrCreateRoot(path);
}

// Raises the count on success alone. After a failed open it is still 0, and CloseDirectory then
// returns without doing anything.
int32_t CDirectoryObject::OpenFromCloud(const std::wstring& path) {
    CScopedLock hold(m_stateLock);
    m_dirPath = path;
    if (m_refCount != 0) {
        ++m_refCount;
        LogDetail(L"Directory already opened. RefCount:" + std::to_wstring(m_refCount) + L" dirPath:" + path);
        return 0;
    }
    m_dirObjectName = path + L".dir";
    if (m_cachedValid) {
        ++m_refCount;
        return 0;
    }
    // Refused before the cloud is asked, since RecordPending could not store the name later.
    if (StoredUnits16(m_dirObjectName) > kMaxPendingNameUnits) return 26;
    int exists = 0;
    int32_t r = m_cloudObject ? m_cloudObject->IsCloudObjectExist(m_dirObjectName, &exists) : 410;
    if (r != 0) {
        DiscardLocalFiles();
        return r;
    }
    // A directory whose upload failed may exist in the error cache alone, so both places must lack
    // it before 7 is returned. Download is given the error cache too.
    if (!exists && !(m_errorCache && m_errorCache->IsFileExist(m_dirObjectName))) {
        DiscardLocalFiles();
        return 7;
    }
    r = DownloadAndRecord();
    // The object can vanish between the existence check and the download; the caller sees the same
    // 7 in both cases.
    if (r == 416) return 7;
    if (r != 0) return r;
    LogDetail(L"Successfully opened directory:" + path);
    ++m_refCount;
    return 0;
}

// Creates a lower directory, or opens it if the parent already lists it, and returns 0 or 100
// accordingly. The parent stays open while its entry is checked or added. No upload happens here
// for the new directory: it is marked changed and its last close stores it.
int32_t CDirectoryObject::CreateInParent(const std::wstring& path) {
    CScopedLock hold(m_stateLock);
    m_dirPath = path;
    if (m_refCount != 0) {
        ++m_refCount;
        LogDetail(L"Directory already created. RefCount:" + std::to_wstring(m_refCount) + L" dirPath: " + path);
        return 0;
    }
    auto [parent, name] = SplitParentPath(path);
    m_dirObjectName = path + L".dir";
    if (m_cachedValid) {
        ++m_refCount;
        return 0;
    }
    if (parent == path) return 26;  // a lower directory always has a parent
    if (StoredUnits16(name) > kMaxEntryNameUnits || StoredUnits16(m_dirObjectName) > kMaxPendingNameUnits) return 26;
    int32_t r = m_manager->OpenDirectory(parent);
    // 7 would read as "this directory is missing", so a missing parent is reported as 8.
    if (r != 0) return r == 7 ? 8 : r;
    // Every failure after the parent was opened closes it again.
    auto failed = [&, parentPath = parent](int32_t code) {
        m_manager->CloseDirectory(parentPath);
        DiscardLocalFiles();
        return code;
    };
    uint8_t present = 0;
    r = m_manager->IsEntryPresent(parent, name, &present);
    if (r != 0) return failed(r);
    if (present) {
        // The entry's stored spelling names the object, whatever spelling the
        // caller used: on a store that tells letter cases apart, another
        // spelling finds nothing.
        name = m_manager->GetStoredName(parent, name);
        m_dirPath = parent + L"\\" + name;
        m_dirObjectName = m_dirPath + L".dir";
        r = DownloadAndRecord();
        if (r != 0) return failed(r);
        r = m_manager->CloseDirectory(parent);
        if (r != 0) return r;
        ++m_refCount;
        LogDetail(L"Directory already exist. DirName: " + m_dirObjectName);
        return 100;
    }
    LogDetail(L"Directory doesn't exists");
    // The entry in the parent comes before the new directory's own pending record. If that record
    // then fails, the parent is closed but the entry stays in it.
    r = m_manager->AddOrUpdateEntry(parent, name, CDirectoryObjectEntry(kEntryTypeDirectory, 0, 0));
    if (r != 0) return failed(r);
    r = RecordPending(0);
    if (r != 0) return failed(r);
    r = m_manager->CloseDirectory(parent);
    if (r != 0) return r;
    ++m_refCount;
    LogDetail(L"Successfully created the directory:" + path);
    // Marks the new directory changed even though it has no entries, so the last close uploads its
    // 8-byte image.
    m_dirState = 2;
    return 0;
}

// A root has no parent to list it, so its existence is decided by the cloud and the error cache
// alone. A missing root is no error: it is opened empty with 0, while an existing one gives 100.
int32_t CDirectoryObject::OpenOrCreateRoot(const std::wstring& path) {
    CScopedLock hold(m_stateLock);
    m_dirPath = path;
    m_dirObjectName = path + L".dir";
    if (m_cachedValid) {
        ++m_refCount;
        return 0;
    }
    if (StoredUnits16(m_dirObjectName) > kMaxPendingNameUnits) return 26;
    int exists = 0;
    int32_t r = m_cloudObject ? m_cloudObject->IsCloudObjectExist(m_dirObjectName, &exists) : 410;
    if (r != 0) return r;
    if (!exists && !(m_errorCache && m_errorCache->IsFileExist(m_dirObjectName))) {
        LogDetail(L"Root Directory doesn't exists");
        // The mark makes the state differ from unchanged; the pending record with unchanged at 0
        // covers a crash before the root is first uploaded.
        m_dirState |= kStateNotInCloud;
        if (!m_pendingRecordInserted) {
            r = RecordPending(0);
            if (r != 0) return r;
        }
        ++m_refCount;
        return 0;
    }
    r = DownloadAndRecord();
    if (r != 0) return r;
    ++m_refCount;
    LogDetail(L"Root Directory already exist.");
    return 100;
}

int32_t CDirectoryObject::CloseDirectory() {
    CScopedLock hold(m_stateLock);
    // A close without an open is refused rather than wrapping the count.
    if (m_refCount == 0) return 0;
    --m_refCount;
    // Other users still hold the directory. Changes are uploaded now, but the pending record and
    // the local files stay for the last close.
    if (m_refCount > 0) {
        LogDetail(L"ClosingDirectory. RefCount" + std::to_wstring(m_refCount) + L" DirPath" + m_dirPath);
        if ((m_dirState & kStateDeleted) == 0 && IsChanged()) {
            LogDetail(L"Flushing directory object. DirPath" + m_dirPath);
            int32_t r = Flush();
            if (r == 426 || r == 427)
                LogDetail(L"CDirectoryObject::CloseDirectory2 error in UploadCloudFile. Error:" + std::to_wstring(r));
            return r;
        }
        LogDetail(L"Directory is in read mode. DirPath" + m_dirPath);
        return 0;
    }
    // Uploading here would bring back the object that the delete has just removed.
    if (m_dirState & kStateDeleted) {
        DropPendingRecord();
        DiscardLocalFiles();
        return 0;
    }
    if (IsChanged()) {
        LogDetail(L"Saving directory object. DirPath" + m_dirPath);
        int32_t r = Upload();
        // After these two codes nothing goes to the error cache: the pending record and the local
        // files are dropped and the code is returned.
        if (r == 426 || r == 427) {
            DropPendingRecord();
            DiscardLocalFiles();
            LogError(L"CDirectoryObject::CloseDirectory error in UploadCloudFile. Error:" + std::to_wstring(r));
            return r;
        }
        if (r != 0) {
            // The copy is handed off before the pending record is dropped, so a crash between the
            // steps still leaves something to replay. The local copy is not discarded below,
            // because the error cache now refers to it.
            r = HandOffFailedUpload(r);
            DropPendingRecord();
            m_recordFile.reset();
            DiscardCacheFile(m_recordFilePath);
            return r;
        }
    } else {
        LogDetail(L"Directory is in read mode. DirPath" + m_dirPath);
    }
    DropPendingRecord();
    DiscardLocalFiles();
    return 0;
}

// Like CloseDirectory, but gives the caller the path of the local copy, which a later open or
// create can take as its localCopy. The last close here leaves the pending record and the record
// file in place; AbandonLocalState drops them.
int32_t CDirectoryObject::CloseDirectory_Cache(std::wstring* localCopy) {
    CScopedLock hold(m_stateLock);
    if (m_refCount == 0) return 0;
    --m_refCount;
    if (m_refCount > 0) {
        LogDetail(L"ClosingDirectory. RefCount" + std::to_wstring(m_refCount) + L" DirPath" + m_dirPath);
        if (IsChanged()) {
            LogDetail(L"Flushing directory object. DirPath" + m_dirPath);
            int32_t r = Flush();
            if (r == 426 || r == 427) {
                LogDetail(L"CDirectoryObject::CloseDirectory_Cache2 error in UploadCloudFile. Error:" +
                          std::to_wstring(r));
                return r;
            }
            // GetErrorKey saves the current entries to the local copy before the error is raised.
            // With no local copy path the key is incomplete, and just the upload's error is
            // returned.
            if (r != 0) {
                ErrorKey key;
                GetErrorKey(&key);
                if (!key.objectName.empty() && !key.cacheFilePath.empty() && m_errorCache) {
                    int32_t e = m_errorCache->RaiseFileOperationError(key, kErrorKindDirectory, r);
                    if (e != 0) r = e;
                }
                return r;
            }
        } else {
            LogDetail(L"Directory is in read mode. DirPath" + m_dirPath);
        }
        if (localCopy) *localCopy = m_localCopyPath;
        return 0;
    }
    if (m_dirState & kStateDeleted) {
        // The deleted directory's copy must not serve a later open, so it is discarded and
        // localCopy is left unset.
        if (!m_localCopyPath.empty()) DiscardCacheFile(m_localCopyPath);
        return 0;
    }
    if (IsChanged()) {
        LogDetail(L"Saving directory object. DirPath" + m_dirPath);
        int32_t r = Upload();
        if (r == 426 || r == 427) {
            LogDetail(L"CDirectoryObject::CloseDirectory_Cache error in UploadCloudFile. Error:" + std::to_wstring(r));
            return r;
        }
        if (r != 0) return HandOffFailedUpload(r);
    } else {
        LogDetail(L"Directory is in read mode. DirPath" + m_dirPath);
    }
    if (localCopy) *localCopy = m_localCopyPath;
    return 0;
}

// Replays one pending record: rebuilds the entries from the record file and uploads them as a new
// image. It expects an object with an empty map, since entries already present would win over
// those read. Missing or damaged record files give 0, like a finished replay.
int32_t CDirectoryObject::SyncToCloud(CDirectoryObjectMgrDiskCachedData& record) {
    m_dirObjectName = record.GetObjectName();
    const std::wstring recordFile = record.GetLocalFile();
    LogDetail(L"CDirectoryObject::SyncToCloud. DirName:" + m_dirObjectName);
    // With unchanged at 1 the cloud already has the contents, so the record file is discarded
    // unread.
    if (record.unchanged != 1) {
        // Without its record file, or with one that cannot be read whole, the
        // record is dropped: an empty or partial image never replaces the
        // directory object (a failed upload's local copy is in the error
        // cache, which is replayed first).
        if (!FileExists(recordFile)) {
            LogError(L"CDirectoryObject::SyncToCloud: record file missing, nothing uploaded. DirName:" +
                     m_dirObjectName);
            return 0;
        }
        int32_t r = 0;
        {
            // The inner scope closes the reader before the file is discarded further down.
            CFileRecordManger reader(m_log, recordFile, CDirectoryObjectEntryDiskCachedData::kImageSize);
            CDirectoryObjectEntryDiskCachedData entryRecord;
            CScopedLock hold(m_entriesLock);
            r = reader.GetFirstRecord(entryRecord);
            while (r == 0) {
                m_entries->emplace(entryRecord.GetName(), EntryWithRecordId{entryRecord.GetEntry(), 0});
                r = reader.GetNextRecord(entryRecord);
            }
            reader.GetCloseRecord();
        }
        // The loop ends with 1 after the last record; any other code means that reading broke off
        // and the entries may be incomplete.
        if (r != 1 || !EntriesAreSound()) {
            LogError(L"CDirectoryObject::SyncToCloud: record file damaged, nothing uploaded. DirName:" +
                     m_dirObjectName);
            DiscardCacheFile(recordFile);
            return 0;
        }
        const uint32_t size = GetSerializedSize();
        std::vector<uint8_t> buffer(size);
        SerializeToBuffer(buffer.data());
        LogDetail(L"CDirectoryObject::SyncToCloud  Uploading directory object to cloud");
        const DWORD start = ::GetTickCount();
        r = m_cloudObject ? m_cloudObject->UploadCloudFile(m_dirObjectName, buffer.data(), size) : 410;
        const DWORD end = ::GetTickCount();
        if (r != 0) {
            // The file can go before the hand-off because its entries are in memory, and
            // HandOffFailedUpload writes its copy from there.
            DiscardCacheFile(recordFile);
            if (r == 426 || r == 427) {
                LogError(L"CDirectoryObject::SyncToCloud error in UploadCloudFile. Error:" + std::to_wstring(r));
                return r;
            }
            LogError(
                L"CDirectoryObject::SyncToCloud  error in uploading data to cloud... updating to error manager. "
                L"Error:" +
                std::to_wstring(r));
            return HandOffFailedUpload(r);
        }
        if (m_stats) m_stats->AddActualUploaded(size, static_cast<double>(end - start));
    }
    DiscardCacheFile(recordFile);
    return 0;
}
