// The process-wide state that PatchCommands exports to its host (the update
// manager process) and to the product update plug-ins: one instance per
// process, reached by import. The host initialises the three critical
// sections before anything that uses them (PatchCommands never does) and
// fills the log path and the language libraries at start; the plug-ins set
// the current product per request. Plain data: written at defined moments
// while no command runs, read without a lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CriticalSection.h"
#include "Handle.h"
#include "WinTypes.h"

// A loaded library (a language library loaded as data), as the module
// functions of PatchCommands take it.
using HMODULE = void*;

struct JobInfo;

#pragma GCC visibility push(default)

extern wchar_t gszCurrentProduct[50];       // current product name
extern wchar_t gszDownloadServerName[256];  // host of the chosen download server
extern wchar_t gszProductRelease[50];       // ProductID filter of the check-update report, "All" for every product
extern wchar_t gszNPMLogPath[260];          // path of the update log
extern wchar_t gszUpdateTextsdll[260];      // path of the update-text library
extern HMODULE ghMessageTextsdll;           // loaded message-text library
extern wchar_t gszLastUpdatedDate[16];
extern wchar_t gszLastUpdatedTime[16];
extern int giContext;                   // -1 at load; 0 idle, 1 a user request runs, 2 a scheduled job runs
extern int giUIResponseForScheduleJob;  // 1 continue a scheduled download, 0 postpone
extern HANDLE g_hUIResponseReceivedEvent;
extern int gimessageShown;
extern int giRebootRequired;
extern int g_IsLOG;                                   // 1 at load; 0 switches the update log off
extern CRITICAL_SECTION g_CriticalSection;            // lock of the update log
extern CRITICAL_SECTION g_ErrorHandleCrticalSection;  // lock of the error state
extern CRITICAL_SECTION g_CallBackCriticalSection;    // the host's lock of the job-status call-back
extern DWORD g_dwApplicationLastError;
extern DWORD g_dwCommandBaseLastError;
extern std::vector<DWORD> g_vecCommandBaseError;
extern int (*g_pfnPatchManagerServiceCallBack)(JobInfo*);
extern std::map<std::wstring, DWORD> gvantorAppsMap;  // product name -> display-name text id of the update texts
extern DWORD g_DownloadBufSize;
extern HANDLE g_hDownloadEvent;
extern HANDLE g_hWriteFileCompletedEvent;
extern int g_bIsDeleteStatusXml;

// The element and attribute names of the update information files, each list
// ended by one empty name; the remaining slots of the 260 are null.
extern const wchar_t* gszPatchElements[260];
extern const wchar_t* gszPackageAttributes[260];
extern const wchar_t* gszReleaseAttributes[260];
extern const wchar_t* gszComponentAttributes[260];
extern const wchar_t* gszDownloadedOnAttributes[260];

#pragma GCC visibility pop
