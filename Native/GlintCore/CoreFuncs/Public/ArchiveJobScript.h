// The archive job record: the in-memory form of an archive job script, as
// callers pass it to the engine's archive job exports, as the serialiser
// writes it into the job script and rebuilds it for the archive program, and
// as the archive information database and the archive store read it. The
// layout is the 64-bit one that the job script's layout description states
// (natural alignment of every field); the serialiser reads a caller's record
// by those offsets, so no field may move. Strings are NUL-terminated UTF-16
// (wchar_t) and may be absent (null).
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

struct tagZWFILTER_FILE;  // a filter array element (the job record's filter records)

// One item (a file or a folder) of an archived volume.
struct _QXARCHIVEBACKUPVOLAPP {
    DWORD fOptions;
    wchar_t* pwszFileorDir;
    void* pvFilterList;  // not converted by the serialiser
    DWORD nFilterItems;
};
static_assert(sizeof(_QXARCHIVEBACKUPVOLAPP) == 32);
static_assert(offsetof(_QXARCHIVEBACKUPVOLAPP, pwszFileorDir) == 8);
static_assert(offsetof(_QXARCHIVEBACKUPVOLAPP, pvFilterList) == 16);
static_assert(offsetof(_QXARCHIVEBACKUPVOLAPP, nFilterItems) == 24);

// A volume an archive job archives (job type 8).
struct _QXARCHIVESOURCE {
    DWORD fOptions;
    DWORD nVolItemAppComp;
    wchar_t* pwszVolName;
    _QXARCHIVEBACKUPVOLAPP* pVolItemAppCompList;  // nVolItemAppComp elements
};
static_assert(sizeof(_QXARCHIVESOURCE) == 24);
static_assert(offsetof(_QXARCHIVESOURCE, nVolItemAppComp) == 4);
static_assert(offsetof(_QXARCHIVESOURCE, pwszVolName) == 8);
static_assert(offsetof(_QXARCHIVESOURCE, pVolItemAppCompList) == 16);

// One item of an archive restore's volume.
struct _QXARCHIVERESTOREVOLITEMAPPCOMP {
    wchar_t* pwszFileorDir;
    DWORD fOptions;
    DWORD ulFileVersion;
};
static_assert(sizeof(_QXARCHIVERESTOREVOLITEMAPPCOMP) == 16);
static_assert(offsetof(_QXARCHIVERESTOREVOLITEMAPPCOMP, fOptions) == 8);
static_assert(offsetof(_QXARCHIVERESTOREVOLITEMAPPCOMP, ulFileVersion) == 12);

// A volume an archive restore restores (job type 10).
struct _QXARCHIVERESTVOLAPP {
    DWORD fOptions;
    DWORD OnConflictMethod;
    DWORD ulSubSessNum;
    DWORD ulFileSystem;
    int64_t lVolAppSize;
    wchar_t* pDestVolumeName;
    wchar_t* pwszPath;
    DWORD nDestItemCount;
    _QXARCHIVERESTOREVOLITEMAPPCOMP* pDestItemList;  // nDestItemCount elements
    DWORD nVolItemAppComp;
    _QXARCHIVERESTOREVOLITEMAPPCOMP* pVolItemAppCompList;  // nVolItemAppComp elements
    tagZWFILTER_FILE* pvFilterList;                        // nFilterItems elements
    DWORD nFilterItems;
};
static_assert(sizeof(_QXARCHIVERESTVOLAPP) == 88);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, OnConflictMethod) == 4);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, ulSubSessNum) == 8);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, ulFileSystem) == 12);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, lVolAppSize) == 16);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, pDestVolumeName) == 24);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, pwszPath) == 32);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, nDestItemCount) == 40);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, pDestItemList) == 48);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, nVolItemAppComp) == 56);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, pVolItemAppCompList) == 64);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, pvFilterList) == 72);
static_assert(offsetof(_QXARCHIVERESTVOLAPP, nFilterItems) == 80);

// The node of an archive job: the backup session it archives from. The record
// points to one node; the serialiser converts exactly one whatever nNodeItems
// holds.
struct _QXARCHIVEQXNODE {
    wchar_t* pwszNodeName;
    wchar_t* pwszNodeAddr;
    wchar_t* pwszUserName;
    wchar_t* pwszUserPW;
    wchar_t* pwszSessPath;
    ULONG ulSessNum;  // the session the job archives
    DWORD nVolumeApp;
    _QXARCHIVESOURCE* pArchiveVolumeAppList;      // nVolumeApp elements, job type 8
    _QXARCHIVERESTVOLAPP* pRestoreVolumeAppList;  // nVolumeApp elements, job type 10
    DWORD nFilterItems;
    void* pvFilterList;  // not converted by the serialiser
    DWORD fOptions;
};
static_assert(sizeof(_QXARCHIVEQXNODE) == 88);
static_assert(offsetof(_QXARCHIVEQXNODE, pwszNodeAddr) == 8);
static_assert(offsetof(_QXARCHIVEQXNODE, pwszUserName) == 16);
static_assert(offsetof(_QXARCHIVEQXNODE, pwszUserPW) == 24);
static_assert(offsetof(_QXARCHIVEQXNODE, pwszSessPath) == 32);
static_assert(offsetof(_QXARCHIVEQXNODE, ulSessNum) == 40);
static_assert(offsetof(_QXARCHIVEQXNODE, nVolumeApp) == 44);
static_assert(offsetof(_QXARCHIVEQXNODE, pArchiveVolumeAppList) == 48);
static_assert(offsetof(_QXARCHIVEQXNODE, pRestoreVolumeAppList) == 56);
static_assert(offsetof(_QXARCHIVEQXNODE, nFilterItems) == 64);
static_assert(offsetof(_QXARCHIVEQXNODE, pvFilterList) == 72);
static_assert(offsetof(_QXARCHIVEQXNODE, fOptions) == 80);

