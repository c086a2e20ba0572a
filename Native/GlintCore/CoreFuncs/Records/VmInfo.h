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

#include "DataSync/XmlParserApi.h"
#include "ModuleLog.h"
#include "WinTypes.h"
#include "XmlParseLib.h"

// VCenter and N_ESX.
struct VMInfoServer {
    std::wstring ServerName;
    std::wstring UserName;
    uint32_t VIPort = 0;
    std::wstring Protocol;
    uint32_t IgnoreCertificate = 0;  // nonzero: the server's certificate is not checked

    bool operator==(const VMInfoServer&) const = default;
};

struct VMInfoMachine {
    std::wstring VmName;
    std::wstring VmUUID;
    std::wstring VmHost;
    std::wstring VmVMX;
    std::wstring VmESXHost;
    std::wstring VmInstUUID;
    std::wstring VmGuestOS;
    std::wstring VmIp;
    std::wstring VmResourcePool;
    uint32_t PowerState = 0;  // nonzero: powered on

    bool operator==(const VMInfoMachine&) const = default;
};

struct VMInfoGuest {
    std::wstring VMUserName;
    std::wstring OSTypeString;
    uint32_t OSTypeValue = 0;

    bool operator==(const VMInfoGuest&) const = default;
};

struct VMInfoRecord {
    std::wstring SessionUniqueID;  // the backup's session GUID
    uint32_t AppType = 0;
    VMInfoServer VCenter;
    VMInfoServer N_ESX;
    VMInfoMachine VM;
    VMInfoGuest GuestOS;

    bool operator==(const VMInfoRecord&) const = default;
};

// The VMInfoXml tree of a record, children in the file's order.
XmlParserNode VmInfoToTree(const VMInfoRecord& record);
// Fills the record from a VMInfoXml tree: children matched by name without
// case, unknown ones ignored; members whose elements are missing keep their
// values; a number with empty text reads 0, else its leading decimal digits
// (with a sign); a flag reads 0 for an empty text, else 1 when the number is
// nonzero.
void VmInfoFromTree(const XmlParserNode& root, VMInfoRecord& record);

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

extern "C" {
// Writes the record as the file at path (replaced atomically). 87 for a null
// argument; else the parser's code.
DWORD QxWriteVMInfoXml(const VMInfoRecord* record, const wchar_t* path);
// Fills the record from the file (members whose elements are missing keep
// their values). 87 for a null argument; else the parser's code.
DWORD QxReadVMInfoXml(const wchar_t* path, VMInfoRecord* record);
// Writes vmInfo<N>.xml into the history folder (its subfolder created with all
// missing parents), applies the retention (mode 0: by age in days, else by
// count; R counts the new file) to the folder's VM information files and hands
// the record to the VM-information sync cache, whatever the write's result.
// 0; 87 for a null record or a subfolder that is not one path component; 10
// when the subfolder cannot be created; else the error.
DWORD QxUpdateHistoryVMInfo(const VMInfoRecord* record, DWORD number, DWORD retentionValue, LONG retentionMode,
                            const wchar_t* subfolder);
// The highest N of the folder's BackupInfo<N>.xml files. 0; 87 for a null
// pointer or a bad subfolder; the listing's error (also when no file
// matches); 10 for a history file name without a number.
DWORD QxGetLastHistoryBackupNo(DWORD* number, const wchar_t* subfolder);
}
