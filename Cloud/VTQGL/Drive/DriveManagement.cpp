/*
 * Turns a session's drive paths into fixed store paths and passes each operation on to the
 * file-system instance of the path's top folder. A path runs through FixCompletePath and
 * ValidatePath, then GetFileSystemMgmtForPath picks the instance and corrects the letter case, and
 * the raw path decides between the top-level and the lower form of the call. Finds over the top
 * folders themselves are answered here from a plug-in listing, while the others go to an instance
 * and are later routed back by their handle. Open has to bind the context and the instances first,
 * since path lookups return 410 without them. Locks nest one way: the open lock before the map
 * lock, and the map lock before those of the instances.
 */
#include "Drive/DriveManagement.h"

#include <vector>

#include "CloudObject/CloudObject.h"
#include "Globals/CloudGlobals.h"
#include "Helpers.h"
#include "Log/GLLog.h"

CDriveManagement::CDriveManagement()
    : m_openLock(std::make_unique<CLockObject>()),
      m_currentDirectoryLock(std::make_unique<CLockObject>()),
      m_mapLock(std::make_unique<CLockObject>()) {}

// Root finds still open were given back by the last release, while the
// plug-in was still bound.
CDriveManagement::~CDriveManagement() = default;

// Falls back to the global log, because path helpers such as SetCurrentDirectory can run before
// Open has bound a context.
void CDriveManagement::LogDetail(const std::wstring& text) {
    CGLLog* log = m_context && m_context->log ? m_context->log : CGLLog::Instance();
    log->LogDebug(text);
}
void CDriveManagement::LogError(const std::wstring& text) {
    CGLLog* log = m_context && m_context->log ? m_context->log : CGLLog::Instance();
    log->Log(text);
}

// ---- Path helpers ----------------------------------------------------------------------------

std::wstring CDriveManagement::Trim(const std::wstring& text) {
    // Only spaces and tabs at the two ends go; inner ones stay. A text of nothing but blanks gives
    // an empty string, and needs its own return because substr would throw on npos.
    const size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return std::wstring();
    const size_t last = text.find_last_not_of(L" \t");
    return text.substr(first, last - first + 1);
}

// Expects a path already fixed, so the two leading backslashes are gone and any empty piece is an
// error: ZQ_ROOT_A\\B gives 26. Wildcards are refused too, which is why a find has to split off
// its pattern before its folder gets here.
int CDriveManagement::ValidatePath(const std::wstring& fixedPath) {
    if (fixedPath.find_first_of(L"\"><*?|:/") != std::wstring::npos) return 26;
    std::vector<std::wstring> pieces;
    SplitString(fixedPath, L'\\', pieces);
    for (const auto& piece : pieces) {
        if (piece.empty()) return 26;
    }
    // A trailing backslash is refused by its own test, however the split treats the end of the
    // text.
    if (!fixedPath.empty() && fixedPath.back() == L'\\') return 26;
    return 0;
}

// Looks at the drive path as the caller gave it: \\A is a root directory, \\A\B is not. A relative
// path never is, which fits FixCompletePath, as that puts it at least one level below the current
// directory.
bool CDriveManagement::IsRootDirectory(const std::wstring& drivePath) {
    return drivePath.compare(0, 2, kRootPrefix) == 0 && drivePath.find(L'\\', 2) == std::wstring::npos;
}

std::wstring CDriveManagement::GetTopFolderName(const std::wstring& fixedPath) {
    return CCloudFileSystemMgmtInstancesMgr::GetTopFolderName(fixedPath);
}

void CDriveManagement::SplitFindPath(const std::wstring& drivePath, std::wstring* folder, std::wstring* pattern) {
    const bool absolute = drivePath.compare(0, 2, kRootPrefix) == 0;
    size_t at = drivePath.rfind(L'\\');
    // A backslash at position 0 or 1 belongs to the absolute prefix and separates nothing, so \\A
    // has no folder part.
    if (absolute && at != std::wstring::npos && at < 2) at = std::wstring::npos;
    if (at == std::wstring::npos) {
        folder->clear();
        *pattern = drivePath;
        return;
    }
    *folder = drivePath.substr(0, at);
    *pattern = Trim(drivePath.substr(at + 1));
}

