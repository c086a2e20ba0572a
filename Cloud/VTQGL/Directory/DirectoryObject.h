// CDirectoryObject: one directory of a cloud file system in memory. The
// directory-object manager makes at most one per path and instance, counts
// its users and caches it after the last close; the object holds the
// entries, counts its own opens (RefCount), knows whether its contents
// differ from the cloud's directory object, keeps a record file (one slot
// per entry) and a record in the manager's pending-upload file so that a
// changed directory is uploaded after a crash, uploads and downloads the
// image, and hands a failed upload to the error cache.
//
// DirState: the value 1 unchanged since construction; bit 0x2 contents not in
// the cloud yet (new, or read from a failed upload's local copy); bit 0x4 an
// entry changed; bit 0x8 deleted (the last close uploads nothing).
//
// Result codes: 0; 7 no such directory or entry; 8 parent missing (create);
// 17 past the last entry; 23 not empty; 26 a name or path too long for the
// local records; 36/37 a local record could not be written (disk full/other);
// 100 already exists; -554 local copy unreadable/unwritable; codes of the
// cloud object passed through (416 object missing; 426/427 are never filed
// in the error cache).
//
// THREAD SAFETY: two recursive locks, state lock before entries lock; entry
// operations take only the entries lock. The manager serialises opens,
// creates and deletes of one instance.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Directory/DirectoryFormat.h"
#include "ErrorCache/ErrorData.h"
#include "Helpers/CloudHelpers.h"
#include "RecordFiles/SlotRecordFiles.h"
#include "Session/CloudSessionContext.h"

class CCloudErrorManagement;
class CCloudObject;
class CCloudStats;
class CDeleteManager;
class CDirectoryObjectMgr;
class CFileDeleteData;
class CFileManager;
class CGLLog;

class IDirectoryObject {
public:
    virtual int32_t CloseDirectory() = 0;
    virtual int32_t Flush() = 0;
    virtual int32_t AddOrUpdateEntry(const std::wstring& name, const CDirectoryObjectEntry& entry) = 0;
    virtual int32_t RemoveEntry(const std::wstring& name) = 0;
    virtual int32_t IsEntryPresent(const std::wstring& name, uint8_t* present) = 0;
    virtual int32_t GetEntryAt(uint32_t index, CloudFindData* entry) = 0;
    virtual uint32_t GetRefCount() = 0;
    virtual int32_t GetErrorKey(ErrorKey* key) = 0;
    virtual int32_t OpenRootDirectory(const std::wstring& path, int alreadyExists) = 0;
    virtual int32_t DeleteRootDirectory(const std::wstring& path, const std::wstring* localCopy, uint8_t recursive) = 0;
    virtual int32_t DeleteRootDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                             const std::wstring& path, const std::wstring* localCopy,
                                             uint8_t recursive) = 0;
    virtual int32_t CreateDirectory(const std::wstring& path, const std::wstring* localCopy) = 0;
    virtual int32_t OpenDirectory(const std::wstring& path, const std::wstring* localCopy) = 0;
    virtual int32_t DeleteDirectory(const std::wstring& path, const std::wstring* localCopy, uint8_t recursive) = 0;
    virtual int32_t DeleteDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                         const std::wstring& path, const std::wstring* localCopy,
                                         uint8_t recursive) = 0;
    virtual int32_t CloseDirectory_Cache(std::wstring* localCopy) = 0;
    virtual ~IDirectoryObject() = default;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual void MarkCachedValid() = 0;
};

struct EntryWithRecordId {
    CDirectoryObjectEntry entry;
    int32_t recordId = 0;
};

class CDirectoryObject : public IDirectoryObject {
public:
    static constexpr uint32_t kStateUnchanged = 1;
    static constexpr uint32_t kStateNotInCloud = 0x2;
    static constexpr uint32_t kStateEntryChanged = 0x4;
    static constexpr uint32_t kStateDeleted = 0x8;

    // The manager's form: a new record file in the cache folder.
    CDirectoryObject(CDirectoryObjectMgr* manager, CFileManager* fileManager, CCloudObject* cloudObject,
                     CCloudErrorManagement* errorCache, CSharedRecordFile* pendingFile, CCloudStats* stats,
                     uint8_t* immediateDelete);
    // The replay form: no record file; used for one SyncToCloud.
    CDirectoryObject(CGLLog* log, CCloudObject* cloudObject, CCloudErrorManagement* errorCache,
                     CSharedRecordFile* pendingFile, CCloudStats* stats);
    ~CDirectoryObject() override;
    CDirectoryObject(const CDirectoryObject&) = delete;
    CDirectoryObject& operator=(const CDirectoryObject&) = delete;

