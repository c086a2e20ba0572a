#include "Files/MetadataCache.h"

#include "Metadata/INodeMetadata.h"

CMetadataCache::CMetadataCache() : m_lock(std::make_unique<CLockObject>()) {}

CMetadataCache::~CMetadataCache() {
    for (auto& [path, entry] : m_map) entry.object->ReleaseChild();
}

CINodeMetadata* CMetadataCache::GetMetadata(const std::wstring& path) {
    CScopedLock hold(*m_lock);
    auto it = m_map.find(path);
    if (it == m_map.end()) {
        if (!m_context) return nullptr;
        auto object = std::make_unique<CINodeMetadata>(*m_context);
        object->Init();
        it = m_map.emplace(path, Entry{std::move(object), 0}).first;
    }
    ++it->second.users;
    return it->second.object.get();
}

int CMetadataCache::ReleaseMetadata(const std::wstring& path) {
    CScopedLock hold(*m_lock);
    auto it = m_map.find(path);
    if (it == m_map.end()) return 0;
    if (it->second.users > 0) --it->second.users;
    if (it->second.users != 0 || it->second.object->GetRefCount() != 0) return 0;
    std::unique_ptr<CINodeMetadata> object = std::move(it->second.object);
    m_map.erase(it);
    object->ReleaseChild();
    return 0;
}

void CMetadataCache::SetContext(const CloudSessionContext& context) {
    CScopedLock hold(*m_lock);
    m_context = std::make_unique<CloudSessionContext>(context);
}

void CMetadataCache::ClearContext() {
    CScopedLock hold(*m_lock);
    m_context.reset();
}

size_t CMetadataCache::Count() {
    CScopedLock hold(*m_lock);
    return m_map.size();
}
