// The destination's identity and encryption markers in \\<node>\NoxGUID:
// GUIDFILE.txt (DestinationGuidRecord, 84 bytes) and the empty
// FilecopyEncryptionSettings.dat, created encrypted under the destination's
// file-copy password so that CloudGate's password check on opening it tells
// whether a password is right.
#pragma once

#include <string>

#include "ArchiveStoreInterfaces.h"
#include "Session/CloudSession.h"

namespace archive {

// The name of the first folder at the destination root; false when the root
// is empty or its first entry is a file.
bool FirstRootFolder(std::wstring* name);

class CDestinationChangeMngr : public tagIDestinationChngMngt {
public:
    BOOL Init() override;
    BOOL End() override { return TRUE; }
    int CheckDestination(DestinationGuidRecord* record) override;
    int WriteDestinationGuid(DestinationGuidRecord* record) override;

private:
    int32_t WalkMarkerFolder(bool create);
    int32_t OpenGuidFile(int32_t mode, bool create);
    CCloudFileInfo m_file;
    bool m_nodeFound = false;
};

int IsFileCopyDestinationInitedForEncryptionImpl(int32_t* error, int32_t* exists, int32_t* encrypted);
int InitFileCopyDestinationForEncryptionImpl(int32_t* error, int32_t encrypt, const wchar_t* password);
int ValidateFileCopyDestEncrPasswordImpl(const wchar_t* password, int32_t* error);

}  // namespace archive
