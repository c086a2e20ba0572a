#include "CloudGlobals.h"

#include "Files.h"
#include "Helpers.h"
#include "Helpers/CloudHelpers.h"
#include "Ini.h"
#include "Text.h"

namespace {
std::mutex g_globalsLock;
CCloudGlobals* g_globals = nullptr;
std::wstring g_homeFolder;
}  // namespace

void SetHomeFolder(const std::wstring& folder) {
    std::wstring home = folder;
    if (home.empty()) {
        home = GetModuleFolder();
    } else if (home.size() > 1 && (home.back() == L'\\' || home.back() == L'/')) {
        home.pop_back();
    }
    std::lock_guard<std::mutex> hold(g_globalsLock);
    g_homeFolder = home;
}

std::wstring GetHomeFolder() {
    std::lock_guard<std::mutex> hold(g_globalsLock);
    if (g_homeFolder.empty()) return GetModuleFolder();
    return g_homeFolder;
}

std::wstring GetConfigFilePath() { return GetHomeFolder() + L"\\VTQ\\Config\\VTQConfig.ini"; }

std::wstring GetLogFolder() {
    std::wstring folder = GetHomeFolder() + L"\\VTQ";
    plat::Fs().CreateDirectory(folder, 0700);
    folder += L"\\Log";
    plat::Fs().CreateDirectory(folder, 0700);
    return folder;
}

int GetConfigInt(const std::wstring& section, const std::wstring& key, int defaultValue) {
    return static_cast<int>(plat::GetPrivateProfileInt(section, key, defaultValue, GetConfigFilePath()));
}

int GetDebugLevel() {
    int level = GetConfigInt(L"DEBUG", L"Value", 1);
    return level < 0 ? 0 : level;
}

bool CompareNoCase(const std::wstring& a, const std::wstring& b) { return plat::ToLower(a) == plat::ToLower(b); }

std::wstring TokenFileName(const std::wstring& token) {
    std::wstring name;
    name.reserve(token.size());
    for (size_t i = 0; i < token.size(); ++i) {
        wchar_t c = token[i];
        if (c == L'.' && i + 1 < token.size() && token[i + 1] == L'.') {
            name += L"__";
            ++i;
        } else if (c == L'\\' || c == L'/' || c == L':' || c == L'\0') {
            name += L'_';
        } else {
            name += c;
        }
    }
    return name;
}

CCloudGlobals* CCloudGlobals::GetInstance() {
    std::lock_guard<std::mutex> hold(g_globalsLock);
    if (!g_globals) g_globals = new CCloudGlobals();
    return g_globals;
}

void CCloudGlobals::DestroyInstance() {
    std::lock_guard<std::mutex> hold(g_globalsLock);
    delete g_globals;
    g_globals = nullptr;
}

void CCloudGlobals::CreateFolders(CGLLog* log) {
    m_log = log;
    m_vtqFolder = GetHomeFolder() + L"\\VTQ";
    plat::Fs().CreateDirectory(m_vtqFolder, 0700);
    m_configFolder = m_vtqFolder + L"\\Config";
    m_cacheFolder = m_vtqFolder + L"\\Cache";
    m_statsFolder = m_vtqFolder + L"\\Stats";
    m_errorCacheFolder = m_vtqFolder + L"\\ErrorCache";
    for (const std::wstring* folder : {&m_configFolder, &m_cacheFolder, &m_statsFolder, &m_errorCacheFolder})
        plat::Fs().CreateDirectory(*folder, 0700);
    plat::Fs().CreateDirectory(m_errorCacheFolder + L"\\SyncData", 0700);
}

std::wstring CCloudGlobals::MakeCacheFilePath(const wchar_t* extension) const {
    GUID id;
    NewGuid(id);
    std::wstring text;
    GuidToWStr(id, text);
    return InFolder(m_cacheFolder, text + extension);
}

std::wstring CCloudGlobals::MakeDirCacheFilePath() const { return MakeCacheFilePath(L".dir"); }

bool CCloudGlobals::IsCacheFile(const std::wstring& path) const {
    const size_t at = path.rfind(L'\\');
    if (m_cacheFolder.empty() || at == std::wstring::npos) return false;
    const std::wstring name = path.substr(at + 1);
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
           path == InFolder(m_cacheFolder, name);
}
std::wstring CCloudGlobals::MakeMetaCacheFilePath() const { return MakeCacheFilePath(L".meta"); }

uint32_t CCloudGlobals::AllocateHandleId() {
    std::lock_guard<std::mutex> hold(m_handleLock);
    for (;;) {
        m_handleCounter = (m_handleCounter + 1) & 0x7FFFFFFFu;
        if (m_handleCounter != 0 && m_handlesInUse.insert(m_handleCounter).second) return m_handleCounter;
    }
}

void CCloudGlobals::ReleaseHandleId(uint32_t id) {
    std::lock_guard<std::mutex> hold(m_handleLock);
    m_handlesInUse.erase(id);
}
