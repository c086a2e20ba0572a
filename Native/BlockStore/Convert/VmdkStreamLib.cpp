#include "Convert/VmdkStreamLib.h"

#include <type_traits>

#include "Errors.h"

std::wstring VmdkStreamFunctions::ErrorText(uint64_t result) const {
    if (!errorText) return {};
    wchar_t* text = errorText(result);
    std::wstring out = text ? text : L"";
    if (text && freeText) freeText(text);
    return out;
}

std::wstring VmdkStreamPath() {
    return plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&VmdkStreamPath)) + L"/libVmdkStream.so";
}

DWORD LoadVmdkStream(const std::wstring& path, plat::Library* lib, VmdkStreamFunctions* fns, std::string* missing) {
    *fns = VmdkStreamFunctions{};
    if (missing) missing->clear();
    if (const DWORD rc = lib->Load(path)) return rc;
    VmdkStreamFunctions f;
    bool ok = true;
    auto bind = [&](auto* fn, const char* name) {
        if (!ok) return;
        *fn = reinterpret_cast<std::remove_reference_t<decltype(*fn)>>(lib->GetProc(name));
        if (!*fn) {
            ok = false;
            if (missing) *missing = name;
        }
    };
    bind(&f.init, "RAVEVeLib_Init");
    bind(&f.exit, "RAVEVeLib_Exit");
    bind(&f.connect, "RAVEVe_Connect");
    bind(&f.disconnect, "RAVEVe_DisConnect");
    bind(&f.cleanup, "RAVEVe_Cleanup");
    bind(&f.open, "OpenVMDKFileA");
    bind(&f.transport, "RAVEVe_GetTransportUsedforDisk");
    bind(&f.write, "WriteVMDKSectors");
    bind(&f.close, "CloseVMDKFile");
    bind(&f.errorText, "RAVEVe_GetErrorStringW");
    bind(&f.freeText, "RAVEVe_FreeErrorStringW");
    if (!ok) {
        lib->Unload();
        return ERROR_PROC_NOT_FOUND;
    }
    *fns = f;
    return ERROR_SUCCESS;
}
