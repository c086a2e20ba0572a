// The VMDK writer library of a conversion job: loaded by absolute path from
// the folder of this library (libVmdkStream.so beside libBlockStore.so), every
// entry point bound by name and checked before the job uses any of them.
#pragma once

#include <string>

#include "Module.h"
#include "VmdkStream.h"
#include "WinTypes.h"

struct VmdkStreamFunctions {
    PFN_RAVEVeLib_Init init = nullptr;
    PFN_RAVEVeLib_Exit exit = nullptr;
    PFN_RAVEVe_Connect connect = nullptr;
    PFN_RAVEVe_DisConnect disconnect = nullptr;
    PFN_RAVEVe_Cleanup cleanup = nullptr;
    PFN_OpenVMDKFileA open = nullptr;
    PFN_RAVEVe_GetTransportUsedforDisk transport = nullptr;
    PFN_WriteVMDKSectors write = nullptr;
    PFN_CloseVMDKFile close = nullptr;
    PFN_RAVEVe_GetErrorStringW errorText = nullptr;
    PFN_RAVEVe_FreeErrorStringW freeText = nullptr;

    // The library's text of a result (empty when it gives none); the text is given back.
    std::wstring ErrorText(uint64_t result) const;
};

// The library's absolute path: "libVmdkStream.so" in the folder of this library.
std::wstring VmdkStreamPath();
// Loads the library at path into lib and binds every entry point. 0;
// ERROR_MOD_NOT_FOUND (or the loader's code) when it cannot be loaded;
// ERROR_PROC_NOT_FOUND with *missing naming the first entry point that is not
// there (the library is unloaded again).
DWORD LoadVmdkStream(const std::wstring& path, plat::Library* lib, VmdkStreamFunctions* fns, std::string* missing);
