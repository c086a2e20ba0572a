#include "Files/MetadataCache.h"

#include "Metadata/INodeMetadata.h"

CMetadataCache::CMetadataCache() : m_lock(std::make_unique<CLockObject>()) {}

CMetadataCache::~CMetadataCache() {
    for (auto& [path, object] : m_map) object->ReleaseChild();
}

CINodeMetadata* CMetadataCache::GetMetadata(const std::wstring& path) {
    CScopedLock hold(*m_lock);
    auto it = m_map.find(path);
    if (it != m_map.end()) return it->second.get();
    if (!m_context) return nullptr;
    auto object = std::make_unique<CINodeMetadata>(*m_context);
    object->Init();
    CINodeMetadata* result = object.get();
    m_map.emplace(path, std::move(object));
    return result;
}

int CMetadataCache::ReleaseMetadata(const std::wstring& path) {
    CScopedLock hold(*m_lock);
    auto it = m_map.find(path);
    if (it == m_map.end() || it->second->GetRefCount() != 0) return 0;
    std::unique_ptr<CINodeMetadata> object = std::move(it->second);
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
