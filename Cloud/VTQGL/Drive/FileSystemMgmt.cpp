/*
 * Runs the file, directory and find work of one top folder for all sessions that use it, and keeps
 * the registry of such instances. The manager creates an instance for a folder's first user and
 * destroys it when the last one leaves; in between, the sessions share one file manager, one
 * directory manager and one metadata cache. Through callbacks an instance reports its handles and
 * finds to the manager, so that a later call can be routed by handle alone. AddUser has to come
 * before other work on an instance, as it links the components and gives them a context.
 * Directories opened along the way are closed again by the same call, except in a find, which
 * keeps its directory open until FindCloseFile.
 */
#include "Drive/FileSystemMgmt.h"

#include <vector>

#include "CloudFileParams.h"
#include "CloudObject/CloudObject.h"
#include "Globals/CloudGlobals.h"
#include "Helpers.h"
#include "Log/GLLog.h"
#include "NameMatch.h"

// ---- Wildcards ------------------------------------------------------------------------------

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
    // The arguments change places here: the matcher takes the name first.
    return MatchesSearchPattern(name, pattern);
}

// Builds an anchored expression: a*.txt becomes ^a.*\.txt$. The finds keep it in their context but
// match through WildcardMatch.
std::wstring CCloudFileSystemMgmt::WildcardToRegex(const std::wstring& pattern) {
    static const std::wstring special = L"!$()+-.[\\]^{|}";
    std::wstring out = L"^";
    for (wchar_t c : pattern) {
        if (c == L'*') {
            out += L".*";
        } else if (c == L'?') {
            out += L'.';
        } else if (special.find(c) != std::wstring::npos) {
            // The character is meant literally, so a(1) becomes ^a\(1\)$.
            out += L'\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + L"$";
}

// Only adds up, so the caller has to start from zeroed statistics. Entries that are neither
// directory nor file are passed over.
void CCloudFileSystemMgmt::AddToStatistics(CloudDirectoryStats* stats, const CloudFindData& found) {
    if (found.EntryType == kEntryTypeDirectory) {
        ++stats->folders;
    } else if (found.EntryType == kEntryTypeFile) {
        ++stats->files;
        stats->totalSize += found.FileSize;
        stats->totalSizeOnCloud += found.FileSizeOnCloud;
    }
}

// ---- Instance --------------------------------------------------------------------------------

CCloudFileSystemMgmt::CCloudFileSystemMgmt()
    : m_log(CGLLog::Instance()),
      m_finds(std::make_unique<std::map<GUID, std::unique_ptr<CloudFindContext>, GuidLessOrder>>()),
      m_components(std::make_unique<CFileSystemComponents>()),
      m_userLock(std::make_unique<CLockObject>()),
      m_findLock(std::make_unique<CLockObject>()) {}

CCloudFileSystemMgmt::~CCloudFileSystemMgmt() {
    m_finds.reset();
    m_components.reset();
}

void CCloudFileSystemMgmt::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}
void CCloudFileSystemMgmt::LogError(const std::wstring& text) {
    if (m_log) m_log->Log(text);
}

// Puts one session's context in force for the components that all users share. By the order kept
// in AddUser and Release it is the context of the first entry in m_users.
void CCloudFileSystemMgmt::ApplyContext(const CloudSessionContext& context) {
    m_components->fileMgr->SetContext(context);
    m_components->metadataCache->SetContext(context);
}

int CCloudFileSystemMgmt::AddUser(const std::wstring&, const CloudSessionContext& context, const uint8_t* asyncSwitch) {
    CScopedLock hold(*m_userLock);
    // Only the first user sets the instance up. The managers are linked to each other before Init
    // and before the context is applied. A later user is just recorded; its context and its switch
    // are not applied here.
    if (m_userCount == 0) {
        m_log = context.log ? context.log : CGLLog::Instance();
        m_components->fileMgr->SetDirectoryManager(m_components->dirMgr.get());
        m_components->fileMgr->SetMetadataCache(m_components->metadataCache.get());
        m_components->dirMgr->SetFileManager(m_components->fileMgr.get());
        m_components->dirMgr->Init(context);
        m_components->dirMgr->SetAsyncDirUpload(asyncSwitch);
        ApplyContext(context);
    }
    // Kept as a copy, so that Release can put this context in force once the sessions before it
    // have left.
    m_users.push_back(context);
    ++m_userCount;
    return 0;
}

// With users A, B and C the context of A is in force. If B leaves, nothing changes for the
// components; if A leaves, B's context is applied. Without a leaving context the first entry is
// dropped. A context that matches no entry still lowers the count.
int CCloudFileSystemMgmt::Release(const CloudSessionContext* leaving) {
    CScopedLock hold(*m_userLock);
    if (m_userCount <= 0) return 0;
    // Forget the leaving session's context; when it was the one in force, the
    // components go on with the context of a session still open.
    auto it = m_users.begin();
    if (leaving) {
        for (; it != m_users.end(); ++it) {
            if (it->throttle == leaving->throttle && it->providerToken == leaving->providerToken) break;
        }
    }
    // Must be worked out before the erase, which makes the iterator unusable.
    const bool wasInForce = it == m_users.begin();
    if (it != m_users.end()) m_users.erase(it);
    if (--m_userCount == 0) {
        // Files are closed first, while the metadata cache and the directory manager that the file
        // manager was linked to still have their context.
        m_components->fileMgr->CloseAllFiles();
        m_components->metadataCache->ClearContext();
        m_components->dirMgr->DeInit();
        m_users.clear();
    } else if (wasInForce && !m_users.empty()) {
        ApplyContext(m_users.front());
    }
    return 0;
}

int32_t CCloudFileSystemMgmt::GetUserCount() {
    CScopedLock hold(*m_userLock);
    return m_userCount;
}

void CCloudFileSystemMgmt::SetAsyncDirUpload(const uint8_t* asyncSwitch) {
    // The directory manager is shared, so a switch set by one session applies to every session on
    // this top folder.
    m_components->dirMgr->SetAsyncDirUpload(asyncSwitch);
}

// ---- Files ----------------------------------------------------------------------------------

int CCloudFileSystemMgmt::CreateFile(const std::wstring& path, uint32_t openFlag, uint32_t accessMode, int32_t option,
                                     uint32_t* handleId, CloudFileParams* params) {
    // Creating needs parameters with a positive chunk size. Refusing here means the file manager
    // is not touched and no handle is used up.
    if (accessMode == kAccessCreate && (!params || params->ChunkSize <= 0)) return 413;
    int r = m_components->fileMgr->CreateFile(path, openFlag, accessMode, option, handleId, params);
    // Only a successful open is registered. The callback is tested because the manager sets it
    // only after the first AddUser.
    if (r == 0 && addHandle) addHandle(*handleId, this);
    return r;
}

// Apart from code 35 the handle is finished even when the close reports an error, so the caller
// must not use it again.
int CCloudFileSystemMgmt::CloseFile(uint32_t handleId) {
    int r = m_components->fileMgr->CloseFile(handleId);
    // A handle the table still holds (no file name) keeps its id.
    if (r == 35) return r;
    // The route goes before the id is given back. In the other order a new open could receive the
    // same id and register it, and this removal would then delete the new entry.
    if (removeHandle) removeHandle(handleId);
    CCloudGlobals::GetInstance()->ReleaseHandleId(handleId);
    return r;
}

int CCloudFileSystemMgmt::ReadFile(uint32_t handleId, uint8_t* buffer, uint64_t count, uint64_t* bytesRead,
                                   uint32_t* counter) {
    int r = m_components->fileMgr->ReadFile(handleId, buffer, count, bytesRead, counter);
    // A read can fail and leave the handle open, in which case its route has to stay. Only when
    // the table no longer holds the handle is the route removed.
    if (r != 0 && !m_components->fileMgr->IsHandleOpen(handleId) && removeHandle) removeHandle(handleId);
    return r;
}

int CCloudFileSystemMgmt::WriteFile(uint32_t handleId, const uint8_t* buffer, uint64_t count, uint64_t* bytesWritten,
                                    std::list<std::wstring>* names, uint32_t* counters) {
    int r = m_components->fileMgr->WriteFile(handleId, buffer, count, bytesWritten, names, counters);
    // The table has ended the open; the registry forgets the handle too.
    if (r != 0 && !m_components->fileMgr->IsHandleOpen(handleId) && removeHandle) removeHandle(handleId);
    return r;
}

int CCloudFileSystemMgmt::FlushFile(uint32_t handleId) {
    int r = m_components->fileMgr->FlushFile(handleId);
    // A failed flush of the file itself ends the open in the table (its id is
    // given back): the registry must not route the id here any more.
    if (r != 0 && !m_components->fileMgr->IsHandleOpen(handleId) && removeHandle) removeHandle(handleId);
    return r;
}

int CCloudFileSystemMgmt::SetFilePointer(uint32_t handleId, int64_t distance, uint32_t moveMethod) {
    return m_components->fileMgr->SetFilePointer(handleId, distance, moveMethod);
}

int CCloudFileSystemMgmt::DeleteFile(const std::wstring& path) { return m_components->fileMgr->DeleteFile(path); }

int CCloudFileSystemMgmt::DeleteFileEx(const std::wstring& path, CFileDeleteData* record) {
    return m_components->fileMgr->DeleteFile(path, record);
}

// ---- Directories -----------------------------------------------------------------------------

int CCloudFileSystemMgmt::CreateRootDirectory(const std::wstring& path) {
    // The root form goes through the open call alone. Both 0 and 100 leave the directory open, so
    // both need the close; the caller gets the code unchanged.
    int r = m_components->dirMgr->OpenRootDirectory(path);
    if (r == 0 || r == 100) {
        LogDetail(L"Closing directory:" + path);
        m_components->dirMgr->CloseDirectory(path);
    }
    return r;
}

int CCloudFileSystemMgmt::CreateDirectory(const std::wstring& path) {
    LogDetail(L"Creating directory:" + path);
    int r = m_components->dirMgr->CreateDirectory(path);
    // As in CreateRootDirectory, 0 and 100 each come with an open that has to be balanced.
    if (r == 0 || r == 100) {
        LogDetail(L"Closing directory:" + path);
        m_components->dirMgr->CloseDirectory(path);
    }
    return r;
}

int CCloudFileSystemMgmt::DeleteRootDirectory(const std::wstring& path, uint8_t recursive) {
    return m_components->dirMgr->DeleteRootDirectory(path, recursive);
}

int CCloudFileSystemMgmt::DeleteDirectory(const std::wstring& path, uint8_t recursive) {
    return m_components->dirMgr->DeleteDirectory(path, recursive);
}

int CCloudFileSystemMgmt::RemoveRootDirectoryAsync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                                   const std::wstring& path, uint8_t recursive) {
    return m_components->dirMgr->DeleteRootDirectoryASync(deleteManager, session, path, recursive);
}

