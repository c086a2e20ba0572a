#include "Script/JobScriptLayout.h"

#include <string>

#include "CoreApiJobScriptLayout.h"

namespace coreapi {

const wchar_t* JobScriptResource(DWORD id) {
    static const std::wstring layout = coreapi_layout::LayoutText();
    if (id == kLayoutResource) return layout.c_str();
    if (id == kRuleResource) return coreapi_layout::kRules;
    return nullptr;
}

}  // namespace coreapi
