// RecoveryCore's configuration reader: the system and disk layout facts of a
// session's "AdrConfigure.xml", the description of the backed-up machine that
// the job process writes beside "BackupInfo.XML".
//
// File form (UTF-8; every number decimal, GUIDs braced):
//   <Adr BackupType="..">
//     <SystemInfo ProcessorArchitecture=".." MajorVersion=".." MinorVersion=".." BuildNumber=".."/>
//     <DiskLayout>
//       <Disk Number=".." Value2=".." PartitionStyle="1|2|.." Signature=".." DiskGuid="{..}">
//         <Extent VolumeGuid="{..}" StartingOffset=".." Length=".." VolumeOffset=".."/>...
//       </Disk>...
//     </DiskLayout>
//     <Volumes>
//       <Volume Guid="{..}" Value1=".." Size=".." Size2=".." TypeCode=".." FirstText=".." Name=".."
//               AltName=".." LastText=".." Value2=".." BackedUp="0|1" ClusterSize=".."/>...
//     </Volumes>
//   </Adr>
// The file is outside input: it is read through the files layer up to
// kMaxCfgFileSize, without a document type declaration (refused) and without
// expanding any entity; numbers that do not parse read as 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WinTypes.h"

class CModuleLog;

constexpr uint64_t kMaxCfgFileSize = 16ull << 20;

struct CFG_SYSTEM_INFO {
    uint32_t ProcessorArchitecture = 0;
    uint32_t MajorVersion = 0;
    uint32_t MinorVersion = 0;
    uint32_t BuildNumber = 0;  // the number that follows the minor version
};

struct CFG_DISK_EXTENT {
    GUID VolumeGuid{};
    int64_t StartingOffset = 0;
    int64_t Length = 0;
    int64_t VolumeOffset = 0;  // the extent's offset within its volume
};

struct CFG_DISK {
    uint32_t DiskNumber = 0;
    uint32_t DiskValue2 = 0;
    uint32_t PartitionStyle = 0;  // 1 MBR, 2 GPT
    uint32_t MbrSignature = 0;
    GUID GptDiskGuid{};
    std::vector<CFG_DISK_EXTENT> Extents;
};

struct CFG_VOLUME {
    GUID VolumeGuid{};
    uint32_t Value1 = 0;
    uint64_t Size = 0;
    uint64_t Size2 = 0;
    uint32_t TypeCode = 0;
    std::wstring FirstText;
    std::wstring Name;
    std::wstring AltName;
    std::wstring LastText;
    uint32_t Value2 = 0;
    uint32_t BackedUp = 0;
    uint32_t ClusterSize = 0;
};

using CfgDiskList = std::vector<std::unique_ptr<CFG_DISK>>;
using CfgVolumeList = std::vector<std::unique_ptr<CFG_VOLUME>>;  // an entry may be null

constexpr DWORD kCfgSystemInfo = 1;

// Operations in this order: initialise, system information query, disk
// layout query.
class ICfgReader {
public:
    // Opens and reads the file. 0; 87 for a null path; the files layer's
    // error (2 for a missing file); ERROR_FILE_TOO_LARGE; ERROR_INVALID_DATA
    // for a file that is not well-formed or lacks the root element "Adr".
    // log is the caller's and may be null; the reader writes nothing to it.
    virtual DWORD Init(const wchar_t* path, CModuleLog* log) = 0;
    // Selector kCfgSystemInfo fills info: TRUE; FALSE before Init or for
    // another selector.
    virtual BOOL QuerySystemInfo(DWORD selector, CFG_SYSTEM_INFO* info) = 0;
    // The disks (each with its extents, in file order) and the volumes; the
    // caller owns them. FALSE before Init.
    virtual BOOL GetDiskLayout(CfgDiskList* disks, CfgVolumeList* volumes) = 0;

protected:
    ~ICfgReader() = default;
};

extern "C" {
// Ordinal 120: non-zero and a new reader in *reader, or 0.
BOOL CreateCfgReader(ICfgReader** reader);
// Ordinal 125: releases a reader made by CreateCfgReader (null: nothing).
void ReleaseCfgReader(ICfgReader* reader);
}
