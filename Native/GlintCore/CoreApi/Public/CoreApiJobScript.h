// The job record: what a caller of the engine's job interface fills to start a
// backup, restore or copy job (QxBackup, QxRestore, QxCopy). A tree of plain
// structures pointing to wide strings and to arrays of further structures.
//
// Layout: the 64-bit layout of the job script's layout description, every
// field at its natural alignment; the serialiser reads a caller's record by the
// offsets that description states, which are taken from these declarations
// (CoreApi's layout table) and asserted below.
//
// Strings are NUL-terminated wide strings (a null pointer: no value). Every
// string and array a record points to comes from malloc: a launch that takes
// the job over releases them with free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

struct tagQxExchSubItem {
    uint32_t ulItemType;
    wchar_t* pwszItemName;
    wchar_t* pwszMailboxName;
    wchar_t* pwszExchangeObjectIDs;
    wchar_t* pwszDescription;
};
static_assert(sizeof(tagQxExchSubItem) == 40);

struct tagQxSPSubItem {
    wchar_t* pwszName;
    wchar_t* pwszData;
};
static_assert(sizeof(tagQxSPSubItem) == 16);

struct tagQxVolItemAppComp {
    wchar_t* pwszFileorDir;
    uint32_t fOptions;
    wchar_t* pwszCompRestPath;
    wchar_t* pwszCompRestName;
    uint32_t nExchSubItemList;
    tagQxExchSubItem* pExchSubItemList;
    uint32_t nSPSubItem;
    tagQxSPSubItem* pSPSubItemList;
};
static_assert(sizeof(tagQxVolItemAppComp) == 64);
static_assert(offsetof(tagQxVolItemAppComp, pExchSubItemList) == 40);

struct QXBACKUPVOL {
    wchar_t* pwszVolName;
    uint32_t ulFileSystem;
    uint32_t ulSessionMethod;
    uint32_t nVolItemAppComp;
    tagQxVolItemAppComp* pVolItemAppCompList;
    uint32_t fOptions;
};
static_assert(sizeof(QXBACKUPVOL) == 40);
static_assert(offsetof(QXBACKUPVOL, pVolItemAppCompList) == 24);

struct tagQXRESTOREOPTION_EXCH {
    uint32_t ulOptions;
    uint32_t ulServerVersion;
    wchar_t* pwszFolder;
    wchar_t* pwszAlternateServer;
    wchar_t* pwszUser;
    wchar_t* pwszUserPW;
};
static_assert(sizeof(tagQXRESTOREOPTION_EXCH) == 40);

struct tagQXRESTOREOPTION_SP {
    uint32_t ulOptions;
    wchar_t* pwszDestFolder;
    uint32_t dwDestNodeType;
    wchar_t* pwszDestNodeUrl;
    wchar_t* pwszDestObjId;
    wchar_t* pwszOwnerLogin;
    wchar_t* pwszOwnerEmail;
    wchar_t* pwszUser;
    wchar_t* pwszUserPW;
};
static_assert(sizeof(tagQXRESTOREOPTION_SP) == 72);

struct tagQXBACKUPOPTION_EXCH {
    uint32_t ulOptions;
};
static_assert(sizeof(tagQXBACKUPOPTION_EXCH) == 4);

struct tagQXBACKUPOPTION_SP {
    uint32_t ulOptions;
};
static_assert(sizeof(tagQXBACKUPOPTION_SP) == 4);

// Filter records: every element of a filter array occupies sizeof(tagZWFILTER_FILE)
// bytes and is read as the record its usFilterType names.
constexpr uint16_t kFilterFile = 2;
constexpr uint16_t kFilterDir = 3;
constexpr uint16_t kFilterTimeRange = 4;
constexpr uint16_t kFilterAttribute = 5;
constexpr uint16_t kFilterSize = 7;

struct tagZWFILTER_TIMERANGE {
    uint16_t usFilterType;
    uint16_t nInclExcl;
    uint16_t nFSFields;
    uint16_t nTRType;
    uint32_t ulStartTime;
    uint32_t ulEndTime;
    uint16_t nTimeUnit;
    uint16_t nPadding1;
    uint8_t aucReserved[12];
};
static_assert(sizeof(tagZWFILTER_TIMERANGE) == 32);

