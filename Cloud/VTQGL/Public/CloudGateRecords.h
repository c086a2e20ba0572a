// The records that callers of CloudGate's exported functions pass and receive.
// Part of the library's binary interface: texts are NUL-terminated UTF-16 in
// fixed arrays (sizes in UTF-16 units, terminator included), integers in the
// host's (little-endian) order, sizes asserted below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CloudJobInfo.h"  // the finished job that CloudAddJobInfo reports
#include "WinTypes.h"

// One cloud account as callers describe it. Packed on 4-byte boundaries: the
// pointer at offset 2052 is not 8-aligned. Passwords are plain text here.
#pragma pack(push, 4)
struct CloudProviderInfo {
    int32_t VendorType;
    char16_t VendorURL[256];
    char16_t UserName[256];
    char16_t UserPassword[256];
    char16_t ReservedText1[256];
    const uint8_t* CertificateData;  // the caller's certificate bytes, borrowed
    int32_t CertificateDataLength;   // 0 or less: no certificate
    char16_t CertificatePassword[256];
    char16_t ReservedText2[256];
    char16_t VendorPort[254];
    uint32_t ProviderFlags;  // bit 0: the account uses no proxy
    char16_t ProxyServerURL[256];
    char16_t ProxyServerPort[256];
    char16_t ProxyUserName[256];
    char16_t ProxyPassword[256];
    char16_t ProxyDomain[256];
    char16_t ContainerName[256];
    char16_t ReservedText3[1024];
    char16_t CertificatePath[1024];  // file-share accounts: the destination folder
    uint32_t DestinationProperties;  // 1: reduced redundancy storage
    char16_t Region[256];
    char16_t OwnerName[1024];
};
#pragma pack(pop)
static_assert(sizeof(CloudProviderInfo) == 13332);
static_assert(offsetof(CloudProviderInfo, CertificateData) == 2052);
static_assert(offsetof(CloudProviderInfo, CertificatePassword) == 2064);
static_assert(offsetof(CloudProviderInfo, ProviderFlags) == 3596);
static_assert(offsetof(CloudProviderInfo, ReservedText3) == 6672);
static_assert(offsetof(CloudProviderInfo, DestinationProperties) == 10768);
static_assert(offsetof(CloudProviderInfo, OwnerName) == 11284);

// The machine's proxy settings; flags 0 disabled, else enabled.
struct CloudProxyInfo {
    uint32_t AutoProxyEnabled;
    uint32_t AutoProxyPreferenceOrder;
    char16_t AutoProxyDomain[256];
    char16_t AutoProxyUserName[256];
    char16_t AutoProxyUserPassword[256];
    uint32_t ScriptEnabled;
    uint32_t ScriptPreferenceOrder;
    char16_t ProxyAutoConfigScriptURL[1024];
    char16_t ScriptDomain[256];
    char16_t ScriptUserName[256];
    char16_t ScriptUserPassword[256];
    uint32_t ManualEnabled;
    uint32_t ManualPreferenceOrder;
    char16_t ProxyServerURL[1024];
    char16_t ProxyServerPort[256];
    char16_t ManualDomain[256];
    char16_t ManualUserName[256];
    char16_t ManualUserPassword[256];
};
static_assert(sizeof(CloudProxyInfo) == 9240);
static_assert(offsetof(CloudProxyInfo, ScriptEnabled) == 1544);
static_assert(offsetof(CloudProxyInfo, ProxyAutoConfigScriptURL) == 1552);
static_assert(offsetof(CloudProxyInfo, ManualEnabled) == 5136);
static_assert(offsetof(CloudProxyInfo, ProxyServerPort) == 7192);
static_assert(offsetof(CloudProxyInfo, ManualUserPassword) == 8728);

// The text and severity of a result code (CloudGetErrorDetails).
struct CloudErrorDetails {
    char16_t ErrorText[1024];  // out
    int32_t Severity;          // out: 1 error, 2 information, 3 warning
    int32_t ErrorCode;         // in
};
static_assert(sizeof(CloudErrorDetails) == 2056);

// The optional settings of InitVTQEx.
struct CloudInitParams {
    uint64_t validMask;            // bit 0: disableDeleteManager is given
    int32_t disableDeleteManager;  // nonzero: run without a delete manager
};
static_assert(sizeof(CloudInitParams) == 16);

// CloudSetVTQParams: bit 0 switches asynchronous directory upload off for the
// session, bit 1 is the library's queue-deletes switch.
struct CloudSessionParams {
    int32_t reserved;
    int32_t validMask;
    int32_t values;
};
static_assert(sizeof(CloudSessionParams) == 12);

// CloudSetThrottleSpeed: direction 0 download, 1 upload; 0 KiB/s no limit.
struct CloudThrottleSpeed {
    int32_t direction;
    int32_t speedKBps;
};
static_assert(sizeof(CloudThrottleSpeed) == 8);

// One entry of a folder listing.
struct CloudFindEntry {
    char16_t FileName[1024];
    uint64_t FileSize;
    uint64_t FileSizeOnCloud;
    int32_t kind;  // 0 directory, 1 file
};
static_assert(sizeof(CloudFindEntry) == 2072);
static_assert(offsetof(CloudFindEntry, FileSize) == 2048);

// What a folder holds (CloudDirectoryStatistics).
struct CloudDirStatistics {
    uint64_t Directories;
    uint64_t Files;
    uint64_t FileSize;
    uint64_t FileSizeOnCloud;
};
static_assert(sizeof(CloudDirStatistics) == 32);

// One vendor of the catalogue.
struct CloudSupportedProvider {
    int32_t CloudType;
    char16_t Name[256];
};
static_assert(sizeof(CloudSupportedProvider) == 516);

// Statistics of one account; rates in kilobits per second.
struct CloudProviderStat {
    char16_t AccountName[1024];
    uint64_t StoredBytes;
    uint64_t DownloadedBytes;
    uint64_t UploadedBytes;
    double DownloadRate;
    double UploadRate;
};
static_assert(sizeof(CloudProviderStat) == 2088);

// The user of an account of the maker's cloud service and its space.
struct CloudUserInfo {
    char16_t accountIndentity[256];
    char16_t accountType[256];
    char16_t displayName[256];
    char16_t emailAddress[256];
    uint64_t usedSizeInByteTotal;
    uint64_t remainedSizeInByteTotal;
};
static_assert(sizeof(CloudUserInfo) == 2064);
static_assert(offsetof(CloudUserInfo, usedSizeInByteTotal) == 2048);
