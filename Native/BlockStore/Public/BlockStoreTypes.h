// Small records and values that cross the storage library's boundary.
#pragma once

#include <cstdint>

#include "WinTypes.h"

// The library's own result codes (beside 0 and the Win32 codes it passes on).
constexpr DWORD BS_ERR_BAD_DISK_OR_RECORD = 0xF0000002;  // a disk, link file name or record that cannot be used
constexpr DWORD BS_ERR_FOLDER_NOT_FOUND = 0xF0000006;    // a session or chain folder not found
constexpr DWORD BS_ERR_COMMAND_FAILED = 0xF0000007;      // a command record failed without a code
constexpr DWORD BS_ERR_GENERAL = 0xFFFFFFFF;

// The disk format of a session, chosen by its creator.
constexpr DWORD kDiskFormatNative = 0;  // disk%010u.Nox
constexpr DWORD kDiskFormatVhd = 1;     // disk%010u.VHD

// The encryption parameter record that a session's creator hands through to
// the disk images unchanged: 64 bytes, its u16 encryption type (0: none) at
// byte 48 and its u8 algorithm at byte 50.
constexpr size_t kEncryptionRecordSize = 64;
constexpr size_t kEncryptionTypeOffset = 48;
constexpr size_t kEncryptionAlgorithmOffset = 50;

// The Windows DISK_GEOMETRY record (24 bytes).
struct DISK_GEOMETRY {
    int64_t Cylinders;
    DWORD MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);
