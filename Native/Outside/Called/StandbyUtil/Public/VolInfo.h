// Where a backed-up volume of a converted machine lies: GetVolInfo reads the
// volume and its extents from the session's "AdrConfigure.xml" and asks the
// caller's volume callback which converted disk file holds each extent's disk
// (by the disk's MBR signature).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace StandbyUtil {

#pragma pack(push, 4)
// One extent of a volume (560 bytes).
struct VolExtentRecord {
    char16_t DiskPath[262];  // the converted disk file, zero-terminated (may be empty)
    uint32_t DiskSignature;  // the disk's MBR signature
    uint64_t VolumeStart;    // the extent's start on the disk, bytes
    uint64_t Length;         // bytes
    uint64_t OrderKey;       // the extent's offset inside the volume
    uint8_t Reserved[8];
};
static_assert(sizeof(VolExtentRecord) == 560);
static_assert(offsetof(VolExtentRecord, DiskSignature) == 524);
static_assert(offsetof(VolExtentRecord, VolumeStart) == 528);
static_assert(offsetof(VolExtentRecord, OrderKey) == 544);

// The head of a volume record; ExtentCount extents follow it directly.
struct VolInfoRecord {
    char16_t VolumeGuid[40];  // "{...}", zero-terminated
    char16_t Name[262];       // the volume's name in the configuration
    uint8_t Reserved[48];
    uint32_t Flags;  // kVolNotBackedUp
    uint32_t ExtentCount;
};
static_assert(sizeof(VolInfoRecord) == 660);
static_assert(offsetof(VolInfoRecord, Flags) == 652);
static_assert(offsetof(VolInfoRecord, ExtentCount) == 656);
#pragma pack(pop)

constexpr uint32_t kVolNotBackedUp = 0x1;

// The extents that follow a record.
inline const VolExtentRecord* ExtentsOf(const VolInfoRecord* r) {
    return reinterpret_cast<const VolExtentRecord*>(reinterpret_cast<const uint8_t*>(r) + sizeof(VolInfoRecord));
}

// The caller's volume callback.
class IDrVolCallback {
public:
    virtual ~IDrVolCallback() = default;
    // Destroys the object.
    virtual void Release() = 0;
    // The disk file whose disk carries signature; 0, or 2 when none does.
    virtual DWORD GetDiskPathBySig(uint32_t signature, std::wstring* path) = 0;
    // Further disk facts; callers may answer 0x80004001 (not implemented).
    virtual DWORD GetDiskFact(uint32_t what, uint32_t* out) = 0;
};

class IVolInfo {
public:
    // Destroys the object and its record.
    virtual void Release() = 0;
    // The record (valid until Release).
    virtual const VolInfoRecord* GetVolume() = 0;

protected:
    virtual ~IVolInfo() = default;
};

}  // namespace StandbyUtil

extern "C" {

// The volume volumeGuid ("{...}", without case) of the configuration file
// adrConfigure. 0 and *info; 2 when the file has no such volume; 87 for a null
// argument; the configuration reader's code (2 for a missing file). Extents
// lie in the order of the file; an extent whose disk the callback cannot name
// keeps an empty path. A volume the file marks as not backed up gets
// kVolNotBackedUp.
DWORD GetVolInfo(const wchar_t* volumeGuid, const wchar_t* adrConfigure, StandbyUtil::IDrVolCallback* callback,
                 StandbyUtil::IVolInfo** info);

}  // extern "C"

#pragma GCC visibility pop
