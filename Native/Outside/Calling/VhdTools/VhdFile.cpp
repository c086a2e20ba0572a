/*
 * Opens a disk file with the engine's CreateVHDDiskEx and turns to OpenFixedVhdFile when that
 * fails for a reason other than sharing or a bad argument. CreateVHDFile is the same path with
 * fixed access and sharing.
 */
#include "VhdFile.h"

#include "BlockStoreExports.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "FixedVhdFile.h"

extern "C" DWORD CreateVHDFileEx(const wchar_t* path, DWORD access, DWORD share, const BYTE* encryption,
                                 IVHDFile** reader) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!path || !reader) return 0x80070057u;
        *reader = nullptr;
        const DWORD rc = CreateVHDDiskEx(path, access, share, encryption, reader);
        // The engine's readers take native images and dynamic or differencing
        // VHDs; a fixed VHD is read here.
        if (rc != ERROR_SUCCESS && rc != ERROR_SHARING_VIOLATION && rc != 0x80070057u) {
            IVHDFile* fixed = nullptr;
            if (OpenFixedVhdFile(path, access, share, &fixed) == ERROR_SUCCESS) {
                *reader = fixed;
                return ERROR_SUCCESS;
            }
        }
        // When the fixed reader declines as well, the caller gets the engine's code and not the
        // second one, so the first reason for the failure is kept.
        return rc;
    });
}

extern "C" DWORD CreateVHDFile(const wchar_t* path, const BYTE* encryption, IVHDFile** reader) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return CreateVHDFileEx(path, 0x80000000u, FILE_SHARE_READ | FILE_SHARE_WRITE, encryption, reader);
    });
}
