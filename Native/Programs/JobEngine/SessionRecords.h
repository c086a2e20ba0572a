// The records a backup writes beside a session's disk, so that every reader
// of the session finds the disk's volumes without reading the disk:
//   block0000000002.ctf  the volume layout of the disk, one layout stream per
//                        volume (written as the session's sub-session metadata
//                        block, through the storage library)
//   AdrConfigure.xml     the disk layout: volumes and the extents of each on
//                        the session's disk
//   BackupInfo.XML       the session information, one root item per volume
// The volumes are those of the source disk's partition table as libblkid
// reads it; a disk without a partition table is one volume. A volume is
// named by a volume GUID path that stays the same from session to session:
// a GPT partition's own GUID, else one derived from the table's identity and
// the partition's place (or, without a table, from the file system's UUID).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "DigestMap.h"
#include "WinTypes.h"

namespace jobengine {

struct SourceVolume {
    std::wstring guidPath;     // "\\?\Volume{xxxxxxxx-...}", lower case, no final backslash
    std::wstring displayName;  // the label, else "Partition N" ("Disk" without a table)
    std::wstring fileSystem;   // the Windows name ("FAT32", "ext4"); empty: none found
    std::wstring label;
    DWORD partitionNumber = 0;  // 0 without a partition table
    uint64_t offset = 0;        // byte offset on the disk
    uint64_t length = 0;        // bytes
};

// The volumes of the source disk (a host file or device; a Windows path is
// mapped). 0, or the code with *error naming the step that failed.
DWORD DescribeSourceVolumes(const std::wstring& source, uint64_t diskSize, std::vector<SourceVolume>* volumes,
                            std::string* error);

// The bytes of block0000000002.ctf: one section with a volume layout stream
// per volume (one extent each, on the disk diskNumber), its end stream, the
// padding to 512 bytes and the 512-byte block after it.
std::string VolumeLayoutBlock(const std::vector<SourceVolume>& volumes, DWORD diskNumber);

// The text of AdrConfigure.xml for the volumes on the disk diskNumber.
std::string DiskLayoutXml(const std::vector<SourceVolume>& volumes, DWORD diskNumber);

// Bytes of the volume that hold data in the session map describes: its chunks
// that are not all zero.
uint64_t VolumeDataBytes(const DigestMap& map, const SourceVolume& volume);

// The session's own facts in its information file.
struct SessionInfoFields {
    std::wstring backupName;
    std::wstring hostName;
    std::wstring jobId;
    std::wstring sessionGuid;   // braced, upper case
    std::wstring encryptType;   // decimal text; "0" not encrypted
    std::wstring passwordHash;  // empty when not encrypted
};

// The root items (one per volume, in table order) and partition items of the
// volumes; each partition item names the source disk as its device.
void AddVolumeItems(const std::vector<SourceVolume>& volumes, const std::wstring& source, const DigestMap* map,
                    DWORD diskNumber, BackupInfoItem* detail);

// What the job knows of the session when it describes it.
struct SessionFacts {
    DWORD session = 0;
    bool incremental = false;
    DWORD compressionLevel = 0;
    uint64_t storedBytes = 0;  // the session folder's files
    uint64_t dataBytes = 0;    // disk data written
    std::wstring destination;
    std::wstring source;
};

// The session's information record with the status text ("Finished",
// "Failed", "Canceled"); map: the session's digests (null when unknown).
BackupInfoRecord MakeSessionInfo(const SessionInfoFields& fields, const SessionFacts& facts,
                                 const std::vector<SourceVolume>& volumes, const DigestMap* map, DWORD diskNumber,
                                 const wchar_t* status);

// The source disk a session was taken of, from its information file: the
// device of its first partition item (the display name of its first root item
// in sessions written before the volumes were recorded).
std::wstring SourceOfSession(const BackupInfoRecord& info);

}  // namespace jobengine
