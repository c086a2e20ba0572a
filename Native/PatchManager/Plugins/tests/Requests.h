// Requests as the update manager passes them to a plug-in: one product, one
// release of it, the packages asked for.
#pragma once

#include <vector>

#include "PatchRequest.h"
#include "ProductRecords.h"

namespace plugin_test {

inline stRequest OneReleaseRequest(const wchar_t* type, const wchar_t* command, const wchar_t* product,
                                   const wchar_t* majorVersion, const std::vector<const wchar_t*>& packageIds) {
    stRequest request;
    CopyRecordText(request.Type, type);
    CopyRecordText(request.Command, command);
    stRequestedProduct wanted;
    CopyRecordText(wanted.Name, product);
    stRequestedRelease release;
    CopyRecordText(release.MajorVersion, majorVersion);
    CopyRecordText(release.MinorVersion, L"0");
    CopyRecordText(release.ServicePack, L"0");
    for (const wchar_t* id : packageIds) {
        stRequestedPackage package;
        CopyRecordText(package.Id, id);
        release.packages.push_back(package);
    }
    wanted.releases.push_back(release);
    request.products.push_back(wanted);
    return request;
}

}  // namespace plugin_test
