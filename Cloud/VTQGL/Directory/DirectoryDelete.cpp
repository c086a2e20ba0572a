// Deleting a directory: a root (no parent to update) or a lower directory,
// files deleted at once or handed to the delete manager, recursively or not.

#include "CloudObject/CloudObject.h"
#include "DeleteManager/DeleteManager.h"
#include "DeleteManager/FileDeleteData.h"
#include "Directory/DirectoryObject.h"
#include "Directory/DirectoryObjectMgr.h"
#include "Log/GLLog.h"

// The immediate form passes null for the manager and the session, as DeleteEntries uses them on
// its queued path only.
int32_t CDirectoryObject::DeleteRootDirectory(const std::wstring& path, const std::wstring* localCopy,
                                              uint8_t recursive) {
    return DeleteEntries(nullptr, nullptr, path, localCopy, recursive, true, false);
}

int32_t CDirectoryObject::DeleteRootDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                                   const std::wstring& path, const std::wstring* localCopy,
                                                   uint8_t recursive) {
    return DeleteEntries(deleteManager, session, path, localCopy, recursive, true, true);
}

int32_t CDirectoryObject::DeleteDirectory(const std::wstring& path, const std::wstring* localCopy, uint8_t recursive) {
    return DeleteEntries(nullptr, nullptr, path, localCopy, recursive, false, false);
}

int32_t CDirectoryObject::DeleteDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                               const std::wstring& path, const std::wstring* localCopy,
                                               uint8_t recursive) {
    return DeleteEntries(deleteManager, session, path, localCopy, recursive, false, true);
}

// Shared body of the four public deletes. Without recursive, a directory that has entries is
// refused with 23. With it, the children go first and the directory's own object last, so a delete
// that stops halfway leaves a directory that still lists what remains.
int32_t CDirectoryObject::DeleteEntries(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                        const std::wstring& path, const std::wstring* localCopy, uint8_t recursive,
                                        bool root, bool queued) {
    const bool lowerQueued = !root && queued;
    // A queued delete of a lower directory ignores localCopy and opens from the cloud.
    int32_t r = lowerQueued ? OpenFromCloud(path) : OpenDirectory(path, localCopy);
    if (!recursive) {
        if (r != 0) return r;
        if (!IsEmpty()) {
            if (!root) CloseDirectory();
            return 23;
        }
        {
            CScopedLock hold(m_stateLock);
            // Set before the object goes, so that a close from here on drops the local files
            // instead of uploading the directory again.
            m_dirState |= kStateDeleted;
        }
        if (root) {
            DeleteDirObject(path);
            return 0;
        }
        RemoveFromParentAndDelete(path);
        CloseDirectory();
        return 0;
    }
    // A directory that is not found (7) or has no object (416) is handled as an empty one: the
    // loop ends at once with 17, and a lower directory's entry in its parent is still removed. The
    // failed open took no reference, so the close at the end has no effect.
    if (r == 416 || r == 7) {
        LogDetail((root && !queued ? L"CDirectoryObject:DeleteRootDirectory: Failed. First Chance "
                                   : L"CDirectoryObject:DeleteRootDirectoryASync: Failed. First Chance ") +
                  path);
        r = 0;
    } else if (r != 0) {
        return r;
    }
    {
        CScopedLock hold(m_stateLock);
        m_dirState |= kStateDeleted;
    }
    // Entries that outlive their delete (a child that reports 416 while its
    // entry stays, or an entry of unknown type) are stepped over, so that the
    // loop always ends; the directory then still has entries and stays.
    uint32_t index = 0;
    for (;;) {
        CloudFindData found;
        // The index stays put after a successful delete. With entries a, b and c, removing a
        // brings b to index 0, so index 0 is read again until GetEntryAt returns 17.
        r = GetEntryAt(index, &found);
        if (r != 0) break;
        const std::wstring child = path + L"\\" + found.name;
        if (found.EntryType == kEntryTypeDirectory) {
            r = queued && root ? m_manager->DeleteDirectoryASync(deleteManager, session, child, recursive)
                               : m_manager->DeleteDirectory(child, recursive);
            // 416 means the child's object is already gone, so the loop goes on.
            if (r != 0 && r != 416) break;
        } else if (found.EntryType == kEntryTypeFile && !queued) {
            r = DeleteFileOfDirectory(m_fileManager, child, nullptr);
            if (r != 0 && r != 416) break;
        } else if (found.EntryType == kEntryTypeFile) {
            CFileDeleteData record;
            record.FileName = child;
            record.ProviderName = session ? session->providerToken : std::wstring();
            r = DeleteFileOfDirectory(m_fileManager, child, &record);
            // A file whose objects were already gone leaves nothing to queue.
            if (r == 0 && record.CacheFilePath.empty()) r = 416;
            if (r != 416) {
                // With the immediate flag set, the record goes straight to DeleteFileNow.
                // Otherwise it is queued; if that fails, DeleteFileNow takes it, but r keeps the
                // error and the loop stops. 38 stands for a null delete manager.
                if (m_immediateDelete && *m_immediateDelete) {
                    if (r == 0 && deleteManager) deleteManager->DeleteFileNow(record, m_cloudObject);
                } else if (r == 0) {
                    r = deleteManager ? deleteManager->QueueFileDelete(record) : 38;
                    if (r != 0 && deleteManager) deleteManager->DeleteFileNow(record, m_cloudObject);
                }
                if (r != 0) break;
            }
        }
        uint8_t present = 0;
        IsEntryPresent(found.name, &present);
        if (present || (found.EntryType != kEntryTypeDirectory && found.EntryType != kEntryTypeFile)) {
            LogError(L"CDirectoryObject: entry outlived its delete, skipped: " + child);
            ++index;
        }
        r = 0;
    }
    // 17 is the loop's normal end, any other code a child's failure. IsEmpty catches entries that
    // were stepped over, which turn the result into 23.
    if (r == 17 && IsEmpty()) {
        r = root ? DeleteDirObject(path) : RemoveFromParentAndDelete(path);
    } else {
        // The delete stopped (a child failed, or entries outlived their
        // delete): the directory is not deleted, and its close keeps and
        // uploads the entries that are left.
        if (r == 17) r = 23;
        CScopedLock hold(m_stateLock);
        m_dirState &= ~kStateDeleted;
    }
    // A root keeps the reference its open took; closing it is left to the caller.
    if (!root) CloseDirectory();
    return r;
}

