// CMetadataCache: one shared metadata object per open path of a file-system
// instance, built from the context of the instance's first user and deleted
// when no open of the path is left.
//
// Every GetMetadata that returns an object counts a user of it until its
// ReleaseMetadata: an object a file object has taken (and not yet opened)
// is never deleted under it by another file object's close.
//
// THREAD SAFETY: one lock guards the map.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Helpers/CloudHelpers.h"
#include "Session/CloudSessionContext.h"

class CINodeMetadata;

class CMetadataCache {
public:
    CMetadataCache();
    ~CMetadataCache();
    CMetadataCache(const CMetadataCache&) = delete;
    CMetadataCache& operator=(const CMetadataCache&) = delete;

    // The path's object (a new one when absent), with one user more; null
    // only without a context.
    CINodeMetadata* GetMetadata(const std::wstring& path);
    // One user fewer; deletes the path's object once it has no users and no
    // open is left. 0.
    int ReleaseMetadata(const std::wstring& path);
    void SetContext(const CloudSessionContext& context);
    void ClearContext();
    size_t Count();

private:
    struct Entry {
        std::unique_ptr<CINodeMetadata> object;
        size_t users = 0;
    };
    std::map<std::wstring, Entry> m_map;
    std::unique_ptr<CLockObject> m_lock;
    std::unique_ptr<CloudSessionContext> m_context;
};
