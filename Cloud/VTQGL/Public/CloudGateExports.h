// CloudGate's exported C functions: the library lifecycle, error texts and
// releases, sessions, files, directories and finds, provider accounts,
// containers and regions.
//
// Conventions: every function returns an int32 code (0 success; -777 no
// library initialised; -555 an unexpected failure; the others explained by
// CloudGetErrorDetails). libraryHandle is written as 0 by InitVTQ and never
// examined. Sessions, finds and enumerations are 16-byte GUIDs; files are
// int32 handle ids. Strings and lists handed out are freed only with
// VTQReleaseStringMemory, VTQReleaseStringList or
// CloudReleaseSupportedProviderList. No exception leaves a function.
#pragma once

#include <cstdint>

#include "CloudFileParams.h"
#include "CloudGateRecords.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {

int32_t InitVTQ(int32_t* libraryHandle, const wchar_t* folder);
int32_t InitVTQEx(int32_t* libraryHandle, const wchar_t* folder, const CloudInitParams* params);
int32_t DeInitVTQ(int32_t libraryHandle);
int32_t UpgradeVTQSettings();
void CloudGetErrorDetails(CloudErrorDetails* details);
int32_t VTQReleaseStringList(wchar_t*** list, int32_t count);
int32_t VTQReleaseStringMemory(wchar_t* text);
int32_t CloudListItems(int32_t libraryHandle, void* first, void* second, void* third);

int32_t BeginCloudSession(int32_t libraryHandle, const wchar_t* providerToken, GUID* sessionId);
int32_t EndCloudSession(int32_t libraryHandle, const GUID* sessionId);
int32_t CloudSetVTQParams(int32_t libraryHandle, const GUID* sessionId, const CloudSessionParams* params);
int32_t CloudSetThrottleSpeed(int32_t libraryHandle, const GUID* sessionId, const CloudThrottleSpeed* speed);

int32_t CloudCreateFile(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path, CloudFileParams* params,
                        int32_t* fileHandle);
int32_t CloudOpenFile(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path, CloudFileParams* params,
                      int32_t* fileHandle);
int32_t CloudReadFile(int32_t libraryHandle, const GUID* sessionId, int32_t fileHandle, void* buffer,
                      uint64_t bytesToRead, uint64_t* bytesRead);
int32_t CloudReadFileEx(int32_t libraryHandle, const GUID* sessionId, int32_t fileHandle, void* buffer,
                        uint64_t bytesToRead, uint64_t* bytesRead, int32_t* readStatus);
int32_t CloudWriteFile(int32_t libraryHandle, const GUID* sessionId, int32_t fileHandle, const void* buffer,
                       uint64_t bytesToWrite, void* reserved, uint64_t* bytesWritten);
int32_t CloudWriteFileEx(int32_t libraryHandle, const GUID* sessionId, int32_t fileHandle, const void* buffer,
                         uint64_t bytesToWrite, void* reserved, uint64_t* bytesWritten, int32_t* writeStatus);
int32_t CloudSetFilePointer(int32_t libraryHandle, const GUID* sessionId, int32_t fileHandle,
                            const CloudFileParams* params);
int32_t CloudFlushFile(int32_t libraryHandle, const GUID* sessionId, int32_t fileHandle);
// The group commit of the session's objects: makes every object written so
// far durable and in place, then with stage 1 lets the writes and deletes
// that follow wait for the next call (they read back as done), with 0 commits
// each at its close again. *staging (may be null) receives 1 when the
// session's plug-in stages; 0 for a plug-in that commits every object at its
// close, for which the call does nothing and answers 0.
int32_t CloudStageAndFlush(int32_t libraryHandle, const GUID* sessionId, int32_t stage, int32_t* staging);
int32_t CloudCloseFile(int32_t libraryHandle, const GUID* sessionId, int32_t fileHandle);
int32_t CloudFileInfo(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path, CloudFileParams* params);
int32_t CloudDeleteFile(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path);
int32_t CloudDeleteFileEx(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path, int32_t queue);

int32_t CloudCreateDirectory(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path);
int32_t CloudRemoveDirectory(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path, int32_t recursive);
int32_t CloudSetCurrentDirectory(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path);
int32_t CloudGetCurrentDirectory(int32_t libraryHandle, const GUID* sessionId, wchar_t** path);
int32_t CloudFindFirstFile(int32_t libraryHandle, const GUID* sessionId, const wchar_t* pattern, GUID* findHandle,
                           CloudFindEntry* entry);
