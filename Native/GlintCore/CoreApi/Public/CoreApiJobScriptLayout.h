// The layout description and conversion rules of the job record, as the
// serialiser (XmlKit) reads them: every job program that reads a job script
// carries the same two texts. The layout is built from the structures'
// declarations (offsetof and sizeof), so it never states another layout than
// the one callers compile against.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ArchiveJobScript.h"
#include "CoreApiJobScript.h"

namespace coreapi_layout {

struct FieldDesc {
    const char* name;
    size_t offset;
    size_t size;
    std::string type;
};

struct StructLayout {
    const char* name;
    size_t size;
    std::vector<FieldDesc> fields;
};

#define NOX_JS_FIELD(S, f, type) \
    FieldDesc { #f, offsetof(S, f), sizeof(S::f), type }
#define NOX_JS_BYTES(S, f) \
    FieldDesc { #f, offsetof(S, f), sizeof(S::f), "uchar[" + std::to_string(sizeof(S::f)) + "]" }

inline const char* const kStr = "wchar_t*";

// The layouts give the size of each pointer field as it is stored.
// NOLINTBEGIN(bugprone-sizeof-expression)
inline std::vector<StructLayout> Layouts() {
    return {
        {"_QXJOBSCRIPT",
         sizeof(_QXJOBSCRIPT),
         {NOX_JS_FIELD(_QXJOBSCRIPT, ulVersion, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, ulShrMemID, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, usJobType, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, nNodeItems, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, pQxNodeList, "_QXNODE*"),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszDestPath, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszUserName, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszPassword, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszUserName_2, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszPassword_2, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszComments, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszBeforeJob, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszPostSnapshotCmd, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszAfterJob, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszPrePostUser, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszPrePostPassword, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, usPreExitCode, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, usJobMethod, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, usRestPoint, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, fOptions, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, dwCompressionLevel, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, dwJobHistoryDays, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, dwSqlLogDays, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, dwExchangeLogDays, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, dwEncryptType, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszEncryptPassword, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, dwEncryptTypeCopySession, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, pwszEncryptPasswordCopySession, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, dwThroughoutThrottling, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, ulJobAttribute, "ulong"),
          NOX_JS_FIELD(_QXJOBSCRIPT, launcherInstanceUUID, kStr),
          NOX_JS_FIELD(_QXJOBSCRIPT, ulPreAllocationSpace, "ulong")}},
        {"_QXNODE",
         sizeof(_QXNODE),
         {NOX_JS_FIELD(_QXNODE, pwszNodeName, kStr),
          NOX_JS_FIELD(_QXNODE, pwszNodeAddr, kStr),
          NOX_JS_FIELD(_QXNODE, pwszUserName, kStr),
          NOX_JS_FIELD(_QXNODE, pwszUserPW, kStr),
          NOX_JS_FIELD(_QXNODE, pwszSessPath, kStr),
          NOX_JS_FIELD(_QXNODE, ulSessNum, "ulong"),
          NOX_JS_FIELD(_QXNODE, nVolumeApp, "ulong"),
          NOX_JS_FIELD(_QXNODE, pBackupVolumeList, "QXBACKUPVOL*"),
          NOX_JS_FIELD(_QXNODE, pRestoreVolumeAppList, "QXRESTVOLAPP*"),
          NOX_JS_FIELD(_QXNODE, nFilterItems, "ulong"),
          NOX_JS_FIELD(_QXNODE, pvFilterList, "tagZWFILTER_FILE*"),
          NOX_JS_FIELD(_QXNODE, fOptions, "ulong"),
          NOX_JS_FIELD(_QXNODE, pBackupOption_Exch, "tagQXBACKUPOPTION_EXCH*"),
          NOX_JS_FIELD(_QXNODE, pQxSharePointOption, "tagQXBACKUPOPTION_SP*"),
          NOX_JS_FIELD(_QXNODE, dwEncryptTypeRestore, "ulong"),
          NOX_JS_FIELD(_QXNODE, pwszEncryptPasswordRestore, kStr),
          NOX_JS_FIELD(_QXNODE, m_VCESXCredentials, "VC_ESX_CREDENTIALS_JobScript"),
          NOX_JS_FIELD(_QXNODE, m_VMInfo, "VM_Info_JobScript"),
          NOX_JS_FIELD(_QXNODE, m_GuestHostCredentials, "GuestHost_Credentials_JobScript"),
          NOX_JS_FIELD(_QXNODE, m_VSphereRestore_JobScript, "VSphereRestore_JobScript")}},
        {"QXBACKUPVOL",
         sizeof(QXBACKUPVOL),
         {NOX_JS_FIELD(QXBACKUPVOL, pwszVolName, kStr), NOX_JS_FIELD(QXBACKUPVOL, ulFileSystem, "ulong"),
          NOX_JS_FIELD(QXBACKUPVOL, ulSessionMethod, "ulong"), NOX_JS_FIELD(QXBACKUPVOL, nVolItemAppComp, "ulong"),
          NOX_JS_FIELD(QXBACKUPVOL, pVolItemAppCompList, "tagQxVolItemAppComp*"),
          NOX_JS_FIELD(QXBACKUPVOL, fOptions, "ulong")}},
        {"tagQxVolItemAppComp",
         sizeof(tagQxVolItemAppComp),
         {NOX_JS_FIELD(tagQxVolItemAppComp, pwszFileorDir, kStr), NOX_JS_FIELD(tagQxVolItemAppComp, fOptions, "ulong"),
          NOX_JS_FIELD(tagQxVolItemAppComp, pwszCompRestPath, kStr),
          NOX_JS_FIELD(tagQxVolItemAppComp, pwszCompRestName, kStr),
          NOX_JS_FIELD(tagQxVolItemAppComp, nExchSubItemList, "ulong"),
          NOX_JS_FIELD(tagQxVolItemAppComp, pExchSubItemList, "tagQxExchSubItem*"),
          NOX_JS_FIELD(tagQxVolItemAppComp, nSPSubItem, "ulong"),
          NOX_JS_FIELD(tagQxVolItemAppComp, pSPSubItemList, "tagQxSPSubItem*")}},
        {"tagQxExchSubItem",
         sizeof(tagQxExchSubItem),
         {NOX_JS_FIELD(tagQxExchSubItem, ulItemType, "ulong"), NOX_JS_FIELD(tagQxExchSubItem, pwszItemName, kStr),
          NOX_JS_FIELD(tagQxExchSubItem, pwszMailboxName, kStr),
          NOX_JS_FIELD(tagQxExchSubItem, pwszExchangeObjectIDs, kStr),
          NOX_JS_FIELD(tagQxExchSubItem, pwszDescription, kStr)}},
        {"tagQxSPSubItem",
         sizeof(tagQxSPSubItem),
         {NOX_JS_FIELD(tagQxSPSubItem, pwszName, kStr), NOX_JS_FIELD(tagQxSPSubItem, pwszData, kStr)}},
        {"QXRESTVOLAPP",
         sizeof(QXRESTVOLAPP),
         {NOX_JS_FIELD(QXRESTVOLAPP, ulFileSystem, "ulong"), NOX_JS_FIELD(QXRESTVOLAPP, ulSubSessNum, "ulong"),
          NOX_JS_FIELD(QXRESTVOLAPP, pwszPath, kStr), NOX_JS_FIELD(QXRESTVOLAPP, lVolAppSize, "int64"),
          NOX_JS_FIELD(QXRESTVOLAPP, nVolItemAppComp, "ulong"),
          NOX_JS_FIELD(QXRESTVOLAPP, pVolItemAppCompList, "tagQxVolItemAppComp*"),
          NOX_JS_FIELD(QXRESTVOLAPP, nDestItemCount, "ulong"),
          NOX_JS_FIELD(QXRESTVOLAPP, pDestItemList, "tagQxVolItemAppComp*"),
          NOX_JS_FIELD(QXRESTVOLAPP, pDestVolumeName, kStr), NOX_JS_FIELD(QXRESTVOLAPP, nFilterItems, "ulong"),
          NOX_JS_FIELD(QXRESTVOLAPP, pvFilterList, "tagZWFILTER_FILE*"),
          NOX_JS_FIELD(QXRESTVOLAPP, OnConflictMethod, "ulong"), NOX_JS_FIELD(QXRESTVOLAPP, fOptions, "ulong"),
          NOX_JS_FIELD(QXRESTVOLAPP, pRestoreOption_Exch, "tagQXRESTOREOPTION_EXCH*"),
          NOX_JS_FIELD(QXRESTVOLAPP, pRestoreDest_SP, "tagQXRESTOREOPTION_SP*")}},
        {"tagQXRESTOREOPTION_EXCH",
         sizeof(tagQXRESTOREOPTION_EXCH),
         {NOX_JS_FIELD(tagQXRESTOREOPTION_EXCH, ulOptions, "ulong"),
          NOX_JS_FIELD(tagQXRESTOREOPTION_EXCH, ulServerVersion, "ulong"),
          NOX_JS_FIELD(tagQXRESTOREOPTION_EXCH, pwszFolder, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_EXCH, pwszAlternateServer, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_EXCH, pwszUser, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_EXCH, pwszUserPW, kStr)}},
        {"tagQXRESTOREOPTION_SP",
         sizeof(tagQXRESTOREOPTION_SP),
         {NOX_JS_FIELD(tagQXRESTOREOPTION_SP, ulOptions, "ulong"),
          NOX_JS_FIELD(tagQXRESTOREOPTION_SP, pwszDestFolder, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_SP, dwDestNodeType, "ulong"),
          NOX_JS_FIELD(tagQXRESTOREOPTION_SP, pwszDestNodeUrl, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_SP, pwszDestObjId, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_SP, pwszOwnerLogin, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_SP, pwszOwnerEmail, kStr),
          NOX_JS_FIELD(tagQXRESTOREOPTION_SP, pwszUser, kStr), NOX_JS_FIELD(tagQXRESTOREOPTION_SP, pwszUserPW, kStr)}},
        {"tagQXBACKUPOPTION_EXCH",
         sizeof(tagQXBACKUPOPTION_EXCH),
         {NOX_JS_FIELD(tagQXBACKUPOPTION_EXCH, ulOptions, "ulong")}},
        {"tagQXBACKUPOPTION_SP",
         sizeof(tagQXBACKUPOPTION_SP),
         {NOX_JS_FIELD(tagQXBACKUPOPTION_SP, ulOptions, "ulong")}},
        {"VC_ESX_CREDENTIALS_JobScript",
         sizeof(VC_ESX_CREDENTIALS_JobScript),
         {NOX_JS_FIELD(VC_ESX_CREDENTIALS_JobScript, ServerName, kStr),
          NOX_JS_FIELD(VC_ESX_CREDENTIALS_JobScript, Username, kStr),
          NOX_JS_FIELD(VC_ESX_CREDENTIALS_JobScript, Password, kStr),
          NOX_JS_FIELD(VC_ESX_CREDENTIALS_JobScript, VIport, "long"),
          NOX_JS_FIELD(VC_ESX_CREDENTIALS_JobScript, Protocol, kStr),
          NOX_JS_FIELD(VC_ESX_CREDENTIALS_JobScript, ignoreCertificate, "long")}},
        {"VM_Info_JobScript",
         sizeof(VM_Info_JobScript),
         {NOX_JS_FIELD(VM_Info_JobScript, vmName, kStr), NOX_JS_FIELD(VM_Info_JobScript, vmUUID, kStr),
          NOX_JS_FIELD(VM_Info_JobScript, vmHost, kStr), NOX_JS_FIELD(VM_Info_JobScript, vmVMX, kStr),
          NOX_JS_FIELD(VM_Info_JobScript, vmESXHost, kStr), NOX_JS_FIELD(VM_Info_JobScript, vmInstUUID, kStr),
          NOX_JS_FIELD(VM_Info_JobScript, vmGuestOS, kStr), NOX_JS_FIELD(VM_Info_JobScript, vmIP, kStr),
          NOX_JS_FIELD(VM_Info_JobScript, powerState, "long")}},
        {"GuestHost_Credentials_JobScript",
         sizeof(GuestHost_Credentials_JobScript),
         {NOX_JS_FIELD(GuestHost_Credentials_JobScript, VMUsername, kStr),
          NOX_JS_FIELD(GuestHost_Credentials_JobScript, VMPassword, kStr)}},
        {"VSphereRestore_JobScript",
         sizeof(VSphereRestore_JobScript),
         {NOX_JS_FIELD(VSphereRestore_JobScript, m_VcEsxCredentials, "VC_ESX_CREDENTIALS_JobScript"),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_vcName, kStr),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_esxName, kStr),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_nVmdkPort, "ulong"),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_vmName, kStr),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_vmResPool, kStr),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_vmConfigFile, kStr),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_vmDataStore, kStr),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_bOverwriteVM, "long"),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_pDiskDataStores, "tagVSphereRestore_DiskDataStore*"),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_vmDiskCount, "ulong"),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_PowerOnVM, "long"),
          NOX_JS_FIELD(VSphereRestore_JobScript, m_RestoreToOriginal, "long")}},
        {"tagVSphereRestore_DiskDataStore",
         sizeof(tagVSphereRestore_DiskDataStore),
         {NOX_JS_FIELD(tagVSphereRestore_DiskDataStore, m_diskUrl, kStr),
          NOX_JS_FIELD(tagVSphereRestore_DiskDataStore, m_dataStore, kStr)}},
        {"tagZWFILTER_TIMERANGE",
         sizeof(tagZWFILTER_TIMERANGE),
         {NOX_JS_FIELD(tagZWFILTER_TIMERANGE, usFilterType, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_TIMERANGE, nInclExcl, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_TIMERANGE, nFSFields, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_TIMERANGE, nTRType, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_TIMERANGE, ulStartTime, "ulong"),
          NOX_JS_FIELD(tagZWFILTER_TIMERANGE, ulEndTime, "ulong"),
          NOX_JS_FIELD(tagZWFILTER_TIMERANGE, nTimeUnit, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_TIMERANGE, nPadding1, "ushort"), NOX_JS_BYTES(tagZWFILTER_TIMERANGE, aucReserved)}},
        {"tagZWFILTER_SIZE",
         sizeof(tagZWFILTER_SIZE),
         {NOX_JS_FIELD(tagZWFILTER_SIZE, usFilterType, "ushort"), NOX_JS_FIELD(tagZWFILTER_SIZE, nInclExcl, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_SIZE, nSizeType, "ushort"), NOX_JS_FIELD(tagZWFILTER_SIZE, nMultipleType, "uchar"),
          NOX_JS_FIELD(tagZWFILTER_SIZE, nMultipleType2, "uchar"), NOX_JS_FIELD(tagZWFILTER_SIZE, ulLowSize, "ulong"),
          NOX_JS_FIELD(tagZWFILTER_SIZE, ulHighSize, "ulong"), NOX_JS_FIELD(tagZWFILTER_SIZE, ulLowSize2, "ulong"),
          NOX_JS_FIELD(tagZWFILTER_SIZE, ulHighSize2, "ulong"), NOX_JS_BYTES(tagZWFILTER_SIZE, aucReserved)}},
        {"tagZWFILTER_ATTRIBUTE",
         sizeof(tagZWFILTER_ATTRIBUTE),
         {NOX_JS_FIELD(tagZWFILTER_ATTRIBUTE, usFilterType, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_ATTRIBUTE, nInclExcl, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_ATTRIBUTE, fAttribute, "ulong"), NOX_JS_BYTES(tagZWFILTER_ATTRIBUTE, aucReserved)}},
        {"tagZWFILTER_FILE",
         sizeof(tagZWFILTER_FILE),
         {NOX_JS_FIELD(tagZWFILTER_FILE, usFilterType, "ushort"), NOX_JS_FIELD(tagZWFILTER_FILE, nInclExcl, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_FILE, nItems, "ulong"), NOX_JS_FIELD(tagZWFILTER_FILE, pszNameList, kStr),
          NOX_JS_FIELD(tagZWFILTER_FILE, usDataSize, "ushort"), NOX_JS_BYTES(tagZWFILTER_FILE, aucReserved)}},
        {"tagZWFILTER_DIR",
         sizeof(tagZWFILTER_DIR),
         {NOX_JS_FIELD(tagZWFILTER_DIR, usFilterType, "ushort"), NOX_JS_FIELD(tagZWFILTER_DIR, nInclExcl, "ushort"),
          NOX_JS_FIELD(tagZWFILTER_DIR, nItems, "ulong"), NOX_JS_FIELD(tagZWFILTER_DIR, pszNameList, kStr),
          NOX_JS_FIELD(tagZWFILTER_DIR, usDataSize, "ushort"), NOX_JS_BYTES(tagZWFILTER_DIR, aucReserved)}},
        // The archive job record and its parts.
        {"_QXARCHIVEJOBSCRIPT",
         sizeof(_QXARCHIVEJOBSCRIPT),
         {NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, ulVersion, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, ulShrMemID, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, usJobType, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, nNodeItems, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszBackupSessionPath, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pQxNodeList, "_QXARCHIVEQXNODE*"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszBackupDestUserName, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszBackupDestPassword, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pDiskDest, "_QXARCHIVEDISKDESTINFO*"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pCloudDest, "_QXARCHIVECLOUDDESTINFO*"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, dwDestType, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszComments, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszBeforeJob, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszAfterJob, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszPrePostUser, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszPrePostPassword, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszEncrptionPassword, kStr),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, usPreExitCode, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, usJobMethod, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, usRestPoint, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, fOptions, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, dwCompressionLevel, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, dwJobHistoryDays, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, dwArchiveLogDays, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, ftPurgeFileBeforeThisDate, "int64"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, dwEncryptionEnabled, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, dwproductType, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEJOBSCRIPT, pwszvmInstanceUUID, kStr)}},
        {"_QXARCHIVEQXNODE",
         sizeof(_QXARCHIVEQXNODE),
         {NOX_JS_FIELD(_QXARCHIVEQXNODE, pwszNodeName, kStr), NOX_JS_FIELD(_QXARCHIVEQXNODE, pwszNodeAddr, kStr),
          NOX_JS_FIELD(_QXARCHIVEQXNODE, pwszUserName, kStr), NOX_JS_FIELD(_QXARCHIVEQXNODE, pwszUserPW, kStr),
          NOX_JS_FIELD(_QXARCHIVEQXNODE, pwszSessPath, kStr), NOX_JS_FIELD(_QXARCHIVEQXNODE, ulSessNum, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEQXNODE, nVolumeApp, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEQXNODE, pArchiveVolumeAppList, "_QXARCHIVESOURCE*"),
          NOX_JS_FIELD(_QXARCHIVEQXNODE, pRestoreVolumeAppList, "_QXARCHIVERESTVOLAPP*"),
          NOX_JS_FIELD(_QXARCHIVEQXNODE, nFilterItems, "ulong"), NOX_JS_FIELD(_QXARCHIVEQXNODE, pvFilterList, "void*"),
          NOX_JS_FIELD(_QXARCHIVEQXNODE, fOptions, "ulong")}},
        {"_QXARCHIVESOURCE",
         sizeof(_QXARCHIVESOURCE),
         {NOX_JS_FIELD(_QXARCHIVESOURCE, fOptions, "ulong"), NOX_JS_FIELD(_QXARCHIVESOURCE, nVolItemAppComp, "ulong"),
          NOX_JS_FIELD(_QXARCHIVESOURCE, pwszVolName, kStr),
          NOX_JS_FIELD(_QXARCHIVESOURCE, pVolItemAppCompList, "_QXARCHIVEBACKUPVOLAPP*")}},
        {"_QXARCHIVEBACKUPVOLAPP",
         sizeof(_QXARCHIVEBACKUPVOLAPP),
         {NOX_JS_FIELD(_QXARCHIVEBACKUPVOLAPP, fOptions, "ulong"),
          NOX_JS_FIELD(_QXARCHIVEBACKUPVOLAPP, pwszFileorDir, kStr),
          NOX_JS_FIELD(_QXARCHIVEBACKUPVOLAPP, pvFilterList, "void*"),
          NOX_JS_FIELD(_QXARCHIVEBACKUPVOLAPP, nFilterItems, "ulong")}},
        {"_QXARCHIVERESTVOLAPP",
         sizeof(_QXARCHIVERESTVOLAPP),
         {NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, fOptions, "ulong"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, OnConflictMethod, "ulong"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, ulSubSessNum, "ulong"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, ulFileSystem, "ulong"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, lVolAppSize, "int64"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, pDestVolumeName, kStr), NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, pwszPath, kStr),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, nDestItemCount, "ulong"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, pDestItemList, "_QXARCHIVERESTOREVOLITEMAPPCOMP*"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, nVolItemAppComp, "ulong"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, pVolItemAppCompList, "_QXARCHIVERESTOREVOLITEMAPPCOMP*"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, pvFilterList, "tagZWFILTER_FILE*"),
          NOX_JS_FIELD(_QXARCHIVERESTVOLAPP, nFilterItems, "ulong")}},
        {"_QXARCHIVERESTOREVOLITEMAPPCOMP",
         sizeof(_QXARCHIVERESTOREVOLITEMAPPCOMP),
         {NOX_JS_FIELD(_QXARCHIVERESTOREVOLITEMAPPCOMP, pwszFileorDir, kStr),
          NOX_JS_FIELD(_QXARCHIVERESTOREVOLITEMAPPCOMP, fOptions, "ulong"),
          NOX_JS_FIELD(_QXARCHIVERESTOREVOLITEMAPPCOMP, ulFileVersion, "ulong")}},
        {"_QXARCHIVEDISKDESTINFO",
         sizeof(_QXARCHIVEDISKDESTINFO),
         {NOX_JS_FIELD(_QXARCHIVEDISKDESTINFO, pwszDestpath, kStr),
          NOX_JS_FIELD(_QXARCHIVEDISKDESTINFO, pwszUserName, kStr),
          NOX_JS_FIELD(_QXARCHIVEDISKDESTINFO, pwszPassword, kStr)}},
        {"_QXARCHIVECLOUDDESTINFO",
         sizeof(_QXARCHIVECLOUDDESTINFO),
         {NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, bUseProxy, "long"),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszProxyServerName, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, dwProxyServerPort, "ulong"),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, bproxyRequiresAuth, "long"),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszProxyPassword, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszproxyUserName, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszCloudBucketName, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszCloudDisplayBucketName, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszCloudBucketRegionName, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, dwCloudVendorType, "ulong"),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszVendorHostname, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszVendorUsername, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszVendorPassword, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszVendorCertificatePath, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszCertificatePassword, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, pwszCloudVendorURL, kStr),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, dwVendorPort, "ulong"),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, dwDestinationProperties, "ulong"),
          NOX_JS_FIELD(_QXARCHIVECLOUDDESTINFO, dwCloudVendorSubType, "ulong")}},
    };
}
// NOLINTEND(bugprone-sizeof-expression)

