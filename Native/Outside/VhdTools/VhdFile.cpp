#include "VhdFile.h"

#include "BlockStoreExports.h"
#include "Errors.h"
#include "Files.h"

extern "C" DWORD CreateVHDFileEx(const wchar_t* path, DWORD access, DWORD share, const BYTE* encryption,
                                 IVHDFile** reader) {
    if (!path || !reader) return 0x80070057u;
    *reader = nullptr;
    return CreateVHDDiskEx(path, access, share, encryption, reader);
}

extern "C" DWORD CreateVHDFile(const wchar_t* path, const BYTE* encryption, IVHDFile** reader) {
    return CreateVHDFileEx(path, 0x80000000u, FILE_SHARE_READ | FILE_SHARE_WRITE, encryption, reader);
}