int CCloudFileSystemMgmt::RemoveDirectoryAsync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                               const std::wstring& path, uint8_t recursive) {
    return m_components->dirMgr->DeleteDirectoryASync(deleteManager, session, path, recursive);
}

// Walks down from the top folder and looks up each piece in its already corrected parent. If the
// store has Docs and x.txt, ZQ_ROOT_A\docs\X.TXT first becomes ZQ_ROOT_A\Docs and then
// ZQ_ROOT_A\Docs\x.txt. The first piece is kept as given, so a path of one piece returns at once.
// Every level costs one open and one close of the parent.
std::wstring CCloudFileSystemMgmt::ResolveStoredSpelling(const std::wstring& fixedPath) {
    std::vector<std::wstring> pieces;
    SplitString(fixedPath, L'\\', pieces);
    if (pieces.size() < 2) return fixedPath;
    CDirectoryObjectMgr& dirs = *m_components->dirMgr;
    std::wstring resolved = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::wstring piece = pieces[i];
        // Piece 1 lies directly in the top folder, whose directory has its own open call; deeper
        // parents use the ordinary one.
        const bool root = i == 1;
        int r = root ? dirs.OpenRootDirectory(resolved) : dirs.OpenDirectory(resolved);
        if (r == 0 || r == 100) {
            piece = dirs.GetStoredName(resolved, piece);
            dirs.CloseDirectory(resolved);
        } else {
            // The rest cannot be looked up: keep it as given.
            for (size_t k = i; k < pieces.size(); ++k) resolved += L"\\" + pieces[k];
            return resolved;
        }
        resolved += L"\\" + piece;
    }
    return resolved;
}

