// CQorGlintDev, the backup destination device: prepares a destination folder
// (creates or links its "BackupDev.sig"), reaches a shared folder with the
// credentials kept in the signatures, keeps the links of neighbouring folders
// up to date, reads and writes the folder's "NodeInfo", and walks destination
// chains.
//
// The signature operations (format: DevSigFormat.h) and the device's own
// operations live in DevSig.cpp and QorGlintDev.cpp; the chain walks and the
// job-side services are built in files of their own against this class.
//
// Every operation returns 0 or a Win32 code (or one of the codes of
// DevSigFormat.h), or a BOOL with the reason of a FALSE in the thread's last
// error, and logs its failures to the object's "CoreFuncs" module log with its
// qualified name ("CQorGlintDev::TryToAccess") as the first "%s". No credential
// ever reaches a log line.
//
// REQUIRES: one object is used by one thread at a time. Objects are cheap to
// make per call; the drive map reflects the drive letters at construction.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ActivityLog/ActivityLogLib.h"
#include "CoreFuncsDestinations.h"
#include "Destinations/DevSigFile.h"
#include "Destinations/DevSigFormat.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

class CQorGlintDev : public IQorGlintDev {
public:
    // Fills the drive map, loads the activity-log library (missing: no
    // activity messages, no failure).
    CQorGlintDev();
    ~CQorGlintDev() override;
    CQorGlintDev(const CQorGlintDev&) = delete;
    CQorGlintDev& operator=(const CQorGlintDev&) = delete;

    // ---- IQorGlintDev
    void Release() override;
    DWORD InitBackupDev(const NET_CONN_INFO* current, const NET_CONN_INFO* former, DWORD jobFlag) override;
    BOOL IsBackupDev(const wchar_t* folder) override;
    BOOL IsBackupDest(const NET_CONN_INFO* record) override;
    DWORD GetAllBackupDestinations(const wchar_t* folder, std::vector<std::wstring>& folders) override;
    DWORD GetAllBackupDestinationsEx(const wchar_t* folder, std::vector<std::wstring>& folders) override;
    DWORD CheckAvailableBackupDestinations(const wchar_t* folder, std::vector<std::wstring>& folders,
                                           std::wstring& failedFolder) override;
    DWORD UpdateExistBackupDestination(const NET_CONN_INFO* record) override;
    DWORD TrackAllBackupDestinations(const NET_CONN_INFO* current, const std::vector<NET_CONN_INFO>& candidates,
                                     std::vector<NET_CONN_INFO>& chain, NET_CONN_INFO* unreachable,
                                     DWORD* driveType) override;
    DWORD TryToAccess(const NET_CONN_INFO* record) override;
    DWORD FinishAccess(const NET_CONN_INFO* record) override;
    DWORD GetNetConnFromDest(const std::wstring& folder, NET_CONN_INFO* record, BOOL prev) override;
    DWORD GetNetConnFromDestWrap(const wchar_t* folder, NET_CONN_INFO* record, BOOL prev) override;
    DWORD UpdateBackupDest(const NET_CONN_INFO* a, const NET_CONN_INFO* b, BOOL prev) override;
    BOOL CheckDestInChain(const wchar_t* folder, BOOL prev) override;
    DWORD GetNoxNodeInfo(const wchar_t* folder, NOX_NODE_INFO* info) override;
    DWORD DeleteBackupDevSig(const wchar_t* folder) override;
    DWORD FindVhdFile(const wchar_t* currentFile, const wchar_t* missingFile, std::wstring& found) override;
    DWORD InitBackupDevEx(const wchar_t* displayPath, const QORGLINT_DEV_ENTRY* current,
                          const QORGLINT_DEV_ENTRY* former, DWORD jobFlag) override;