// Works on the text alone; whether the path exists is not checked. \\A\B becomes ZQ_ROOT_A\B, and
// with ZQ_ROOT_A as the current directory B becomes the same. The output is filled in before
// validation, so after a 26 it holds the rejected path and only the return code tells.
int CDriveManagement::FixCompletePath(const std::wstring& drivePath, std::wstring* fixed) {
    std::vector<std::wstring> pieces;
    SplitString(drivePath, L'\\', pieces);
    std::wstring rebuilt;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].empty()) {
            // An empty piece is put back as one backslash, so the two leading ones survive for the
            // prefix test below and doubled ones further on still reach ValidatePath.
            rebuilt += L'\\';
            continue;
        }
        rebuilt += Trim(pieces[i]);
        if (i + 1 < pieces.size()) rebuilt += L'\\';
    }
    fixed->clear();
    std::wstring result;
    if (rebuilt.compare(0, 2, kRootPrefix) == 0) {
        result = m_rootName + rebuilt.substr(2);
    } else {
        // The lock covers both the test and the use, so the directory cannot change between them.
        // It is released before validation.
        CScopedLock hold(*m_currentDirectoryLock);
        if (m_currentDirectory.empty()) return 21;
        result = m_currentDirectory + L"\\" + rebuilt;
    }
    *fixed = result;
    LogDetail(L"CDriveManagement:FixCompletePath" + result);
    return ValidatePath(result);
}

int CDriveManagement::SetCurrentDirectory(const std::wstring& drivePath) {
    std::wstring fixed;
    // The path is fixed before the lock is taken, as FixCompletePath takes the same lock for a
    // relative path. An invalid path leaves the old directory in force.
    int r = FixCompletePath(drivePath, &fixed);
    if (r != 0) return r;
    CScopedLock hold(*m_currentDirectoryLock);
    m_currentDirectory = fixed;
    LogDetail(L"CDriveManagement:SetCurrentDirectory" + m_currentDirectory);
    return 0;
}

// Reverses the prefix change: ZQ_ROOT_A\B is given back as \\A\B. The length test must come before
// substr, which would throw on a string shorter than the root name. On 21 the output is left as it
// was.
int CDriveManagement::GetCurrentDirectory(std::wstring* drivePath) {
    CScopedLock hold(*m_currentDirectoryLock);
    // No current directory set yet: "Create root directory." as for an empty one.
    if (m_currentDirectory.size() < m_rootName.size()) return 21;
    std::wstring rest = m_currentDirectory.substr(m_rootName.size());
    if (rest.empty()) return 21;
    *drivePath = m_rootPrefix + rest;
    return 0;
}

// ---- Instances --------------------------------------------------------------------------------

int CDriveManagement::GetFileSystemMgmtForPath(const std::wstring& drivePath, std::wstring* fixed,
                                               CCloudFileSystemMgmt** instance) {
    fixed->clear();
    *instance = nullptr;
    std::wstring path;
    int r = FixCompletePath(drivePath, &path);
    if (r != 0) return r;
    if (!m_instances || !m_context) return 410;
    const std::wstring name = GetTopFolderName(path);
    CScopedLock hold(*m_mapLock);
    // The map holds one entry for each top folder this session has reached, so the instance gains
    // this session as a user only once. Keys are compared by exact letter case, and the spelling
    // step below leaves the top folder name as given.
    auto it = m_folders.find(name);
    if (it != m_folders.end()) {
        *instance = it->second;
    } else {
        std::wstring top;
        // The test asks whether SetParams has been called, not whether the switch is on: the
        // optional is true as soon as it holds a value, even false. Until then the instance gets a
        // null switch.
        r = m_instances->GetFileSystemMgmt(*m_context, m_disableAsyncDirUpload ? &m_switchByte : nullptr, path, &top,
                                           instance);
        // Release walks this map to give back the session's users, so an instance left out of it
        // would keep its user for good.
        if (*instance) m_folders[name] = *instance;
        if (r != 0) return r;
    }
    // Finding the spelling opens directories level by level, and the map lock is not kept for that
    // long.
    hold.Unlock();
    // Components that match a directory entry in another letter case take
    // the entry's spelling, so that object names are those in the store.
    *fixed = (*instance)->ResolveStoredSpelling(path);
    return 0;
}

