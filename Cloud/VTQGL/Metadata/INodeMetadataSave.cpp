// Saving, flushing and deleting a cloud file's metadata: the last user
// uploads a new or changed image, a failed operation keeps the image as a
// local copy for the error cache, and a delete removes the chunk objects at
// once or lists them for the delete manager.
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "CloudFileParams.h"
#include "CloudObject/CloudObject.h"
#include "Crypto/Crypto.h"
#include "DeleteManager/FileDeleteData.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Metadata/INodeMetadata.h"
#include "RecordFiles/VariableFileDB.h"
#include "Stats/CloudStats.h"

// ---- Body ----------------------------------------------------------------------------------

int CINodeMetadataChild_V1::UpdateHeaderForSave() {
    uint64_t onCloud = 0;
    // GetEntries hands back a copy, so the size queries run on a snapshot without holding lock B.
    // An entry whose query fails adds nothing to the sum, and without a cloud object the sum stays
    // 0.
    for (const auto& [chunk, entry] : GetEntries()) {
        uint64_t actual = 0;
        if (m_context.cloudObject &&
            m_context.cloudObject->GetObjectActualSize(GetHeaderFlags(), entry.StoredSize, &actual) == 0)
            onCloud += actual;
    }
    {
        // Lock C before lock B, the order the class keeps; the reverse order here could deadlock
        // against a thread that follows it. The size on cloud is replaced by the new sum, while
        // the file size is taken as it stands.
        CScopedLock sizes(m_lockC);
        CScopedLock table(m_lockB);
        m_sizeOnCloud = onCloud;
        m_header->FileSize = m_fileSize;
        m_header->FileSizeOnCloud = m_sizeOnCloud;
        m_header->ChunkSize = m_chunkSize;
    }
    LogVerbose(L"FileSize:" + std::to_wstring(GetFileSize()) + L" FileSizeOnCloud:" + std::to_wstring(onCloud) +
               L" ChunkSize:" + std::to_wstring(m_chunkSize));
    return 0;
}

// The header is brought up to date first, then the image and the two name sets are taken under one
// hold of lock B. The upload itself runs with the lock released, so chunk work need not wait for
// the network. After a failed upload both sets stay as they are, because the image already in the
// cloud may still name the replaced objects.
int CINodeMetadataChild_V1::UploadImage() {
    int rc = UpdateHeaderForSave();
    if (rc != 0) return rc;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> image;
    // The objects this image names and replaces, taken with the image itself.
    std::set<std::wstring> fresh, replaced;
    {
        CScopedLock hold(m_lockB);
        // Size and contents must come from the same hold: an entry added between the two calls
        // would make the image longer than its buffer.
        rc = GetSerializedSize(&size);
        if (rc != 0) return rc;
        // The upload takes a 32-bit length. 0xFFFFFFFF bytes still pass; 0x100000000 would become
        // 0 in the cast below, so it is refused.
        if (size > 0xFFFFFFFFull) return kMetaInternalFailure;
        image.reset(new uint8_t[size]);
        SerializeINodeMetadata(image.get());
        fresh = m_freshObjects;
        replaced = m_replacedObjects;
    }
    LogDebug(L"Uploading INodemetadata to cloud");
    if (!m_context.cloudObject) return kMetaInternalFailure;
    const auto start = std::chrono::steady_clock::now();
    rc = m_context.cloudObject->UploadCloudFile(m_metadataObjectName, image.get(), static_cast<uint32_t>(size));
    if (m_context.stats) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        m_context.stats->AddActualUploaded(static_cast<int64_t>(size), ms);
    }
    // Works on the copies taken with the image, so an object written or replaced during the upload
    // is not mistaken for one this image accounts for.
    if (rc == 0) ReleaseReplacedObjects(fresh, replaced);
    return rc;
}

int CINodeMetadataChild_V1::SaveINodeMetadata() {
    int result = 0;
    try {
        // The two bits make the mask 6. State 5 (opened and written) gives 4 and uploads; state 1
        // gives 0, and so does state 8, so the image of a deleted file is not stored again.
        if (m_state & (kStateCreated | kStateChanged)) {
            LogDebug(L"Saving INodemetadataEntry Header");
            LogDebug(L"Serializing INodemetadata");
            result = UploadImage();
        }
        // A failed upload keeps the local copy for the error cache.
        if (result == 0 && plat::PathExists(m_localCopyPath)) plat::Fs().Delete(m_localCopyPath);
    } catch (...) {
        LogError(L"Exception caused in CINodeMetadataChild_V1::SaveINodeMetadata");
        result = kMetaInternalFailure;
    }
    // Placed after the try block so that the cipher is released when the save failed as well.
    // Nothing may count on m_crypto after this for an encrypted file.
    if ((GetHeaderFlags() & kHeaderFlagEncrypted) && m_crypto) {
        m_crypto->Release();
        m_crypto.reset();
    }
    return result;
}

