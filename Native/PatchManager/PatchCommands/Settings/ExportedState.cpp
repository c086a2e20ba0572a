// The exported globals of PatchCommands with their values at load.
#include "PatchCommandsGlobals.h"
#include "PatchUtilities.h"

wchar_t gszCurrentProduct[50] = {};
wchar_t gszDownloadServerName[256] = {};
wchar_t gszProductRelease[50] = {};
wchar_t gszNPMLogPath[260] = {};
wchar_t gszUpdateTextsdll[260] = {};
HMODULE ghMessageTextsdll = nullptr;
wchar_t gszLastUpdatedDate[16] = {};
wchar_t gszLastUpdatedTime[16] = {};
int giContext = -1;
int giUIResponseForScheduleJob = 1;
HANDLE g_hUIResponseReceivedEvent = nullptr;
int gimessageShown = 0;
int giRebootRequired = 0;
int g_IsLOG = 1;
CRITICAL_SECTION g_CriticalSection = {};
CRITICAL_SECTION g_ErrorHandleCrticalSection = {};
CRITICAL_SECTION g_CallBackCriticalSection = {};
DWORD g_dwApplicationLastError = 0;
DWORD g_dwCommandBaseLastError = 0;
std::vector<DWORD> g_vecCommandBaseError;
int (*g_pfnPatchManagerServiceCallBack)(JobInfo*) = nullptr;
std::map<std::wstring, DWORD> gvantorAppsMap;
DWORD g_DownloadBufSize = 0;
HANDLE g_hDownloadEvent = nullptr;
HANDLE g_hWriteFileCompletedEvent = nullptr;
int g_bIsDeleteStatusXml = 0;

const wchar_t* gszPatchElements[260] = {L"Desc",
                                        L"Desc_FRN",
                                        L"Desc_SPA",
                                        L"Desc_JPN",
                                        L"Desc_CHT",
                                        L"Desc_CHS",
                                        L"Desc_GRM",
                                        L"Desc_ITA",
                                        L"Desc_PRB",
                                        L"Path",
                                        L"Update",
                                        L"Size",
                                        L"LastRebootableUpdateVersion",
                                        L"RebootRequired",
                                        L"Checksum",
                                        L"Components",
                                        L"AvailableStatus",
                                        L"DownloadStatus",
                                        L"UpdateDownloadedDateTime",
                                        L"Downloadedlocation",
                                        L"ErrorMessage",
                                        L"UpdateURL",
                                        L"UpdateBuild",
                                        L"UpdateVersionNumber",
                                        L""};
const wchar_t* gszPackageAttributes[260] = {L"Id", L"PublishedDate", L""};
const wchar_t* gszReleaseAttributes[260] = {L"MajorVersion", L"MinorVersion", L"ServicePack", L""};
const wchar_t* gszComponentAttributes[260] = {L"Name", L"ShortName", L""};
const wchar_t* gszDownloadedOnAttributes[260] = {L"Date", L"Time", L""};