// ---- Finds ------------------------------------------------------------------------------------

int CCloudFileSystemMgmt::FindFirstFile(const std::wstring& folder, const std::wstring& pattern, GUID* handle,
                                        CloudFindData* found) {
    // A successful find leaves the directory open for as long as its handle lives. On every
    // failure after the open, the directory is closed here and no handle is given out.
    CDirectoryObjectMgr& dirs = *m_components->dirMgr;
    LogDetail(L"FindFirstFile: Opening directory " + folder);
    int r = dirs.OpenDirectory(folder);
    if (r != 0) {
        LogDetail(L"FindFirstFile: directory doesnt exist: " + folder);
        return r;
    }
    uint32_t index = 0;
    for (;;) {
        // Entries are read by position until one fits the pattern. Running out of entries shows up
        // as a non-zero code, which goes to the caller as it is.
        r = dirs.GetEntryAt(folder, index, found);
        if (r != 0) {
            dirs.CloseDirectory(folder);
            return r;
        }
        // Counted before the match test, so after the break index already points behind the match:
        // a match at 2 stores 3 as the next position.
        ++index;
        if (WildcardMatch(pattern, found->name)) break;
    }
    GUID id;
    NewGuid(id);
    auto context = std::make_unique<CloudFindContext>();
    context->regularExpression = WildcardToRegex(pattern);
    context->nextIndex = index;
    context->directory = folder;
    context->pattern = pattern;
    {
        // The context goes in before the manager learns of the find, so a routed handle already
        // has its context. The manager's find lock is taken inside this one, and that order has to
        // be kept.
        CScopedLock hold(*m_findLock);
        (*m_finds)[id] = std::move(context);
        if (addFind) addFind(id, this);
    }
    *handle = id;
    return 0;
}

