#include "Providers/CloudProviderManager.h"

int CCloudProviderManager::TryVendorInfo(const std::wstring& /*providerToken*/, CCloudProviderRecord** record) {
    if (record) *record = nullptr;
    return 0;
}

void CCloudProviderManager::ReleaseProviderRecord(CCloudProviderRecord** record) {
    if (!record) return;
    delete *record;
    *record = nullptr;
}