// Uses the same state test as the closing save but keeps the local copy and the cipher, since
// other users may still be working with this body.
int CINodeMetadataChild_V1::FlushINodeMetadata() {
    if (!(m_state & (kStateCreated | kStateChanged))) return 0;
    LogDebug(L"Saving INodemetadataEntry Header");
    return UploadImage();
}

int CINodeMetadataChild_V1::OnINodeMetadataOperationError(std::list<std::pair<std::wstring, std::wstring>>* pairs) {
    // Added before anything can fail, so the caller has the pair even when an error is returned;
    // the file at that path is then not the current image.
    if (pairs) pairs->emplace_back(m_metadataObjectName, m_localCopyPath);
    LogDebug(L"OnINodeMetadataOperationError:Saving INodemetadataEntry Header");
    int rc = UpdateHeaderForSave();
    if (rc != 0) return rc;
    LogDebug(L"OnINodeMetadataOperationError:Serializing INodemetadata");
    size_t size = 0;
    if (GetSerializedSize(&size) != 0) return kMetaLocalCopyNotWritten;
    std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
    SerializeINodeMetadata(image.get());
    // Written beside the old copy and renamed over it: the error cache never
    // uploads a cut image later.
    if (plat::WriteFileAtomicBytes(m_localCopyPath, image.get(), size, 0600) != ERROR_SUCCESS)
        return kMetaLocalCopyNotWritten;
    return 0;
}

// Call this only once the objects are deleted or queued, because their names cannot be listed from
// this body afterwards. The sum comes in positive and is negated here: 3000 lowers the stored
// bytes by 3000.
void CINodeMetadataChild_V1::ForgetDeletedObjects(int64_t onCloud) {
    {
        CScopedLock hold(m_lockB);
        m_entries.clear();
        m_freshObjects.clear();
        m_replacedObjects.clear();
    }
    if (m_context.stats) m_context.stats->AddStoredBytes(-onCloud);
}

int CINodeMetadataChild_V1::DeleteChunkObjects() {
    // Assigned rather than added: this drops the created and changed bits, so the save that
    // follows uploads nothing. It holds even if the deletion below fails.
    m_state = kStateDeleted;
    LogVerbose(L"Deleting cloud object");
    auto entries = GetEntries();
    if (entries.empty()) return 0;
    std::vector<std::wstring> names;
    names.reserve(entries.size());
    int64_t onCloud = 0;
    {
        // Objects a stored image may still name go with the file as well.
        CScopedLock hold(m_lockB);
        names.assign(m_replacedObjects.begin(), m_replacedObjects.end());
    }
    for (const auto& [chunk, entry] : entries) {
        // The stored name goes through the virtual call because the naming of chunk objects
        // depends on the format version. An entry whose size query fails is still deleted; only
        // the byte sum misses it.
        names.push_back(GetChunkObjectName(chunk, entry.ObjectName));
        uint64_t actual = 0;
        if (m_context.cloudObject->GetObjectActualSize(GetHeaderFlags(), entry.StoredSize, &actual) == 0)
            onCloud += static_cast<int64_t>(actual);
    }
    ICloudPluginInterface* plugin = m_context.cloudObject ? m_context.cloudObject->GetPlugin() : nullptr;
    if (!plugin) return kMetaInternalFailure;
    int rc = CCloudObject::MapPluginError(plugin->DeleteObjectByHandle(names.data(), static_cast<int>(names.size())));
    if (rc != 0) return rc;
    ForgetDeletedObjects(onCloud);
    return 0;
}

// Writes the object names to a new list file, replaced objects first, then the chunks. The record
// is filled only at the end, so an error leaves it untouched and the list file is removed. On
// success the file stays, because the record points to it. An empty table also returns 0 but
// leaves the record as it came, so 0 alone does not mean that a list exists.
int CINodeMetadataChild_V1::ListChunksForDelete(const std::wstring& fileObjectName, CFileDeleteData* record) {
    LogVerbose(L"Deleting cloud object");
    m_state = kStateDeleted;
    auto entries = GetEntries();
    if (entries.empty()) {
        LogError(L"No inodemetaentries present. FilePath:" + fileObjectName);
        return 0;
    }
    const std::wstring listPath = CCloudGlobals::GetInstance()->MakeMetaCacheFilePath();
    CVariableFileDB list;
    list.Init(m_context.log, listPath, false);
    int64_t onCloud = 0;
    std::vector<std::wstring> names;
    {
        CScopedLock hold(m_lockB);
        names.assign(m_replacedObjects.begin(), m_replacedObjects.end());
    }
    // A name the list cannot take ends the list: nothing is queued.
    auto listed = [&](const std::wstring& object) {
        CDeleteFileEntry name(object);
        if (list.InsertRecord(name) == 0) return true;
        list.StopDeleteTimer();
        plat::Fs().Delete(listPath);
        return false;
    };
    for (const std::wstring& replaced : names)
        if (!listed(replaced)) return kMetaDeleteNotQueued;
    for (const auto& [chunk, entry] : entries) {
        if (!listed(GetChunkObjectName(chunk, entry.ObjectName))) return kMetaDeleteNotQueued;
        uint64_t actual = 0;
        if (m_context.cloudObject->GetObjectActualSize(GetHeaderFlags(), entry.StoredSize, &actual) == 0)
            onCloud += static_cast<int64_t>(actual);
    }
    list.StopDeleteTimer();
    std::wstring account;
    int rc = m_context.cloudObject->GetUniqueAccountName(&account);
    if (rc != 0) {
        plat::Fs().Delete(listPath);
        return rc;
    }
    record->AccountName = account;
    record->CacheFilePath = listPath;
    ForgetDeletedObjects(onCloud);
    return 0;
}