int CCloudFileSystemMgmt::FindNextFile(const GUID& handle, CloudFindData* found) {
    CloudFindContext* context = nullptr;
    {
        CScopedLock hold(*m_findLock);
        auto it = m_finds->find(handle);
        if (it == m_finds->end()) return 3;
        context = it->second.get();
    }
    for (;;) {
        int r = m_components->dirMgr->GetEntryAt(context->directory, context->nextIndex, found);
        // The position does not move on a failure, so another call asks for the same entry again.
        // The handle stays open and still needs FindCloseFile.
        if (r != 0) return r;
        // Moves on before the match test, so that a rejected entry is not read again.
        ++context->nextIndex;
        if (WildcardMatch(context->pattern, found->name)) return 0;
    }
}

int CCloudFileSystemMgmt::FindCloseFile(const GUID& handle) {
    CScopedLock hold(*m_findLock);
    auto it = m_finds->find(handle);
    if (it == m_finds->end()) return 3;
    LogDetail(L"FindCloseFile: Closing directory " + it->second->directory);
    // Balances the open made by FindFirstFile, and needs the path from the context, so it comes
    // before the erase. The handle is gone afterwards even if the close returns an error.
    int r = m_components->dirMgr->CloseDirectory(it->second->directory);
    m_finds->erase(it);
    if (removeFind) removeFind(handle);
    return r;
}

// Adds to whatever the statistics already hold, which lets the recursion share one record. A
// folder with files of 10 and 20 and a subfolder holding a file of 5 gives, when recursive, 1
// folder, 3 files and a total size of 35. Each level keeps its find and its directory open while
// the levels below are counted.
int CCloudFileSystemMgmt::GetDirectoryStatistics(const std::wstring& folder, uint8_t recursive,
                                                 CloudDirectoryStats* stats) {
    GUID handle;
    CloudFindData found;
    int r = FindFirstFile(folder, L"*", &handle, &found);
    // An empty folder counts as success. FindFirstFile has already closed the directory and given
    // out no handle, so there is nothing to close.
    if (r == 17) return 0;
    if (r != 0) return r;
    do {
        AddToStatistics(stats, found);
        if (recursive && found.EntryType == kEntryTypeDirectory)
            GetDirectoryStatistics(folder + L"\\" + found.name, recursive, stats);
    } while (FindNextFile(handle, &found) == 0);
    return FindCloseFile(handle);
}