    // ---- Signature file input and output (DevSig.cpp)
    // The 40-byte header; a short file gives ERROR_NO_MORE_ITEMS (259).
    DWORD ReadFileHeader(const CDevSigFile& file, QORGLINT_DEV_HEADER* header);
    // Opens the signature file at sigPath for reading and reads its header:
    // the open's or ReadFileHeader's error.
    DWORD ReadHeaderOfFile(const std::wstring& sigPath, QORGLINT_DEV_HEADER* header);
    // Writes the header over the file's first 40 bytes (one atomic rewrite).
    DWORD WriteFileHeader(CDevSigFile& file, const QORGLINT_DEV_HEADER& header);
    // *size = the Prev (prev TRUE) or Next entry's recorded size; with no buffer
    // or capacity < *size: 122 and only *size is valid. Otherwise the buffer is
    // zeroed and the entry read into it. An entry beyond the file's end, above
    // kDevMaxEntrySize or not well formed gives ERROR_FILE_CORRUPT (1392).
    // A size of 0 reads nothing and succeeds.
    DWORD ReadFileEntry(const CDevSigFile& file, BYTE* buffer, DWORD capacity, DWORD* size, BOOL prev);
    // Opens the signature at sigPath and reads the entry into a new block
    // (*entry null on failure, or when the entry's size is 0).
    DWORD ReadFileEntryEx(const std::wstring& sigPath, QORGLINT_DEV_ENTRY** entry, BOOL prev);
    DWORD ReadFileEntryEx(const std::wstring& sigPath, DevEntryPtr* entry, BOOL prev);
    // Replaces the Prev or Next entry (the other one is kept intact, moved when
    // the Prev entry changes size) in one atomic rewrite.
    DWORD WriteFileEntry(CDevSigFile& file, const QORGLINT_DEV_ENTRY* entry, BOOL prev);
    DWORD WriteFileEntryEx(const std::wstring& sigPath, const QORGLINT_DEV_ENTRY* entry, BOOL prev);
    // Reaches the record's folder (TryToAccess) and reads its signature header.
    DWORD GetBackupDestHeader(const NET_CONN_INFO* record, QORGLINT_DEV_HEADER* header);
    // Builds an entry for the record: volume-GUID form of the path, drive type
    // of the path as given, enciphered credentials, zero linked GUID.
    DWORD GetBackupDestEntry(const NET_CONN_INFO* record, QORGLINT_DEV_ENTRY** entry);
    DWORD GetBackupDestEntry(const NET_CONN_INFO* record, DevEntryPtr* entry);
    // Decodes an entry into the record (fields of size 0 are left alone).
    DWORD GetNetConnFromDestEntry(const QORGLINT_DEV_ENTRY* entry, NET_CONN_INFO* record);
    // The Prev or Next link of an open signature; size 0: 0 and *record untouched.
    DWORD GetPrevNextBackupDest(const CDevSigFile& file, NET_CONN_INFO* record, BOOL prev);
    // TRUE when the header reads and has a Prev or a Next entry.
    BOOL IsDestInBackupChain(const std::wstring& sigPath);
    BOOL CheckNextPrevExist(const std::wstring& sigPath, BOOL prev);
    // GetFileAttributesW succeeds (a bare volume GUID path gets its final "\").
    BOOL CheckFileExist(const std::wstring& path);
    // A local path re-rooted on its volume GUID name ("\\?\Volume{...}\rest");
    // remote paths and paths that cannot be converted come back unchanged.
    DWORD GetVolumeGuidPath(const std::wstring& path, std::wstring& converted);
    // The inverse, through the drive map.
    DWORD GetPathFromVolumeGuidPath(const std::wstring& stored, std::wstring& path);
    // The signature of a first destination (folder in volume-GUID form).
    DWORD CreateBackupDevSig(const std::wstring& folder, DWORD jobFlag, const std::wstring& displayPath);
    // Links the current folder after the former one (and before the former's
    // consistent successor).
    DWORD UpdateBackupDevSig(const QORGLINT_DEV_ENTRY* current, const QORGLINT_DEV_ENTRY* former);

    // ---- Device operations (QorGlintDev.cpp)
    // Fills the drive map from the drive letters whose root is a volume root.
    DWORD GetVolumeMountPoints();
    BOOL CheckDestContainBackup(const wchar_t* folder);
    DWORD UpdateNoxNodeInfo(const wchar_t* folder, const NOX_NODE_INFO* info);
    DWORD SaveNoxNodeInfo(const wchar_t* folder);
    DWORD UpdateEntryInfo(const std::wstring& folder, QORGLINT_DEV_ENTRY* entry, BOOL prev);
    DWORD UpdateBdi(const QORGLINT_DEV_ENTRY* entry);
    // Hands one activity message to the activity-log library when it is loaded.
    void WriteActivity(DWORD severity, DWORD messageId, const std::wstring& text);

    // ---- Chain operations
    DWORD GetSessPath(const std::vector<std::wstring>& folders, DWORD sessionNumber, std::wstring& path);
    BOOL MatchBackupDev(const QORGLINT_DEV_ENTRY* entry, const std::wstring& folder);
    DWORD GetSigRootPath(const std::wstring& path, std::wstring& folder);
    DWORD SetDestIntoReg(const std::vector<NET_CONN_INFO>& chain);
    DWORD GetDestFromReg(std::vector<NET_CONN_INFO>& records);
    BOOL CheckDestContainFullBackupEx(const std::wstring& folder);
    DWORD GetLargestBackupSessPath(const std::wstring& folder, std::wstring& path);

    // ---- Chain and job-side services: members added by their own files go here.
    // (begin)
    // (end)

    CModuleLog& Log() { return *m_log; }
    const std::map<std::wstring, std::wstring>& DriveMap() const { return m_driveMap; }

private:
    // volume name ("\\?\Volume{GUID}", no final "\") -> drive root ("X:\")
    std::map<std::wstring, std::wstring> m_driveMap;
    std::unique_ptr<CModuleLog> m_log;
    CActivityLogLib m_activityLog;
};