// A root has no parent entry, so removing the object is the whole job. A failure takes the deleted
// mark back, so that a later close treats the directory as a live one.
int32_t CDirectoryObject::DeleteDirObject(const std::wstring& path) {
    m_dirObjectName = path + L".dir";
    ICloudPluginInterface* plugin = m_cloudObject ? m_cloudObject->GetPlugin() : nullptr;
    int32_t r = plugin ? CCloudObject::MapPluginError(plugin->DeleteCachedObjectByName(m_dirObjectName)) : 410;
    // An object that is not in the store (never uploaded, or deleted before)
    // is already gone: the root counts as deleted.
    if (r == 416) r = 0;
    if (r != 0) {
        CScopedLock hold(m_stateLock);
        m_dirState &= ~kStateDeleted;
        return r;
    }
    return 0;
}

// Deletes the object first and the parent's entry second: if the object's delete fails, the parent
// still lists the directory and the delete can be repeated. Each return after the parent was
// opened closes it again.
int32_t CDirectoryObject::RemoveFromParentAndDelete(const std::wstring& path) {
    auto [parent, name] = SplitParentPath(path);
    int32_t r = m_manager->OpenDirectory(parent);
    if (r != 0) return r;
    m_dirObjectName = path + L".dir";
    int exists = 0;
    r = m_cloudObject ? m_cloudObject->IsCloudObjectExist(m_dirObjectName, &exists) : 410;
    if (r != 0) {
        m_manager->CloseDirectory(parent);
        return r;
    }
    // An absent object is no error; the entry in the parent still has to go.
    if (exists) {
        ICloudPluginInterface* plugin = m_cloudObject->GetPlugin();
        r = plugin ? CCloudObject::MapPluginError(plugin->DeleteCachedObjectByName(m_dirObjectName)) : 410;
        if (r != 0) {
            {
                CScopedLock hold(m_stateLock);
                m_dirState &= ~kStateDeleted;
            }
            LogError(L"Failed to delete the meta file: " + m_dirObjectName + L" Errod: " + std::to_wstring(r));
            m_manager->CloseDirectory(parent);
            return r;
        }
    }
    r = m_manager->RemoveEntry(parent, name);
    if (r != 0) {
        m_manager->CloseDirectory(parent);
        return r;
    }
    return m_manager->CloseDirectory(parent);
}