struct _QXARCHIVEDISKDESTINFO {
    wchar_t* pwszDestpath;  // a local folder or a \\server\share folder
    wchar_t* pwszUserName;
    wchar_t* pwszPassword;
};
static_assert(sizeof(_QXARCHIVEDISKDESTINFO) == 24);
static_assert(offsetof(_QXARCHIVEDISKDESTINFO, pwszUserName) == 8);
static_assert(offsetof(_QXARCHIVEDISKDESTINFO, pwszPassword) == 16);

struct _QXARCHIVECLOUDDESTINFO {
    int32_t bUseProxy;
    wchar_t* pwszProxyServerName;
    DWORD dwProxyServerPort;
    int32_t bproxyRequiresAuth;
    wchar_t* pwszProxyPassword;
    wchar_t* pwszproxyUserName;  // DOMAIN\user or user
    wchar_t* pwszCloudBucketName;
    wchar_t* pwszCloudDisplayBucketName;
    wchar_t* pwszCloudBucketRegionName;
    DWORD dwCloudVendorType;
    wchar_t* pwszVendorHostname;
    wchar_t* pwszVendorUsername;
    wchar_t* pwszVendorPassword;
    wchar_t* pwszVendorCertificatePath;
    wchar_t* pwszCertificatePassword;
    wchar_t* pwszCloudVendorURL;
    DWORD dwVendorPort;
    DWORD dwDestinationProperties;
    DWORD dwCloudVendorSubType;  // 2: the second Azure kind
};
static_assert(sizeof(_QXARCHIVECLOUDDESTINFO) == 136);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszProxyServerName) == 8);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, dwProxyServerPort) == 16);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, bproxyRequiresAuth) == 20);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszProxyPassword) == 24);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszproxyUserName) == 32);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszCloudBucketName) == 40);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszCloudDisplayBucketName) == 48);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszCloudBucketRegionName) == 56);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, dwCloudVendorType) == 64);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszVendorHostname) == 72);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszVendorUsername) == 80);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszVendorPassword) == 88);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszVendorCertificatePath) == 96);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszCertificatePassword) == 104);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, pwszCloudVendorURL) == 112);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, dwVendorPort) == 120);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, dwDestinationProperties) == 124);
static_assert(offsetof(_QXARCHIVECLOUDDESTINFO, dwCloudVendorSubType) == 128);

// dwDestType of a disk destination; any other value is a cloud destination.
constexpr DWORD kArchiveDestDisk = 4;

struct _QXARCHIVEJOBSCRIPT {
    ULONG ulVersion;
    ULONG ulShrMemID;  // the job id
    DWORD usJobType;   // 8 archive, 9 purge, 10 restore, 14 catalog synchronisation
    DWORD nNodeItems;
    wchar_t* pwszBackupSessionPath;
    _QXARCHIVEQXNODE* pQxNodeList;  // one node
    wchar_t* pwszBackupDestUserName;
    wchar_t* pwszBackupDestPassword;
    _QXARCHIVEDISKDESTINFO* pDiskDest;
    _QXARCHIVECLOUDDESTINFO* pCloudDest;
    DWORD dwDestType;  // 0 S3, 1 Azure, 4 file system, 5 Walrus
    wchar_t* pwszComments;
    wchar_t* pwszBeforeJob;
    wchar_t* pwszAfterJob;
    wchar_t* pwszPrePostUser;
    wchar_t* pwszPrePostPassword;
    wchar_t* pwszEncrptionPassword;
    DWORD usPreExitCode;
    DWORD usJobMethod;
    DWORD usRestPoint;  // versions of a file to keep
    DWORD fOptions;
    DWORD dwCompressionLevel;
    DWORD dwJobHistoryDays;
    DWORD dwArchiveLogDays;
    int64_t ftPurgeFileBeforeThisDate;
    DWORD dwEncryptionEnabled;
    DWORD dwproductType;
    wchar_t* pwszvmInstanceUUID;
};
static_assert(sizeof(_QXARCHIVEJOBSCRIPT) == 176);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, ulShrMemID) == 4);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, usJobType) == 8);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, nNodeItems) == 12);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszBackupSessionPath) == 16);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pQxNodeList) == 24);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszBackupDestUserName) == 32);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszBackupDestPassword) == 40);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pDiskDest) == 48);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pCloudDest) == 56);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, dwDestType) == 64);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszComments) == 72);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszBeforeJob) == 80);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszAfterJob) == 88);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszPrePostUser) == 96);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszPrePostPassword) == 104);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszEncrptionPassword) == 112);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, usPreExitCode) == 120);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, usJobMethod) == 124);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, usRestPoint) == 128);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, fOptions) == 132);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, dwCompressionLevel) == 136);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, dwJobHistoryDays) == 140);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, dwArchiveLogDays) == 144);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, ftPurgeFileBeforeThisDate) == 152);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, dwEncryptionEnabled) == 160);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, dwproductType) == 164);
static_assert(offsetof(_QXARCHIVEJOBSCRIPT, pwszvmInstanceUUID) == 168);
