// Texts in the installer's language from <program folder>\<language id>\localization.xml,
// and the patch code of a patch package (.msp).
#pragma once

#include <memory>
#include <string>

#include "Utility/XmlLoader.h"
#include "WinTypes.h"

namespace Zw_Adapter_Setup_StringResource {

class CLocalizationString {
public:
    virtual ~CLocalizationString() = default;
    // 0, or SI_E_LOCALIZATION_LOAD when the file does not load.
    DWORD Load(int languageId);
    void Get(int id, std::wstring* out) const;

private:
    std::unique_ptr<CXmlLoader> m_loader;
};

}  // namespace Zw_Adapter_Setup_StringResource

DWORD LoadLocalization(int languageId);
DWORD LoadLocalization(const std::wstring& languageId);
DWORD GetLocalizedString(int id, std::wstring* out);
void FreeLocalization();
// 0; 2 when the file does not exist; else the Windows Installer error. The
// code must fit capacity characters with its NUL: ERROR_MORE_DATA otherwise,
// and nothing is cut.
DWORD GetMspPatchCode(const std::wstring& path, wchar_t* out, DWORD capacity = MAX_PATH);