    int32_t CloseDirectory() override;
    int32_t Flush() override;
    int32_t AddOrUpdateEntry(const std::wstring& name, const CDirectoryObjectEntry& entry) override;
    int32_t RemoveEntry(const std::wstring& name) override;
    int32_t IsEntryPresent(const std::wstring& name, uint8_t* present) override;
    int32_t GetEntryAt(uint32_t index, CloudFindData* entry) override;
    uint32_t GetRefCount() override;
    int32_t GetErrorKey(ErrorKey* key) override;
    int32_t OpenRootDirectory(const std::wstring& path, int alreadyExists) override;
    int32_t DeleteRootDirectory(const std::wstring& path, const std::wstring* localCopy, uint8_t recursive) override;
    int32_t DeleteRootDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                     const std::wstring& path, const std::wstring* localCopy,
                                     uint8_t recursive) override;
    int32_t CreateDirectory(const std::wstring& path, const std::wstring* localCopy) override;
    int32_t OpenDirectory(const std::wstring& path, const std::wstring* localCopy) override;
    int32_t DeleteDirectory(const std::wstring& path, const std::wstring* localCopy, uint8_t recursive) override;
    int32_t DeleteDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                 const std::wstring& path, const std::wstring* localCopy, uint8_t recursive) override;
    int32_t CloseDirectory_Cache(std::wstring* localCopy) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void MarkCachedValid() override { m_cachedValid = 1; }

    // Uploads a directory whose upload was pending when a process stopped.
    int32_t SyncToCloud(CDirectoryObjectMgrDiskCachedData& record);

    int32_t Upload();
    int32_t Download(uint8_t* fromLocalCopy);
    int32_t SaveLocalCopy();
    int32_t LoadLocalCopy();
    int32_t NewLocalCopyFile();
    void DiscardLocalFiles();
    // For an object whose open failed: drops its pending record and local files.
    void AbandonLocalState();
    bool IsEmpty();
    // The entry of a name: true with its stored spelling and values.
    bool FindEntry(const std::wstring& name, CloudFindData* entry);
    // The stored spelling of an entry name (the name itself when absent).
    std::wstring StoredName(const std::wstring& name);

    uint32_t GetSerializedSize();
    uint32_t SerializeToBuffer(uint8_t* buffer);
    // Bytes read, or 0 when an entry the count promises does not fit (the
    // entries before it stay).
    uint32_t DeSerializeFromBuffer(const uint8_t* buffer, size_t available);
    // True when every entry has a name a directory can hold and a known type.
    bool EntriesAreSound();
    int32_t WriteEntries(CFileStream* stream);
    int32_t ReadEntries(CFileStream* stream);

    uint32_t GetDirState() const { return m_dirState; }
    const std::wstring& GetDirPath() const { return m_dirPath; }
    const std::wstring& GetDirObjectName() const { return m_dirObjectName; }
    const std::wstring& GetRecordFilePath() const { return m_recordFilePath; }
    const std::wstring& GetLocalCopyPath() const { return m_localCopyPath; }
    bool IsChanged() const { return (m_dirState & (kStateNotInCloud | kStateEntryChanged)) != 0; }

    int32_t OpenFromCloud(const std::wstring& path);
    int32_t CreateInParent(const std::wstring& path);
    int32_t OpenOrCreateRoot(const std::wstring& path);
    int32_t OpenFromLocalCopy(const std::wstring& path, const std::wstring& localCopy, bool create);
    int32_t DeleteDirObject(const std::wstring& path);
    int32_t RemoveFromParentAndDelete(const std::wstring& path);

private:
    // Writes the pending record; 36/37 when the insert fails (0 otherwise).
    int32_t RecordPending(uint16_t unchanged);
    int32_t RecordChange();
    // Flushes the cache folder once, so the record file's name is on the disk
    // before a pending record asks a restart to upload from it.
    void MakeRecordFileNameDurable();
    int32_t DownloadAndRecord();
    int32_t HandOffFailedUpload(int32_t error);
    void DropPendingRecord();
    int32_t InsertEntryRecord(const std::wstring& name, EntryWithRecordId& value);
    int32_t DeleteEntries(CDeleteManager* deleteManager, const CloudSessionContext* session, const std::wstring& path,
                          const std::wstring* localCopy, uint8_t recursive, bool root, bool queued);
    void LogDetail(const std::wstring& text);
    void LogError(const std::wstring& text);

    std::wstring m_dirPath;
    std::wstring m_dirObjectName;
    std::wstring m_localCopyPath;
    uint32_t m_dirState = kStateUnchanged;
    uint32_t m_refCount = 0;
    std::unique_ptr<std::map<std::wstring, EntryWithRecordId, EntryNameLess>> m_entries;
    CLockObject m_entriesLock;
    CLockObject m_stateLock;
    CGLLog* m_log = nullptr;
    CDirectoryObjectMgr* m_manager = nullptr;
    CFileManager* m_fileManager = nullptr;
    CCloudErrorManagement* m_errorCache = nullptr;
    CCloudObject* m_cloudObject = nullptr;
    CCloudStats* m_stats = nullptr;
    uint8_t* m_immediateDelete = nullptr;
    int32_t m_nextRecordId = 0;
    std::unique_ptr<CFileRecordManger> m_recordFile;
    std::wstring m_recordFilePath;
    bool m_recordFileNameDurable = false;
    CDirectoryObjectMgrDiskCachedData_V2 m_pendingRecord;
    CSharedRecordFile* m_pendingFile = nullptr;
    uint32_t m_pendingRecordId = 0;
    uint8_t m_cachedValid = 0;
    uint8_t m_pendingRecordInserted = 0;
};

void ReleaseDirectoryObject(CDirectoryObject*& object);

// Deletes a file of a directory through the instance's open-file table: at
// once (record null) or in the deferred form that fills the delete record.
int32_t DeleteFileOfDirectory(CFileManager* fileManager, const std::wstring& path, CFileDeleteData* record);

// The units a name takes in the library's UTF-16 records.
size_t StoredUnits16(const std::wstring& text);