// ---- Object --------------------------------------------------------------------------------

int CINodeMetadata::SaveINodeMetadata() {
    // Both delete methods call this while they hold m_lock, so it has to be a lock that its owner
    // can take again.
    CScopedLock hold(m_lock);
    try {
        if (m_openCount <= 0 || !m_child) {
            LogError(L"SaveINodeMetadata without a user. RefCount:" + std::to_wstring(m_openCount));
            return 0;
        }
        // The old count is compared: 1 means the last user and runs the closing save, while 3
        // becomes 2 and only flushes. The count drops even when the save returns an error.
        if (m_openCount-- == 1) return m_child->SaveINodeMetadata();
        LogDebug(L"SavingINodemetadata. RefCount:" + std::to_wstring(m_openCount));
        return m_child->FlushINodeMetadata();
    } catch (...) {
        LogError(L"Exception caused in SaveINodeMetadata");
        return kMetaInternalFailure;
    }
}

int CINodeMetadata::FlushINodeMetadata() {
    CScopedLock hold(m_lock);
    try {
        if (!m_child) return 0;
        return m_child->FlushINodeMetadata();
    } catch (...) {
        LogError(L"Exception caused in SaveINodeMetadata");
        return kMetaInternalFailure;
    }
}

int CINodeMetadata::OnINodeMetadataOperationError(std::list<std::pair<std::wstring, std::wstring>>* pairs) {
    CScopedLock hold(m_lock);
    // Flushing without a body is a success with nothing to do; here it is an error, as no local
    // copy can be written.
    if (!m_child) return kMetaInternalFailure;
    return m_child->OnINodeMetadataOperationError(pairs);
}

int CINodeMetadata::DeleteMetadataObject(const std::wstring& name) {
    ICloudPluginInterface* plugin = m_context.cloudObject ? m_context.cloudObject->GetPlugin() : nullptr;
    if (!plugin) return kMetaInternalFailure;
    return CCloudObject::MapPluginError(plugin->DeleteCachedObjectByName(name + m_extension));
}

int CINodeMetadata::OpenForDelete(const std::wstring& name) {
    LogDebug(L"Deleting INodeMetadata");
    CloudFileParams params;
    // Zeroing by memset is valid only while CloudFileParams remains a plain struct; a member with
    // its own constructor would be overwritten.
    std::memset(&params, 0, sizeof params);
    return OpenINodeMetadata(name, 0, &params);
}

// The chunk objects go first and the metadata object last: if the chunks cannot be deleted, the
// image that names them is still in the cloud. The save in between takes one user off the count
// and uploads nothing, as the state is already deleted.
int CINodeMetadata::DeleteINodeMetadata(const std::wstring& name) {
    CScopedLock hold(m_lock);
    try {
        int rc = OpenForDelete(name);
        if (rc != 0) return rc;
        int deleted = m_child->DeleteChunkObjects();
        SaveINodeMetadata();
        if (deleted != 0) return deleted;
        LogDebug(L"Deleting INodeMetadata cloud object");
        return DeleteMetadataObject(name);
    } catch (...) {
        LogError(L"Exception CINodeMetadata::DeleteINodeMetadata");
        return kMetaInternalFailure;
    }
}

// Only the metadata object is deleted here; the chunk objects are left to the list that the record
// points to. If listing fails, the metadata object stays, so the chunks can still be found.
int CINodeMetadata::DeleteINodeMetadataDeferred(const std::wstring& name, CFileDeleteData* record) {
    CScopedLock hold(m_lock);
    try {
        int rc = OpenForDelete(name);
        if (rc != 0) return rc;
        rc = m_child->ListChunksForDelete(name, record);
        if (rc != 0) {
            LogError(L"Failed to read or store metadata file. File: " + name);
            SaveINodeMetadata();
            return rc;
        }
        SaveINodeMetadata();
        LogVerbose(L"Deleting INodeMetadata cloud object");
        // The record may already be filled when this returns an error, so a nonzero code does not
        // mean an empty record.
        return DeleteMetadataObject(name);
    } catch (...) {
        LogError(L"Exception. DeleteINodeMetadata");
        return kMetaInternalFailure;
    }
}
