#include "Image/ScanProgress.h"

#include <memory>

#include "Coding.h"
#include "Errors.h"

DWORD ReadScanProgress(plat::IFile& file, ULONGLONG* value) {
    *value = SCAN_PROGRESS_NONE;
    // One byte more than the value: a longer file is no progress file.
    BYTE bytes[sizeof(ULONGLONG) + 1];
    size_t got = 0;
    const DWORD rc = file.ReadAt(0, bytes, sizeof(bytes), &got);
    if (rc != ERROR_SUCCESS) return rc;
    if (got == sizeof(ULONGLONG)) *value = plat::LoadLe<ULONGLONG>(bytes);
    return ERROR_SUCCESS;
}

DWORD ReadScanProgressFile(const std::wstring& path, ULONGLONG* value) {
    *value = SCAN_PROGRESS_NONE;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ;
    std::unique_ptr<plat::IFile> file;
    const DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    return ReadScanProgress(*file, value);
}

ULONGLONG ScanProgressWithin(ULONGLONG value, ULONGLONG dataEndSectors) {
    return value < dataEndSectors ? value : SCAN_PROGRESS_NONE;
}
