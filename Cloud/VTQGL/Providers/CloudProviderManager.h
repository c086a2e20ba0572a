// CCloudProviderManager: CloudGate's registry of cloud accounts, looked up by
// provider token. The delete manager and the statistics find an account's
// record through TryVendorInfo.
//
// This layer has no provider store of its own yet: TryVendorInfo finds
// nothing; a registry with a store overrides it.
//
// THREAD SAFETY: TryVendorInfo may be called from any thread.
#pragma once

#include <string>

#include "Providers/CloudProviderRecord.h"

class CCloudProviderManager {
public:
    CCloudProviderManager() = default;
    virtual ~CCloudProviderManager() = default;
    CCloudProviderManager(const CCloudProviderManager&) = delete;
    CCloudProviderManager& operator=(const CCloudProviderManager&) = delete;

    // 1 found: *record receives a new copy that the caller releases with
    // ReleaseProviderRecord; 0 not found or failed (*record null).
    virtual int TryVendorInfo(const std::wstring& providerToken, CCloudProviderRecord** record);
    // Deletes a record handed out by TryVendorInfo and clears the pointer.
    static void ReleaseProviderRecord(CCloudProviderRecord** record);
};
