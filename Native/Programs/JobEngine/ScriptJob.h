// The job program as the engine's job interface starts it: "JobEngine
// <script path>", the path of an encrypted job script. The program decrypts
// and reads the script, holds the job-process mutex for its whole run,
// reports progress, phase and status through the job's monitor, and runs the
// backup (with its session locks, the session's BackupInfo.XML, the
// destination's backup information database, the job history and retention),
// the restore or the copy the record describes.
//
// The record's fields a job reads:
//   all     ulShrMemID (the job id), usJobType, pwszDestPath (the destination
//           folder), dwThroughoutThrottling (MB a minute, 0 no limit),
//           pwszComments, the first node's pwszNodeName
//   backup  usJobMethod (0 full, else incremental), dwCompressionLevel,
//           usRestPoint (recovery points kept, 0 all), the first node's first
//           backup volume pwszVolName (the source disk: a raw image file or a
//           block device)
//   restore the first node's ulSessNum (the session) and first restore
//           volume's pDestVolumeName (the disk or file written)
//   copy    the first node's ulSessNum and pwszSessPath (the file written)
// The disk a session was taken of is the first root item of the session's
// BackupInfo.XML, which every backup of this program records.
#pragma once

#include <string>

#include "Secret.h"
#include "StoreBinding.h"
#include "WinTypes.h"

namespace jobengine {

// Runs the job of the script; the program's exit code (JobMonitorValues.h).
int RunJobScript(const std::wstring& scriptPath);

// The encryption record a read of a session needs, by its BackupInfo.XML in
// its folder: all zero for a session in clear; for an encrypted one, made from
// password, which must match the session's password hash, or, when password
// is empty, from the one the key store keeps for the session. 0, or
// ERROR_NOT_FOUND (no information file) or ERROR_INVALID_PASSWORD with
// *error saying why.
DWORD SessionReadEncryption(const std::wstring& destination, DWORD session, const plat::SecretString& password,
                            EncryptionRecord* record, std::string* error);

}  // namespace jobengine
