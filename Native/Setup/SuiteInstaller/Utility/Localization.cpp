#include "Utility/Localization.h"

#include <mutex>

#include "Errors.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/InstallerPaths.h"
#include "Utility/ResultCodes.h"
#include "WindowsInstaller.h"

namespace Zw_Adapter_Setup_StringResource {

DWORD CLocalizationString::Load(int languageId) {
    const std::wstring path =
        CutAtLastSeparator(GetInstallerExecutablePath()) + L"\\" + std::to_wstring(languageId) + L"\\localization.xml";
    m_loader.reset();
    auto loader = std::make_unique<CXmlLoader>(path, false);
    if (!loader->IsLoaded()) return SI_E_LOCALIZATION_LOAD;
    m_loader = std::move(loader);
    return 0;
}

void CLocalizationString::Get(int id, std::wstring* out) const {
    out->clear();
    if (!m_loader || !m_loader->GetRootNode()) return;
    CXmlUtil::GetNodeText(m_loader->GetRootNode(), plat::Format(L"String[attribute::ID = \"%d\"]", id), out);
}

}  // namespace Zw_Adapter_Setup_StringResource

namespace {
using Zw_Adapter_Setup_StringResource::CLocalizationString;
std::mutex g_lock;
std::unique_ptr<CLocalizationString> g_texts;
}  // namespace

DWORD LoadLocalization(int languageId) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_texts) g_texts = std::make_unique<CLocalizationString>();
    const DWORD rc = g_texts->Load(languageId);
    if (rc) g_texts.reset();
    return rc;
}

DWORD LoadLocalization(const std::wstring& languageId) {
    int id = 0;
    if (!ParseDecimal(languageId, &id)) id = 0;
    return LoadLocalization(id);
}

DWORD GetLocalizedString(int id, std::wstring* out) {
    std::lock_guard<std::mutex> g(g_lock);
    out->clear();
    if (g_texts) g_texts->Get(id, out);
    return 0;
}

void FreeLocalization() {
    std::lock_guard<std::mutex> g(g_lock);
    g_texts.reset();
}

DWORD GetMspPatchCode(const std::wstring& path, wchar_t* out, DWORD capacity) {
    if (!out || capacity == 0) return ERROR_INVALID_PARAMETER;
    out[0] = L'\0';
    if (!FileExists(path.c_str())) return ERROR_FILE_NOT_FOUND;
    MSIHANDLE db = 0;
    if (UINT rc = MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY + MSIDBOPEN_PATCHFILE, &db)) return rc;
    MSIHANDLE summary = 0;
    if (UINT rc = MsiGetSummaryInformationW(db, nullptr, 100, &summary)) {
        MsiCloseHandle(db);
        return rc;
    }
    UINT type = 0;
    INT number = 0;
    FILETIME ft{};
    DWORD cch = capacity;
    const UINT rc = MsiSummaryInfoGetPropertyW(summary, PID_REVNUMBER, &type, &number, &ft, out, &cch);
    if (rc) out[0] = L'\0';
    MsiCloseHandle(summary);
    MsiCloseHandle(db);
    return rc;
}
