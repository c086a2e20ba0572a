// The archive store's one cloud session (CCloudSession): a process-wide,
// reference-counted connection to the running job's destination. The first
// open starts CloudGate (once per process), registers the destination as a
// provider account under a token derived from the destination and the
// calling program, and begins a CloudGate session; later opens only count;
// the last close ends the session and removes the account. CloudGate itself
// stops only through BLOCKSTORE_DeInitVTQ.
//
// REQUIRES: opens and closes on one thread (the archive process's); other
// threads only read an open session.
#pragma once

#include <memory>
#include <string>

#include "ArchiveJobScript.h"
#include "ArchiveStoreExports.h"
#include "ArchiveStoreRecords.h"
#include "CloudFileParams.h"
#include "CloudGateRecords.h"
#include "WinTypes.h"

namespace archive {

constexpr uint64_t kSessionChunkSize = 1048576;

// One cloud file in use: its parameter record, handle, name and folder.
struct CCloudFileInfo {
    virtual ~CCloudFileInfo() = default;
    CloudFileParams params{};
    int32_t handle = 0;
    std::wstring name;
    std::wstring directory;
    std::wstring Path() const { return directory + L"\\" + name; }
};

class CCloudSession {
public:
    CCloudSession() = default;
    virtual ~CCloudSession();
    CCloudSession(const CCloudSession&) = delete;
    CCloudSession& operator=(const CCloudSession&) = delete;

    GUID sessionId{};
    std::wstring destinationGuid;
    std::wstring nodeName;
    int32_t libraryId = 0;
    std::wstring providerToken;
    uint64_t chunkSize = 0;
    std::unique_ptr<CloudProviderInfo> vendorInfo;
    _QXARCHIVEJOBSCRIPT* job = nullptr;  // the caller's, not owned
    std::wstring installFolder;          // read when the session opened

    bool IsOpen() const;
    // Versions to keep (the job's usRestPoint); 0 without a job record.
    uint32_t VersionsToKeep() const { return job ? job->usRestPoint : 0; }
    bool Encrypts() const { return job && job->dwEncryptionEnabled != 0; }
    std::wstring Password() const { return job && job->pwszEncrptionPassword ? job->pwszEncrptionPassword : L""; }
};

// The singleton, created empty when there is none (count unchanged).
CCloudSession* GetSession();
// 1 on success, 0 on failure; *error = the last CloudGate result.
int SessionOpenEx(_QXARCHIVEJOBSCRIPT* job, uint32_t* error);
int SessionOpen(const CloudDestinationDesc* destination, _QXARCHIVEJOBSCRIPT* job, uint32_t* error);
int SessionClose();
// True once this library has started CloudGate (shared with the container functions).
bool& CloudGateStarted();
// Starts CloudGate with <install>\BIN when this library has not; 0 or its code.
int32_t StartCloudGate(int32_t* libraryId);

// Applies the job's encryption settings to a cloud file record.
void ApplyEncryption(const CCloudSession& session, CloudFileParams* params);
// A record set up for reading or writing: all zero but mode and chunk size.
CloudFileParams NewFileParams(int32_t mode);

}  // namespace archive