int CDriveManagement::GetFileSystemMgmtByFindHandle(const GUID& handle, CCloudFileSystemMgmt** instance) {
    return m_instances ? m_instances->GetInstanceByFindHandle(handle, instance) : 3;
}

// ---- Open and release ---------------------------------------------------------------------------

int CDriveManagement::Open(const std::wstring& token, const CCloudProviderRecord* record,
                           CCloudFileSystemMgmtInstancesMgr* instances, CloudSessionContext* context) {
    // Only the first open binds the arguments and synchronises. A nested one just raises the
    // count, and its arguments are ignored.
    CScopedLock hold(*m_openLock);
    if (m_useCount > 0) {
        ++m_useCount;
        return 0;
    }
    m_providerRecord = record;
    m_instances = instances;
    m_context = context;
    // These two take no arguments and can reach the session only through the members, so the
    // binding above has to come first. Their codes do not stop the open, unlike those of the
    // directory passes below.
    SyncToCloud();
    SyncToCloud_2();
    int r = CDirectoryObjectMgr::SyncPendingDirectoriesV1(token, context->log, context->cloudObject,
                                                          context->errorCache, context->stats);
    if (r != 0) return r;
    r = CDirectoryObjectMgr::SyncPendingDirectories(token, context->log, context->cloudObject, context->errorCache,
                                                    context->stats);
    if (r != 0) return r;
    // Counted only after both directory passes succeeded. A failed open therefore needs no
    // Release, and the next Open runs the whole sequence again.
    ++m_useCount;
    return 0;
}

int CDriveManagement::Release() {
    CScopedLock hold(*m_openLock);
    if (m_useCount <= 0) return 410;
    // Only the last release tears down. The listings go back to the plug-in first, then each
    // folder gives up this session's user. The current directory is kept.
    if (--m_useCount == 0) {
        CScopedLock maps(*m_mapLock);
        ICloudPluginInterface* plugin =
            m_context && m_context->cloudObject ? m_context->cloudObject->GetPlugin() : nullptr;
        for (auto& [handle, context] : m_rootFinds) {
            if (plugin && context->list) plugin->FreeObjectSubListMemory(context->list);
        }
        m_rootFinds.clear();
        for (auto& [name, instance] : m_folders) m_instances->ReleaseFileSystemMgmt(name, m_context);
        m_folders.clear();
        // Back to "never set", so that instances reached after a later open get a null switch
        // until SetParams is called again.
        m_disableAsyncDirUpload.reset();
    }
    return 0;
}

int32_t CDriveManagement::GetUseCount() {
    CScopedLock hold(*m_openLock);
    return m_useCount;
}

int CDriveManagement::SetParams(const CloudVTQParams* params) {
    if (!params) return 0;
    CScopedLock hold(*m_mapLock);
    // Bit 0 of the mask says whether bit 0 of the value counts. Mask 1 with value 1 disables; mask
    // 0 with value 1 counts as not disabled. A null record changes nothing.
    const bool disabled = (params->mask & 1) && (params->value & 1);
    m_disableAsyncDirUpload = disabled;
    m_switchByte = disabled ? 1 : 0;
    // Folders already reached are told now; later ones get the byte's address from
    // GetFileSystemMgmtForPath.
    for (auto& [name, instance] : m_folders) instance->SetAsyncDirUpload(&m_switchByte);
    return 0;
}

// ---- Directories -----------------------------------------------------------------------------------

