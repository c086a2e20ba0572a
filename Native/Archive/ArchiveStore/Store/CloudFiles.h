// The cloud operations every metadata file uses: the existence test, the
// download to a local path and the upload of a local file (18.107's
// UploadMetaDataFileToCloud). When the job encrypts, metadata files travel
// encrypted with the job's password and are opened with it; files stored
// without encryption still open.
#pragma once

#include <string>

#include "WinTypes.h"

namespace archive {

// False only when CloudGate says the file is absent (7, 8, 202); every other
// answer, failures included, counts as present.
BOOL CloudFileExists(const std::wstring& cloudPath);
// Copies the cloud file to localPath through a temporary file beside it,
// renamed over localPath only when the whole file arrived; a failed download
// leaves no file (and keeps an older one) at localPath.
// *openError (when given) receives the cloud open's code.
BOOL CloudDownload(const std::wstring& localPath, const std::wstring& cloudPath, int32_t* openError = nullptr);
// Uploads one local file to cloudDirectory + "\" + its name. 0, a Windows
// error or a CloudGate code; *localFault = 1 when the local file cannot be
// opened or read.
uint32_t UploadMetaDataFileToCloud(const std::wstring& localPath, const std::wstring& cloudDirectory, int* localFault);

}  // namespace archive
