// The records that the archive process hands the archive store and gets back
// from it: the write job's file description, the standard information and
// block header of an archived file (also stored byte for byte in its
// per-file metadata file), the restore and catalog records and the
// destination identity record. Texts are NUL-terminated UTF-16 in fixed
// arrays, integers little-endian, sizes asserted below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

// The file a write job archives next (CreateFileW).
struct WriteInit {
    uint32_t BackUpType;                   // 2: a master file with a damaged header starts afresh
    uint32_t BlockSize;                    // bytes of one source block; divides 65,536
    char16_t SourceFileAbsolutePath[512];  // e.g. C:\data\a.txt
    uint32_t VersionNum;                   // logged only
};
static_assert(sizeof(WriteInit) == 1036);
static_assert(offsetof(WriteInit, VersionNum) == 1032);

struct ArchiveFileTime {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

// Standard information of one archived version (64 bytes).
struct StandardInfo {
    uint32_t m_dwDataFileVersion;     // written as the master's DataFileVersion
    uint32_t m_dwIncrementalVersion;  // written as the master's IncrementalVersion
    uint32_t m_dwCallerValue1;        // the caller's values, kept unchanged
    uint32_t m_dwCallerValue2;
    uint64_t m_ullCallerValue3;
    uint64_t m_ullCallerValue4;
    ArchiveFileTime m_stModifiedDateTime;
    ArchiveFileTime m_stArchivedTime;
    uint32_t m_dwCallerValue5;
    uint16_t m_wCallerValue6;
    uint16_t m_wReserved;
    uint32_t m_FileType;
    uint32_t dwFileAttributes;
};
static_assert(sizeof(StandardInfo) == 64);
static_assert(offsetof(StandardInfo, m_ullCallerValue3) == 16);
static_assert(offsetof(StandardInfo, m_stModifiedDateTime) == 32);
static_assert(offsetof(StandardInfo, m_stArchivedTime) == 40);
static_assert(offsetof(StandardInfo, m_dwCallerValue5) == 48);
static_assert(offsetof(StandardInfo, m_wCallerValue6) == 52);
static_assert(offsetof(StandardInfo, m_FileType) == 56);
static_assert(offsetof(StandardInfo, dwFileAttributes) == 60);

// One block (data stream) of an archived file (536 bytes).
struct FMBlockHeader {
    uint64_t DataBlockSizeInBytes;
    uint8_t IsResident;  // non-zero: the block's bytes follow the header
    uint8_t BlockType;
    uint8_t Reserved[6];
    char16_t BlockName[260];
};
static_assert(sizeof(FMBlockHeader) == 536);
static_assert(offsetof(FMBlockHeader, IsResident) == 8);
static_assert(offsetof(FMBlockHeader, BlockType) == 9);
static_assert(offsetof(FMBlockHeader, BlockName) == 16);

// Not read by the write job.
struct StartBlockWrite {
    uint32_t Reserved;
};

// Restore of one version (InitFileRestore).
struct FileRestoreInit {
    uint32_t Reserved;                     // kept, not interpreted
    char16_t SourceFileAbsolutePath[512];  // the source path as archived
    uint32_t Version;                      // 1 = the oldest kept version
};
static_assert(sizeof(FileRestoreInit) == 1032);

// Catalog browse of one file (InitFileCatalog).
struct FileCatalogInit {
    char16_t m_szSourceFileAbsolutePath[1024];  // <local catalog folder>\<source file name>
    uint32_t Version;                           // logged only
};
static_assert(sizeof(FileCatalogInit) == 2052);

// The destination identity record (GUIDFILE.txt).
constexpr uint32_t kDestinationGuidMagic = 93456;
struct DestinationGuidRecord {
    uint32_t Magic;
    char16_t GuidText[40];
};
static_assert(sizeof(DestinationGuidRecord) == 84);

// One block of a version being restored: the position after its record and
// its header.
struct RestoreBlockEntry {
    uint64_t EndPosition;
    FMBlockHeader* Header;
};