struct tagZWFILTER_SIZE {
    uint16_t usFilterType;
    uint16_t nInclExcl;
    uint16_t nSizeType;
    uint8_t nMultipleType;
    uint8_t nMultipleType2;
    uint32_t ulLowSize;
    uint32_t ulHighSize;
    uint32_t ulLowSize2;
    uint32_t ulHighSize2;
    uint8_t aucReserved[8];
};
static_assert(sizeof(tagZWFILTER_SIZE) == 32);

struct tagZWFILTER_ATTRIBUTE {
    uint16_t usFilterType;
    uint16_t nInclExcl;
    uint32_t fAttribute;
    uint8_t aucReserved[24];
};
static_assert(sizeof(tagZWFILTER_ATTRIBUTE) == 32);

// pszNameList: nItems names, each NUL-terminated, one after the other.
struct tagZWFILTER_FILE {
    uint16_t usFilterType;
    uint16_t nInclExcl;
    uint32_t nItems;
    wchar_t* pszNameList;
    uint16_t usDataSize;
    uint8_t aucReserved[18];
};
static_assert(sizeof(tagZWFILTER_FILE) == 40);

struct tagZWFILTER_DIR {
    uint16_t usFilterType;
    uint16_t nInclExcl;
    uint32_t nItems;
    wchar_t* pszNameList;
    uint16_t usDataSize;
    uint8_t aucReserved[18];
};
static_assert(sizeof(tagZWFILTER_DIR) == 40);

struct VC_ESX_CREDENTIALS_JobScript {
    wchar_t* ServerName;
    wchar_t* Username;
    wchar_t* Password;
    int32_t VIport;
    wchar_t* Protocol;
    int32_t ignoreCertificate;
};
static_assert(sizeof(VC_ESX_CREDENTIALS_JobScript) == 48);

struct VM_Info_JobScript {
    wchar_t* vmName;
    wchar_t* vmUUID;
    wchar_t* vmHost;
    wchar_t* vmVMX;
    wchar_t* vmESXHost;
    wchar_t* vmInstUUID;
    wchar_t* vmGuestOS;
    wchar_t* vmIP;
    int32_t powerState;
};
static_assert(sizeof(VM_Info_JobScript) == 72);

struct GuestHost_Credentials_JobScript {
    wchar_t* VMUsername;
    wchar_t* VMPassword;
};
static_assert(sizeof(GuestHost_Credentials_JobScript) == 16);

struct tagVSphereRestore_DiskDataStore {
    wchar_t* m_diskUrl;
    wchar_t* m_dataStore;
};
static_assert(sizeof(tagVSphereRestore_DiskDataStore) == 16);

struct VSphereRestore_JobScript {
    VC_ESX_CREDENTIALS_JobScript m_VcEsxCredentials;
    wchar_t* m_vcName;
    wchar_t* m_esxName;
    uint32_t m_nVmdkPort;
    wchar_t* m_vmName;
    wchar_t* m_vmResPool;
    wchar_t* m_vmConfigFile;
    wchar_t* m_vmDataStore;
    int32_t m_bOverwriteVM;
    tagVSphereRestore_DiskDataStore* m_pDiskDataStores;
    uint32_t m_vmDiskCount;
    int32_t m_PowerOnVM;
    int32_t m_RestoreToOriginal;
};
static_assert(sizeof(VSphereRestore_JobScript) == 136);
static_assert(offsetof(VSphereRestore_JobScript, m_pDiskDataStores) == 112);
static_assert(offsetof(VSphereRestore_JobScript, m_RestoreToOriginal) == 128);

struct QXRESTVOLAPP {
    uint32_t ulFileSystem;
    uint32_t ulSubSessNum;
    wchar_t* pwszPath;
    int64_t lVolAppSize;
    uint32_t nVolItemAppComp;
    tagQxVolItemAppComp* pVolItemAppCompList;
    uint32_t nDestItemCount;
    tagQxVolItemAppComp* pDestItemList;
    wchar_t* pDestVolumeName;
    uint32_t nFilterItems;
    tagZWFILTER_FILE* pvFilterList;
    uint32_t OnConflictMethod;
    uint32_t fOptions;
    tagQXRESTOREOPTION_EXCH* pRestoreOption_Exch;
    tagQXRESTOREOPTION_SP* pRestoreDest_SP;
};
static_assert(sizeof(QXRESTVOLAPP) == 104);
static_assert(offsetof(QXRESTVOLAPP, pvFilterList) == 72);
static_assert(offsetof(QXRESTVOLAPP, pRestoreDest_SP) == 96);