int32_t CloudFindNextFile(int32_t libraryHandle, const GUID* sessionId, const GUID* findHandle, CloudFindEntry* entry);
int32_t CloudFindCloseFile(int32_t libraryHandle, const GUID* sessionId, const GUID* findHandle);
int32_t CloudDirectoryStatistics(int32_t libraryHandle, const GUID* sessionId, const wchar_t* path, int32_t recursive,
                                 CloudDirStatistics* statistics);

int32_t AddCloudProvider(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info, BOOL verify,
                         const wchar_t* requesterId, const wchar_t* providerToken);
int32_t UpdateCloudProvider(int32_t libraryHandle, const wchar_t* providerToken, const CloudProviderInfo* info,
                            BOOL verify);
int32_t RemoveCloudProvider(int32_t libraryHandle, const wchar_t* providerToken);
int32_t CloudEnumProviderFirst(int32_t libraryHandle, const GUID* sessionId, CloudProviderInfo* info,
                               wchar_t** providerToken, GUID* enumHandle);
int32_t CloudEnumProviderNext(int32_t libraryHandle, const GUID* sessionId, const GUID* enumHandle,
                              CloudProviderInfo* info, wchar_t** providerToken);
int32_t CloudEnumProviderClose(int32_t libraryHandle, const GUID* sessionId, const GUID* enumHandle);
int32_t CloudCheckConnectivity(int32_t libraryHandle, const wchar_t* providerToken);
int32_t CloudCheckAccessRights(int32_t libraryHandle, const GUID* sessionId, int32_t* accessRights);
int32_t CloudGetUniqueAccountName(int32_t libraryHandle, const wchar_t* providerToken, wchar_t** name);
int32_t CloudGetProviderStat(int32_t libraryHandle, const wchar_t* providerToken, int32_t statKind,
                             CloudProviderStat* stat);
int32_t CloudGetDefaultChunkSizeByVendorType(int32_t libraryHandle, int32_t vendorType, uint64_t* defaultSize);
int32_t CloudGetDefaultChunkSizeByProviderToken(int32_t libraryHandle, const wchar_t* providerToken,
                                                uint64_t* defaultSize);
int32_t CloudGetSupportedProviderList(int32_t libraryHandle, const GUID* sessionId, CloudSupportedProvider** list,
                                      int32_t* count);
int32_t CloudReleaseSupportedProviderList(CloudSupportedProvider* list, int32_t count);
int32_t CloudGetProviderInformation(int32_t libraryHandle, const GUID* sessionId, int32_t vendorType,
                                    char16_t* baseUrl);
int32_t VTQGetProxyDetails(int32_t libraryHandle, void* reserved, CloudProxyInfo* info);
int32_t VTQSetProxyDetails(int32_t libraryHandle, void* reserved, const CloudProxyInfo* info);

int32_t CloudListContainers(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info,
                            wchar_t*** names, int32_t* count);
int32_t CloudIsValidContainer(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info,
                              int32_t* isValid);
int32_t CloudListRegions(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info, wchar_t*** names,
                         int32_t* count);
int32_t CloudGetRegionForBucket(int32_t libraryHandle, const CloudProviderInfo* info, wchar_t** region);

// The maker's cloud service (vendor type 6, through the Azure plug-in); other
// vendors answer 15. Lists are freed with VTQReleaseStringList, strings with
// VTQReleaseStringMemory.
int32_t CloudGetContainerName(int32_t libraryHandle, const GUID* sessionId, CloudProviderInfo* info,
                              char16_t* containerName /* 2048 */);
int32_t CloudListMachineName(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info,
                             wchar_t*** names, int32_t* count);
int32_t CloudGetVAZizozStorageKey(int32_t libraryHandle, const GUID* sessionId, CloudProviderInfo* info,
                                  const wchar_t* keyParam1, const wchar_t* keyParam2);
int32_t CloudGetVAZizozArchiveSet(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info,
                                  wchar_t*** names, int32_t* count);
int32_t CloudGetUserInfoFromVAZizoz(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info,
                                    CloudUserInfo* userInfo);
int32_t CloudDeleteContainerFromVAZizoz(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info);
int32_t CloudAddJobInfo(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info,
                        const CloudJobInfo* jobInfo);
int32_t CloudUpdateStorageKey(int32_t libraryHandle, const GUID* sessionId, const CloudProviderInfo* info,
                              wchar_t** key);
}
#pragma GCC visibility pop

// The exports the setup tools bind by name.
using PFN_InitVTQ = decltype(&InitVTQ);
using PFN_DeInitVTQ = decltype(&DeInitVTQ);
using PFN_UpgradeVTQSettings = decltype(&UpgradeVTQSettings);
