// A session's disk and volume layout as flat records, read from its
// "AdrConfigure.xml" through RecoveryCore's configuration reader, and the
// disk layout file of a virtual standby machine, written through XmlParseLib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

constexpr size_t kVolNameChars = 260;

struct VOL_DISK_EXTENT {
    uint32_t dwDiskSignature;  // MBR signature, or DiskIdFromGuid of the GPT disk's GUID
    uint32_t dwDiskNumber;
    int64_t llStartingOffset;
    int64_t llExtentLength;
    int64_t llVolumeOffset;  // the extent's offset within its volume
    uint32_t dwDiskValue2;
};
static_assert(sizeof(VOL_DISK_EXTENT) == 40);

// One heap block per volume, sized for max(1, dwExtentCount) extents.
struct VOL_DISK_INFO {
    char16_t szName[kVolNameChars];
    char16_t szAltName[kVolNameChars];
    uint32_t dwClusterSize;
    uint32_t dwTypeCode;
    uint32_t dwBackedUp;
    uint32_t dwExtentCount;
    VOL_DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOL_DISK_INFO) == 1096);

// One heap block: the count and count pointers (room for one more, null).
struct VOL_DISK_LIST {
    uint32_t dwVolumeCount;
    VOL_DISK_INFO* Volumes[1];
};
static_assert(sizeof(VOL_DISK_LIST) == 16);

struct DR_VOLUME_INFO {
    uint64_t ullClusterCount;
    uint32_t dwSizeFlag;  // 1 when the size is greater than the second size
    uint8_t reserved1[20];
    uint64_t ullSize;
    uint32_t reserved2;
    uint32_t dwValue2;
    uint32_t dwBackedUp;
    uint32_t dwValue1;
    uint32_t dwClusterSize;
    uint32_t dwTypeCode;
    uint8_t reserved3[536];
    char16_t szName[kVolNameChars];
    char16_t szAltName[kVolNameChars];
    char16_t szLastText[kVolNameChars];
    char16_t szFirstText[kVolNameChars];
};
static_assert(sizeof(DR_VOLUME_INFO) == 2680);

// One disk of a virtual machine, as the virtual standby feature describes it.
struct PYX_VM_DISK_ENTRY {
    std::wstring Size;
    std::wstring BusType;
    std::wstring PartitionStyle;
    std::wstring DiskSignature;
    std::wstring DiskUrl;
    std::wstring UnitNumber;
    std::wstring DiskGuid;
};
struct PYX_VM_DISK_INFO {
    std::vector<PYX_VM_DISK_ENTRY> Disks;
};

extern "C" {

// The disk extents of every volume of session number on dest's chain, each
// volume's extents sorted by their offset within the volume. 0 and a new list
// in *out (free it with QxFreeVolDiskInfo); 87; the lookup's code; 10 (no
// reader or no layout); the reader's code; 1359 (no volumes); 8. *out is
// unchanged on failure.
DWORD QxGetVolumeDiskExtendFromAdfCfg(const wchar_t* dest, DWORD number, VOL_DISK_LIST** out);
void QxFreeVolDiskInfo(VOL_DISK_LIST* list);
// The volume facts of a session (number 0: dest is the session folder).
// 0; 0x80070057 (no destination, no reader, no layout); the lookup's code;
// the reader's code. The vector is emptied first.
DWORD QxGetVolumeInfoFromVUZidi(std::vector<DR_VOLUME_INFO>& out, const wchar_t* dest, DWORD number,
                                bool backedUpOnly);
// Writes the disk layout file of a virtual machine. 0, 87, or the XML
// library's code.
DWORD QxWritePYXVMDiskXml(const PYX_VM_DISK_INFO* info, const wchar_t* file);

}  // extern "C"