struct _QXNODE {
    wchar_t* pwszNodeName;
    wchar_t* pwszNodeAddr;
    wchar_t* pwszUserName;
    wchar_t* pwszUserPW;
    wchar_t* pwszSessPath;
    uint32_t ulSessNum;
    uint32_t nVolumeApp;
    QXBACKUPVOL* pBackupVolumeList;       // job type 0
    QXRESTVOLAPP* pRestoreVolumeAppList;  // job type 1
    uint32_t nFilterItems;
    tagZWFILTER_FILE* pvFilterList;
    uint32_t fOptions;
    tagQXBACKUPOPTION_EXCH* pBackupOption_Exch;
    tagQXBACKUPOPTION_SP* pQxSharePointOption;
    uint32_t dwEncryptTypeRestore;
    wchar_t* pwszEncryptPasswordRestore;
    VC_ESX_CREDENTIALS_JobScript m_VCESXCredentials;
    VM_Info_JobScript m_VMInfo;
    GuestHost_Credentials_JobScript m_GuestHostCredentials;
    VSphereRestore_JobScript m_VSphereRestore_JobScript;
};
static_assert(sizeof(_QXNODE) == 392);
static_assert(offsetof(_QXNODE, pvFilterList) == 72);
static_assert(offsetof(_QXNODE, pwszEncryptPasswordRestore) == 112);
static_assert(offsetof(_QXNODE, m_VCESXCredentials) == 120);
static_assert(offsetof(_QXNODE, m_VMInfo) == 168);
static_assert(offsetof(_QXNODE, m_GuestHostCredentials) == 240);
static_assert(offsetof(_QXNODE, m_VSphereRestore_JobScript) == 256);

struct _QXJOBSCRIPT {
    uint32_t ulVersion;
    uint32_t ulShrMemID;  // the job id
    uint32_t usJobType;   // kJobType*
    uint32_t nNodeItems;
    _QXNODE* pQxNodeList;
    wchar_t* pwszDestPath;
    wchar_t* pwszUserName;
    wchar_t* pwszPassword;
    wchar_t* pwszUserName_2;
    wchar_t* pwszPassword_2;
    wchar_t* pwszComments;
    wchar_t* pwszBeforeJob;
    wchar_t* pwszPostSnapshotCmd;
    wchar_t* pwszAfterJob;
    wchar_t* pwszPrePostUser;
    wchar_t* pwszPrePostPassword;
    uint32_t usPreExitCode;
    uint32_t usJobMethod;  // 0 full, 1 incremental, 2 resync
    uint32_t usRestPoint;
    uint32_t fOptions;
    uint32_t dwCompressionLevel;
    uint32_t dwJobHistoryDays;
    uint32_t dwSqlLogDays;
    uint32_t dwExchangeLogDays;
    uint32_t dwEncryptType;
    wchar_t* pwszEncryptPassword;
    uint32_t dwEncryptTypeCopySession;
    wchar_t* pwszEncryptPasswordCopySession;
    uint32_t dwThroughoutThrottling;
    uint32_t ulJobAttribute;
    wchar_t* launcherInstanceUUID;
    uint32_t ulPreAllocationSpace;
};
static_assert(sizeof(_QXJOBSCRIPT) == 200);
static_assert(offsetof(_QXJOBSCRIPT, usPreExitCode) == 112);
static_assert(offsetof(_QXJOBSCRIPT, pwszEncryptPassword) == 152);
static_assert(offsetof(_QXJOBSCRIPT, pwszEncryptPasswordCopySession) == 168);
static_assert(offsetof(_QXJOBSCRIPT, launcherInstanceUUID) == 184);
static_assert(offsetof(_QXJOBSCRIPT, ulPreAllocationSpace) == 192);

// Job types (usJobType, and the job monitor's job type).
constexpr uint32_t kJobTypeBackup = 0;
constexpr uint32_t kJobTypeRestore = 1;
constexpr uint32_t kJobTypeCopy = 2;
constexpr uint32_t kJobTypeVmBackup = 3;
constexpr uint32_t kJobTypeNodeBackup = 4;
constexpr uint32_t kJobTypeArchive = 8;
constexpr uint32_t kJobTypeArchivePurge = 9;
constexpr uint32_t kJobTypeArchiveRestore = 10;
constexpr uint32_t kJobTypeCatalogGenerator = 11;
constexpr uint32_t kJobTypeCatalog = 13;
constexpr uint32_t kJobTypeArchiveCatalogSync = 14;