// ---- Instances manager --------------------------------------------------------------------------

CCloudFileSystemMgmtInstancesMgr::CCloudFileSystemMgmtInstancesMgr(CGLLog* log)
    : m_folders(std::make_unique<std::map<std::wstring, std::unique_ptr<CCloudFileSystemMgmt>>>()),
      m_handles(std::make_unique<std::map<uint32_t, CCloudFileSystemMgmt*>>()),
      m_finds(std::make_unique<std::map<GUID, CCloudFileSystemMgmt*, GuidLessOrder>>()),
      m_handleLock(std::make_unique<CLockObject>()),
      m_findLock(std::make_unique<CLockObject>()),
      m_mainLock(std::make_unique<CLockObject>()),
      m_log(log) {}

CCloudFileSystemMgmtInstancesMgr::~CCloudFileSystemMgmtInstancesMgr() {
    // Instances still registered are shut down with their users.
    for (auto& [name, instance] : *m_folders) {
        while (instance->GetUserCount() > 0) instance->Release();
    }
}

int CCloudFileSystemMgmtInstancesMgr::GetInstance(IProxySettingsSource* proxySource,
                                                  const CCloudProviderRecord& record) {
    CScopedLock hold(*m_mainLock);
    // The first user creates the cloud object; for later ones the proxy source and the record are
    // ignored. The object is stored only after Init succeeded, so a failure leaves the count at 0
    // and the next call starts afresh.
    if (m_userCount == 0) {
        auto object = std::make_unique<CCloudObject>(proxySource);
        int r = object->Init(record);
        if (r != 0) {
            object->ReleasePlugin();
            return r;
        }
        m_cloudObject = std::move(object);
    }
    ++m_userCount;
    return 0;
}

int CCloudFileSystemMgmtInstancesMgr::GetInstanceWithObject(std::unique_ptr<CCloudObject> cloudObject) {
    CScopedLock hold(*m_mainLock);
    // Takes the object only for the first user. With users present, the one passed in is destroyed
    // when the call ends.
    if (m_userCount == 0) m_cloudObject = std::move(cloudObject);
    ++m_userCount;
    return 0;
}

// The last release destroys the manager itself, so it must have been created with new, and nobody
// may touch it afterwards.
int CCloudFileSystemMgmtInstancesMgr::ReleaseInstance() {
    int32_t left = 0;
    {
        CScopedLock hold(*m_mainLock);
        left = --m_userCount;
        if (left == 0 && m_cloudObject) {
            m_cloudObject->ReleasePlugin();
            m_cloudObject.reset();
        }
    }
    // Done outside the block above: the lock is a member, and the scoped lock has to let go of it
    // before it is destroyed. The count was copied for the same reason.
    if (left == 0) delete this;
    return 0;
}

// ZQ_ROOT_A\B gives ZQ_ROOT_A; a path without a backslash is its own top folder.
std::wstring CCloudFileSystemMgmtInstancesMgr::GetTopFolderName(const std::wstring& path) {
    size_t at = path.find(L'\\');
    return at == std::wstring::npos ? path : path.substr(0, at);
}

