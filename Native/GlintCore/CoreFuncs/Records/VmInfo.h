// The VM information record of a host-based backup, its file form and its
// place in the backup history: <install>\BackupHistory[\<machine>]\vmInfo<N>.xml
// beside BackupInfo<N>.xml. Every new record is also handed to the
// VM-information sync cache (DataSync/VmInfoSync.h).
//
// File form, written and read through XmlParseLib (elements carry their
// values as text, no attributes):
//   <VMInfoXml>
//     <SessionUniqueID/> <AppType/>
//     <VCenter>  <ServerName/> <UserName/> <VIPort/> <Protocol/> <IgnoreCertificate/> </VCenter>
//     <N_ESX>    (the same children as VCenter) </N_ESX>
//     <VM> <VmName/> <VmUUID/> <VmHost/> <VmVMX/> <VmESXHost/> <VmInstUUID/> <VmGuestOS/>
//          <VmIp/> <VmResourcePool/> <PowerState/> </VM>
//     <GuestOS> <VMUserName/> <OSTypeString/> <OSTypeValue/> </GuestOS>
//   </VMInfoXml>
// Numbers as signed decimal; flags "1" or "0". The record holds no password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreFuncsRecords.h"
#include "ModuleLog.h"
#include "Runtime/XmlParserApi.h"
#include "WinTypes.h"
#include "XmlParseLib.h"


// The worker behind the VM information exports: made on the caller's stack
// for one call, with the caller's log.
class QxVmInfo {
public:
    explicit QxVmInfo(CModuleLog& log);
    ~QxVmInfo();
    QxVmInfo(const QxVmInfo&) = delete;
    QxVmInfo& operator=(const QxVmInfo&) = delete;

    DWORD GetXmlParserApi();
    DWORD UpdateVmInfoXml(const VMInfoRecord& record, const std::wstring& path);
    DWORD ReadVmInfoXml(const std::wstring& path, VMInfoRecord& record);
    // <install>\BackupHistory[\<subfolder>]: 0, 87 for a subfolder that is not
    // one path component, or the installation path's error.
    DWORD GetBackupHistoryPath(std::wstring& path, const wchar_t* subfolder);
    // Nonzero when the file's record time lies less than days before now
    // (or after now).
    BOOL IsFileValidInDays(const std::wstring& path, DWORD days);
    // The folder's vmInfo*.xml files, full paths, in ascending number order.
    DWORD GetVmInfoHistoryWithSort(const std::wstring& folder, std::vector<std::wstring>& list);
    DWORD GetLastHistoryBackupInfoNo(DWORD& number, const wchar_t* subfolder);
    DWORD UpdateHistoryVmInfo(const std::wstring& folder, const VMInfoRecord& record, DWORD number,
                              DWORD retentionValue, LONG retentionMode);

private:
    CModuleLog& m_log;
    CXmlParserApi m_xml;
};
