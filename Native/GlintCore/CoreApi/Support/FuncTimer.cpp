#include "Support/FuncTimer.h"

#include "Time.h"

namespace nsWriterMetadataManager {

CFuncTimer::CFuncTimer(bool disabledTimer) : disabled(disabledTimer) { marks.push_back(GetTickCount()); }

uint32_t CFuncTimer::Mark(uint32_t index) {
    if (disabled) return 0;
    const uint32_t now = GetTickCount();
    // An index past the marks measures from the newest mark, which is now.
    const uint32_t from = index < marks.size() ? marks[index] : now;
    marks.push_back(now);
    return now - from;
}

uint32_t CFuncTimer::Span(uint32_t later, uint32_t earlier) {
    if (disabled || later <= earlier || earlier == 0 || later > marks.size()) return 0;
    return marks[later - 1] - marks[earlier - 1];
}

ComInitHolder::ComInitHolder() {
    const HRESULT hr = CoInitialize(nullptr);
    if (hr == S_OK || hr == S_FALSE) {
        comInitialised = true;
        // Security set already (RPC_E_TOO_LATE) or refused: the manager works on.
        securityInitialised = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr) == S_OK;
    }
}

ComInitHolder::~ComInitHolder() {
    if (comInitialised) CoUninitialize();
}

}  // namespace nsWriterMetadataManager

namespace coreapi {

CComUtil::~CComUtil() {
    if (comInitialised) {
        CoUninitialize();
        comInitialised = 0;
    }
}

std::wstring BstrToWString(BSTR text) { return text ? std::wstring(text) : std::wstring(); }

}  // namespace coreapi