int CCloudFileSystemMgmtInstancesMgr::GetFileSystemMgmt(const CloudSessionContext& context, const uint8_t* asyncSwitch,
                                                        const std::wstring& path, std::wstring* name,
                                                        CCloudFileSystemMgmt** instance) {
    // Each successful call adds one user and has to be matched by one ReleaseFileSystemMgmt with
    // the same name. The main lock spans lookup and insertion, so two sessions cannot create the
    // same folder twice. The instance stays owned by the map, and the pointer is good only until
    // its last user leaves.
    CScopedLock hold(*m_mainLock);
    *instance = nullptr;
    *name = GetTopFolderName(path);
    auto it = m_folders->find(*name);
    if (it != m_folders->end()) {
        *instance = it->second.get();
        return it->second->AddUser(*name, context, asyncSwitch);
    }
    auto created = std::make_unique<CCloudFileSystemMgmt>();
    int r = created->AddUser(*name, context, asyncSwitch);
    if (r != 0) return r;
    // The callbacks capture the manager by plain pointer, which works because the manager owns the
    // instance. They are set before the caller gets the instance, so no handle can go
    // unregistered.
    created->addHandle = [this](uint32_t id, CCloudFileSystemMgmt* i) { FileSystemMgmt_addHandleEvent(id, i); };
    created->removeHandle = [this](uint32_t id) { FileSystemMgmt_removeHandleEvent(id); };
    created->addFind = [this](const GUID& id, CCloudFileSystemMgmt* i) { FileSystemMgmt_addFindEvent(id, i); };
    created->removeFind = [this](const GUID& id) { FileSystemMgmt_removeFindEvent(id); };
    *instance = created.get();
    m_folders->emplace(*name, std::move(created));
    return 0;
}

// An unknown name is not an error. Once the last user has left, the instance is destroyed and
// pointers to it must be dropped, as the drive does by clearing its folder map.
int CCloudFileSystemMgmtInstancesMgr::ReleaseFileSystemMgmt(const std::wstring& name,
                                                            const CloudSessionContext* leaving) {
    CScopedLock hold(*m_mainLock);
    auto it = m_folders->find(name);
    if (it == m_folders->end()) return 0;
    it->second->Release(leaving);
    if (it->second->GetUserCount() == 0) m_folders->erase(it);
    return 0;
}

size_t CCloudFileSystemMgmtInstancesMgr::InstanceCount() {
    CScopedLock hold(*m_mainLock);
    return m_folders->size();
}

int CCloudFileSystemMgmtInstancesMgr::GetInstanceByHandle(uint32_t handleId, CCloudFileSystemMgmt** instance) {
    // The handle map has a lock of its own, so a lookup does not wait while the main lock is held
    // to set up or shut down an instance. On 3 the output is left untouched.
    CScopedLock hold(*m_handleLock);
    auto it = m_handles->find(handleId);
    if (it == m_handles->end()) return 3;
    *instance = it->second;
    return 0;
}

int CCloudFileSystemMgmtInstancesMgr::GetInstanceByFindHandle(const GUID& handle, CCloudFileSystemMgmt** instance) {
    // Finds are guarded separately from file handles. Instances call in here while holding their
    // own find lock, so nothing under this lock may call back into an instance.
    CScopedLock hold(*m_findLock);
    auto it = m_finds->find(handle);
    if (it == m_finds->end()) return 3;
    *instance = it->second;
    return 0;
}

void CCloudFileSystemMgmtInstancesMgr::FileSystemMgmt_addHandleEvent(uint32_t handleId,
                                                                     CCloudFileSystemMgmt* instance) {
    CScopedLock hold(*m_handleLock);
    // emplace does not overwrite: if the id is already there, the first instance keeps it and the
    // clash is only logged.
    if (!m_handles->emplace(handleId, instance).second && m_log)
        m_log->Log(L"CCloudFileSystemMgmtInstancesMgr::FileSystemMgmt_addHandleEvent. Serious Error. DuplicateHandle");
}

void CCloudFileSystemMgmtInstancesMgr::FileSystemMgmt_removeHandleEvent(uint32_t handleId) {
    CScopedLock hold(*m_handleLock);
    // Erasing an id that is not in the map does nothing, so a repeated removal does no harm.
    m_handles->erase(handleId);
}

void CCloudFileSystemMgmtInstancesMgr::FileSystemMgmt_addFindEvent(const GUID& handle, CCloudFileSystemMgmt* instance) {
    CScopedLock hold(*m_findLock);
    (*m_finds)[handle] = instance;
}

void CCloudFileSystemMgmtInstancesMgr::FileSystemMgmt_removeFindEvent(const GUID& handle) {
    CScopedLock hold(*m_findLock);
    m_finds->erase(handle);
}
