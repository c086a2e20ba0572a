// RecoveryCore: the reader and writer of session information files
// ("BackupInfo.XML" and the backup history files of the same form).
//
// File form (UTF-8, written whole):
//   <BackupInfo Version="2.1">
//     <BackupName>...</BackupName>
//     <ServerInfo HostName=".." CPU=".." OS=".." BootFirmware=".."/>
//     <TimeStamp><Date/><Time/><CopyDate/><CopyTime/></TimeStamp>
//     <BackupStatus Status=".."/>
//     <BackupDetail ID=".." JobID=".." SessGuid=".." BackupType=".." IsFullMachine="TRUE|FALSE"
//                   CompressType=".." DataSizeKB=".." TransferDataSizeKB=".." CatalogSizeB=".."
//                   EncryptType=".." EncryptPasswordHash=".." TotalRawDataSizeWritten=".."
//                   BackupDest=".." BMRFlag=".." BackupSetFlag="..">
//       <RootItem Type DisplayName MountPoints GUID VolumeDataSizeB SubSessNo CatalogFile
//                 IsBootVolume IsSystemVolume/>...
//       <PartItem IsSystemVolume DosDeviceName GUID DiskNo DiskSignature Offset Size/>...
//     </BackupDetail>
//   </BackupInfo>
// Other readers of the system read the file directly by these names.
//
// The file is outside input: it is read only up to kMaxBackupInfoFileSize,
// without network access, without a document type declaration (a file that
// has one is refused) and without expanding any entity.
#pragma once

#include <cstdint>

#include "BackupInfoRecord.h"
#include "WinTypes.h"

// Larger files are refused (ERROR_FILE_TOO_LARGE); real ones hold a few KB.
constexpr uint64_t kMaxBackupInfoFileSize = 16ull << 20;

extern "C" {

// Fills a freshly constructed record from the file at path (a Windows path,
// mapped by the files layer). 0 on success; the record is changed only then.
// ERROR_INVALID_PARAMETER (87) for a null argument, ERROR_FILE_NOT_FOUND (2)
// when the file does not exist, ERROR_PATH_NOT_FOUND (3) when its folder does
// not, ERROR_FILE_TOO_LARGE (223), ERROR_INVALID_DATA (13) for a file that is
// not a well-formed information file, ERROR_NOT_ENOUGH_MEMORY (8), or the
// files layer's read error.
DWORD ReadBackupInfoXml(const wchar_t* path, BackupInfoRecord* record);

// Writes the whole record as the file at path: a temporary file beside it,
// flushed and renamed over the old one, so that readers and a crash see the
// old or the new file, never a torn one. 0, 87 for a null argument, 8, or
// the files layer's error.
DWORD WriteBackupInfoXml(const BackupInfoRecord* record, const wchar_t* path);

}  // extern "C"

// The entry points as callers bind them by name.
using PFN_ReadBackupInfoXml = decltype(&ReadBackupInfoXml);
