// The container (bucket) functions: a provider record built from the cloud
// destination description, CloudGate started when this library has not, and
// the account registered under a fixed temporary token where the call needs
// a registered account.
#include <cstring>
#include <memory>

#include "ArchiveStoreExports.h"
#include "CloudGateExports.h"
#include "Log/ArchiveLog.h"
#include "Session/CloudSession.h"
#include "Text.h"

using namespace archive;

namespace {

constexpr const wchar_t* kTemporaryToken = L"wkxn-qygjsmga-utq-aiurvo-ijrumnpo";
constexpr const wchar_t* kRequesterText = L"ArchiveStore";

void Copy(const wchar_t* text, char16_t* field, size_t units) {
    if (text == nullptr) return;
    std::wstring t(text);
    if (t.size() > 255) t.resize(255);
    (void)plat::ToU16Field(t, field, units);
}

// The record of a destination description; the proxy fields whether or not
// the proxy is switched on. Wiped when it goes (it holds passwords).
struct ProviderRecord {
    CloudProviderInfo info;
    explicit ProviderRecord(const _QXARCHIVECLOUDDESTINFO* c) {
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        if (c == nullptr) return;
        info.VendorType = static_cast<int32_t>(c->dwCloudVendorType);
        Copy(c->pwszCloudVendorURL, info.VendorURL, 256);
        Copy(c->pwszVendorUsername, info.UserName, 256);
        Copy(c->pwszVendorPassword, info.UserPassword, 256);
        Copy(std::to_wstring(c->dwVendorPort).c_str(), info.VendorPort, 254);
        Copy(c->pwszProxyServerName, info.ProxyServerURL, 256);
        Copy(std::to_wstring(c->dwProxyServerPort).c_str(), info.ProxyServerPort, 256);
        if (c->pwszproxyUserName) {
            std::wstring user = c->pwszproxyUserName;
            size_t slash = user.find(L'\\');
            Copy((slash == std::wstring::npos ? user : user.substr(slash + 1)).c_str(), info.ProxyUserName, 256);
            if (slash != std::wstring::npos) Copy(user.substr(0, slash).c_str(), info.ProxyDomain, 256);
        }
        Copy(c->pwszProxyPassword, info.ProxyPassword, 256);
        Copy(c->pwszCloudBucketName, info.ContainerName, 256);
        Copy(c->pwszCloudBucketRegionName, info.Region, 256);
    }
    ~ProviderRecord() { std::memset(static_cast<void*>(&info), 0, sizeof info); }
};

bool Started() {
    int32_t id = 0;
    return StartCloudGate(&id) == 0;
}

int32_t AddTemporary(const _QXARCHIVECLOUDDESTINFO* c, BOOL verify) {
    (void)RemoveCloudProvider(0, kTemporaryToken);
    if (!Started()) return -1;
    ProviderRecord r(c);
    return AddCloudProvider(0, nullptr, &r.info, verify, kRequesterText, kTemporaryToken);
}

}  // namespace

extern "C" int32_t ValidateBucket(_QXARCHIVECLOUDDESTINFO* info, const wchar_t* bucketName) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        if (!Started()) return -1;
        ProviderRecord r(info);
        if (bucketName) Copy(bucketName, r.info.ContainerName, 256);
        int32_t valid = 0;
        GUID unused{};
        return CloudIsValidContainer(0, &unused, &r.info, &valid);
    });
}

extern "C" int32_t CreateBucket(_QXARCHIVECLOUDDESTINFO* info) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t { return AddTemporary(info, 1); });
}

extern "C" int32_t GetBucketList(_QXARCHIVECLOUDDESTINFO* info, wchar_t*** names, int32_t* count) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        if (!Started()) return -1;
        ProviderRecord r(info);
        GUID unused{};
        return CloudListContainers(0, &unused, &r.info, names, count);
    });
}

extern "C" int32_t FreeBucketList(wchar_t*** names, int32_t count) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t { return VTQReleaseStringList(names, count); });
}

extern "C" int32_t GetRegionForBucket(_QXARCHIVECLOUDDESTINFO* info, wchar_t** region) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        if (!Started()) return -1;
        ProviderRecord r(info);
        return CloudGetRegionForBucket(0, &r.info, region);
    });
}

extern "C" int32_t FreeRegionForBucket(wchar_t* region) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t { return VTQReleaseStringMemory(region); });
}

extern "C" int32_t GetRegionList(_QXARCHIVECLOUDDESTINFO* info, wchar_t*** names, int32_t* count) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        if (!Started()) return -1;
        ProviderRecord r(info);
        GUID unused{};
        return CloudListRegions(0, &unused, &r.info, names, count);
    });
}

extern "C" int32_t TestCloudConnection(_QXARCHIVECLOUDDESTINFO* info) {
    return plat::GuardExport(kArchiveExports, -1, [&]() -> int32_t {
        int32_t rc = AddTemporary(info, 0);
        if (rc != 0) return rc;
        return CloudCheckConnectivity(0, kTemporaryToken);
    });
}