#undef NOX_JS_FIELD
#undef NOX_JS_BYTES

// The layout description, built from the declarations above.
inline std::wstring LayoutText() {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<StructureDescription version=\"1.0\">\n";
    for (const StructLayout& s : Layouts()) {
        x += "  <JSStruct name=\"" + std::string(s.name) + "\" size=\"" + std::to_string(s.size) +
             "\" description=\"\" restrict=\"\" numOfItems=\"" + std::to_string(s.fields.size()) + "\">\n";
        for (const FieldDesc& f : s.fields)
            x += "    <JSStructItem name=\"" + std::string(f.name) + "\" size=\"" + std::to_string(f.size) +
                 "\" offset=\"" + std::to_string(f.offset) + "\" type=\"" + f.type +
                 "\" description=\"\" restrict=\"\"/>\n";
        x += "  </JSStruct>\n";
    }
    x += "</StructureDescription>\n";
    std::wstring w(x.begin(), x.end());  // the text is ASCII
    return w;
}

// The conversion rules.
inline constexpr const wchar_t kRules[] =
    LR"(<?xml version="1.0" encoding="UTF-16"?>
<ConvertRuleDesc>
  <Rules name="_QXJOBSCRIPT">
    <RuleItem name="pQxNodeList" type="StructArrayPtr" structname="_QXNODE" num="nNodeItems"/>
  </Rules>
  <Rules name="_QXNODE">
    <RuleItem name="pBackupVolumeList" type="StructArrayPtr" structname="QXBACKUPVOL" num="nVolumeApp" ref="_QXJOBSCRIPT.usJobType" refvalue="0"/>
    <RuleItem name="pRestoreVolumeAppList" type="StructArrayPtr" structname="QXRESTVOLAPP" num="nVolumeApp" ref="_QXJOBSCRIPT.usJobType" refvalue="1"/>
    <RuleItem name="pvFilterList" type="StructArrayPtr" structname="tagZWFILTER_FILE" num="nFilterItems"/>
  </Rules>
  <Rules name="QXBACKUPVOL">
    <RuleItem name="pVolItemAppCompList" type="StructArrayPtr" structname="tagQxVolItemAppComp" num="nVolItemAppComp"/>
  </Rules>
  <Rules name="QXRESTVOLAPP">
    <RuleItem name="pVolItemAppCompList" type="StructArrayPtr" structname="tagQxVolItemAppComp" num="nVolItemAppComp"/>
    <RuleItem name="pDestItemList" type="StructArrayPtr" structname="tagQxVolItemAppComp" num="nDestItemCount"/>
    <RuleItem name="pvFilterList" type="StructArrayPtr" structname="tagZWFILTER_FILE" num="nFilterItems"/>
  </Rules>
  <Rules name="tagQxVolItemAppComp">
    <RuleItem name="pExchSubItemList" type="StructArrayPtr" structname="tagQxExchSubItem" num="nExchSubItemList"/>
  </Rules>
  <Rules name="tagZWFILTER_FILE">
    <RuleItem name="tagZWFILTER_FILE" type="RelocateStructName" structname="tagZWFILTER_FILE" ref="usFilterType" refvalue="2"/>
    <RuleItem name="tagZWFILTER_FILE" type="RelocateStructName" structname="tagZWFILTER_DIR" ref="usFilterType" refvalue="3"/>
    <RuleItem name="tagZWFILTER_FILE" type="RelocateStructName" structname="tagZWFILTER_TIMERANGE" ref="usFilterType" refvalue="4"/>
    <RuleItem name="tagZWFILTER_FILE" type="RelocateStructName" structname="tagZWFILTER_ATTRIBUTE" ref="usFilterType" refvalue="5"/>
    <RuleItem name="tagZWFILTER_FILE" type="RelocateStructName" structname="tagZWFILTER_SIZE" ref="usFilterType" refvalue="7"/>
    <RuleItem name="pszNameList" type="ConvertNameList" num="nItems"/>
  </Rules>
  <Rules name="tagZWFILTER_DIR">
    <RuleItem name="pszNameList" type="ConvertNameList" num="nItems"/>
  </Rules>
  <Rules name="VSphereRestore_JobScript">
    <RuleItem name="m_pDiskDataStores" type="StructArrayPtr" structname="tagVSphereRestore_DiskDataStore" num="m_vmDiskCount"/>
  </Rules>
  <Rules name="_QXARCHIVEQXNODE">
    <RuleItem name="pArchiveVolumeAppList" type="StructArrayPtr" structname="_QXARCHIVESOURCE" num="nVolumeApp" ref="_QXARCHIVEJOBSCRIPT.usJobType" refvalue="8"/>
    <RuleItem name="pRestoreVolumeAppList" type="StructArrayPtr" structname="_QXARCHIVERESTVOLAPP" num="nVolumeApp" ref="_QXARCHIVEJOBSCRIPT.usJobType" refvalue="10"/>
  </Rules>
  <Rules name="_QXARCHIVESOURCE">
    <RuleItem name="pVolItemAppCompList" type="StructArrayPtr" structname="_QXARCHIVEBACKUPVOLAPP" num="nVolItemAppComp"/>
  </Rules>
  <Rules name="_QXARCHIVERESTVOLAPP">
    <RuleItem name="pVolItemAppCompList" type="StructArrayPtr" structname="_QXARCHIVERESTOREVOLITEMAPPCOMP" num="nVolItemAppComp"/>
    <RuleItem name="pDestItemList" type="StructArrayPtr" structname="_QXARCHIVERESTOREVOLITEMAPPCOMP" num="nDestItemCount"/>
    <RuleItem name="pvFilterList" type="StructArrayPtr" structname="tagZWFILTER_FILE" num="nFilterItems"/>
  </Rules>
</ConvertRuleDesc>
)";

}  // namespace coreapi_layout