int CDriveManagement::CreateDirectory(const std::wstring& drivePath) {
    std::wstring fixed;
    CCloudFileSystemMgmt* instance = nullptr;
    int r = GetFileSystemMgmtForPath(drivePath, &fixed, &instance);
    if (r != 0) return r;
    // The choice rests on the drive path, not the fixed one, which no longer has the prefix that
    // IsRootDirectory looks for.
    return IsRootDirectory(drivePath) ? instance->CreateRootDirectory(fixed) : instance->CreateDirectory(fixed);
}

int CDriveManagement::DeleteDirectory(const std::wstring& drivePath, uint8_t recursive) {
    std::wstring fixed;
    CCloudFileSystemMgmt* instance = nullptr;
    int r = GetFileSystemMgmtForPath(drivePath, &fixed, &instance);
    if (r != 0) return r;
    return IsRootDirectory(drivePath) ? instance->DeleteRootDirectory(fixed, recursive)
                                      : instance->DeleteDirectory(fixed, recursive);
}

int CDriveManagement::RemoveDirectory(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                      const std::wstring& drivePath, uint8_t recursive) {
    std::wstring fixed;
    CCloudFileSystemMgmt* instance = nullptr;
    int r = GetFileSystemMgmtForPath(drivePath, &fixed, &instance);
    if (r != 0) return r;
    return IsRootDirectory(drivePath) ? instance->RemoveRootDirectoryAsync(deleteManager, session, fixed, recursive)
                                      : instance->RemoveDirectoryAsync(deleteManager, session, fixed, recursive);
}

// ---- Finds ------------------------------------------------------------------------------------------

bool CDriveManagement::IsRootFindHandle(const GUID& handle) {
    CScopedLock hold(*m_mapLock);
    return m_rootFinds.count(handle) != 0;
}

// Takes the top folder's name out of an object name: ZQ_ROOT_A.dir gives A. The last .dir is the
// one cut, so a folder A.dir, stored as ZQ_ROOT_A.dir.dir, keeps its name. The root name is
// removed by length.
bool CDriveManagement::RootFolderOf(const std::wstring& objectName, std::wstring* name) {
    const size_t at = objectName.rfind(L".dir");
    if (at == std::wstring::npos) return false;
    std::wstring cut = objectName.substr(0, at);
    if (cut.size() < m_rootName.size()) {
        LogError(L"FindNextFile:Exception");
        return false;
    }
    *name = cut.substr(m_rootName.size());
    return true;
}

int CDriveManagement::FindFirstFile(const std::wstring& drivePath, GUID* handle, CloudFindData* found) {
    if (IsRootDirectory(drivePath)) {
        LogDetail(L"FindFirstFile: is root directory" + drivePath);
        // For \\A* the pattern is A* and the listing prefix ZQ_ROOT_A*. An object
        // ZQ_ROOT_Alpha.dir then yields Alpha and matches, while ZQ_ROOT_A\B.dir yields A\B and is
        // dropped for its backslash.
        const std::wstring pattern = Trim(drivePath.substr(2));
        // The plug-in selects by the prefix in its own way; the names are
        // matched against the pattern here as well.
        const std::wstring prefix = Trim(m_rootName + drivePath.substr(2));
        ICloudPluginInterface* plugin =
            m_context && m_context->cloudObject ? m_context->cloudObject->GetPlugin() : nullptr;
        if (!plugin) return 410;
        ObjectSubList* list = nullptr;
        int code = plugin->GetObjectSubList(prefix, &list);
        if (code != 0 || !list) {
            LogError(L"GetObjectSubList failed for  with error: " + std::to_wstring(code));
            // A list can come back along with an error code, and it still has to be freed.
            if (list) plugin->FreeObjectSubListMemory(list);
            return code != 0 ? CCloudObject::MapPluginError(code) : 17;
        }
        uint32_t index = 0;
        bool any = false;
        for (auto it = list->begin(); it != list->end(); ++it, ++index) {
            std::wstring name;
            // Only directory objects of top folders whose names fit the pattern.
            if (it->first.size() >= 4 && it->first.compare(it->first.size() - 4, 4, L".dir") == 0 &&
                RootFolderOf(it->first, &name) && name.find(L'\\') == std::wstring::npos &&
                WildcardMatch(pattern, name)) {
                *found = CloudFindData();
                // Root finds fill in the name alone; the other fields keep their defaults.
                found->name = name;
                any = true;
                break;
            }
        }
        if (!any) {
            // Without a match no handle is given out, so nobody could close this find later and
            // the list must go now.
            plugin->FreeObjectSubListMemory(list);
            return 17;
        }
        GUID id;
        NewGuid(id);
        auto context = std::make_unique<RootFindContext>();
        // The loop breaks before its own increment, so index is still the match itself. A match at
        // 4 makes the next search start at 5.
        context->nextIndex = index + 1;
        // From here the context is in charge of the list, but only as a raw pointer: FindCloseFile
        // or the last Release has to hand it back to the plug-in.
        context->list = list;
        context->pattern = pattern;
        {
            CScopedLock hold(*m_mapLock);
            m_rootFinds[id] = std::move(context);
        }
        *handle = id;
        LogDetail(L"FindFirstFile: Root: " + found->name);
        return 0;
    }
    LogDetail(L"FindFirstFile: is not root directory" + drivePath);
    std::wstring folder, pattern;
    SplitFindPath(drivePath, &folder, &pattern);
    // The code needs no check: with no current directory set the folder stays empty, and the path
    // lookup below then returns 21.
    if (folder.empty()) GetCurrentDirectory(&folder);
    std::wstring fixed;
    CCloudFileSystemMgmt* instance = nullptr;
    int r = GetFileSystemMgmtForPath(folder, &fixed, &instance);
    if (r != 0) return r;
    r = instance->FindFirstFile(fixed, pattern, handle, found);
    LogDetail(L"FindFirstFile:" + found->name);
    return r;
}

int CDriveManagement::FindNextFile(const GUID& handle, CloudFindData* found) {
    {
        // Held for the whole scan of a root find, so FindCloseFile cannot free the list in the
        // middle of it. Handles not in this map are looked up among the instances.
        CScopedLock hold(*m_mapLock);
        auto it = m_rootFinds.find(handle);
        if (it != m_rootFinds.end()) {
            RootFindContext& context = *it->second;
            // Needed before std::advance, which must not run past the end. After the 17 the handle
            // stays valid and has to be closed.
            if (context.nextIndex >= context.list->size()) return 17;
            auto element = context.list->begin();
            std::advance(element, context.nextIndex);
            for (; element != context.list->end(); ++element) {
                std::wstring name;
                // Counted before the tests, so rejected elements are not looked at again. Starting
                // at 5, with 5 rejected and 6 matching, the index ends at 7.
                ++context.nextIndex;
                if (element->first.size() >= 4 && element->first.compare(element->first.size() - 4, 4, L".dir") == 0 &&
                    RootFolderOf(element->first, &name) && name.find(L'\\') == std::wstring::npos &&
                    WildcardMatch(context.pattern, name)) {
                    *found = CloudFindData();
                    found->name = name;
                    LogDetail(L"FindNextFile: Root: " + name);
                    return 0;
                }
            }
            return 17;
        }
    }
    CCloudFileSystemMgmt* instance = nullptr;
    if (GetFileSystemMgmtByFindHandle(handle, &instance) != 0) return 3;
    int r = instance->FindNextFile(handle, found);
    LogDetail(L"FindNextFile:" + found->name);
    return r;
}

int CDriveManagement::FindCloseFile(const GUID& handle) {
    {
        CScopedLock hold(*m_mapLock);
        auto it = m_rootFinds.find(handle);
        if (it != m_rootFinds.end()) {
            ICloudPluginInterface* plugin =
                m_context && m_context->cloudObject ? m_context->cloudObject->GetPlugin() : nullptr;
            // The list has to be freed before the erase, as destroying the context does not free
            // it.
            if (plugin && it->second->list) plugin->FreeObjectSubListMemory(it->second->list);
            m_rootFinds.erase(it);
            return 0;
        }
    }
    CCloudFileSystemMgmt* instance = nullptr;
    if (GetFileSystemMgmtByFindHandle(handle, &instance) != 0) return 3;
    return instance->FindCloseFile(handle);
}
