// The VM-information sync cache: each VM information record that reaches the
// backup history (QxUpdateHistoryVMInfo) is appended to
// <install>\DataSync\data_sync_vminfo.xml while "vsPhereFullSyncFinished.mark"
// exists; the central management service takes the cache through
// QxGetCachedVmInfo4Trans, which renames it to the transfer file, deletes that
// with QxDeleteVmInfoTransFile, and may ask for a file of every VM information
// file of the history (QxGetAllVmInfo4Trans, QxDeleteAllVmInfoTransFile).
//
// Files (root VMInfoLst, one VMInfoXml element per record, oldest first):
//   data_sync_vminfo.xml        the cache
//   data_sync_vminfo_trans.xml  the transfer file: the cache renamed for hand-over
//   data_sync_vminfo_full.xml   the full synchronisation file
// While a transfer file is not deleted it is offered again and new records
// stay in the cache for the next hand-over, so each record is handed over once.
//
// One instance per process, made on first use and kept; its methods may be
// called from any thread.
#pragma once

#include <mutex>
#include <string>

#include "CoreFuncsDataSync.h"
#include "DataSync/SyncCommon.h"
#include "DataSync/VmInfoXml.h"
#include "Runtime/XmlParserApi.h"
#include "WinTypes.h"

class QxBackupVMInfoSync {
public:
    // The instance, made with its paths on the first call; null when the
    // installation path cannot be read (the next call tries again).
    static QxBackupVMInfoSync* GetInstance();

    // Appends one record to the cache while the mark exists: 0 when added or
    // not to be added; 0xFFFFFFFF when the mutex or the empty cache fails;
    // else the append's code.
    DWORD AddVmInfo2CacheFile(const VMInfoRecord& record);
    // The hand-over: the transfer file's path, "" when there is nothing,
    // "ERROR" on failure.
    std::wstring GetCachedVmInfo4Trans();
    // Builds the full synchronisation file: 0, 999 when the history holds no
    // VM information (the file is then empty), 1 on failure.
    DWORD GetAllBackupVmInfo2CacheFile(const std::wstring& fullPath);
    // Deletes the transfer file under its mutex: 0, else 1.
    DWORD DeleteVmInfoTransFile();
    // Deletes the full synchronisation file: 0, else 1.
    DWORD DeleteAllVmInfoTransFile();

    static void ConvertVmInfoXml2Node(const VMInfoRecord& record, XmlParserNode& tree);
    // Writes a file with an empty VMInfoLst root. REQUIRES: the file's mutex.
    DWORD CreateEmptyVMinfoSyncFile(const std::wstring& path);
    // Appends one VMInfoXml tree to the VMInfoLst file at path.
    // REQUIRES: the file's mutex.
    DWORD UpdateNewBackupVMInfo(const std::wstring& path, const XmlParserNode& tree);
    // Copies the vmInfo*.xml files of a folder into the target: 0 with their
    // count, else 1 (the target then deleted).
    DWORD GetBackupVmInfoByPath(const std::wstring& folder, DWORD& count, const std::wstring& target);
    DWORD UpdateNewBackupVMInfoByHistoryFile(const std::wstring& file, const std::wstring& target);

    const std::wstring& HistoryFolder() const { return m_files.history; }
    const std::wstring& CacheFilePath() const { return m_files.cache; }
    const std::wstring& TransFilePath() const { return m_files.trans; }
    const std::wstring& FullFilePath() const { return m_files.full; }
    const std::wstring& MarkFilePath() const { return m_files.mark; }

private:
    friend QxBackupVMInfoSync* datasync::SyncInstance<QxBackupVMInfoSync>();
    QxBackupVMInfoSync();
    QxBackupVMInfoSync(const QxBackupVMInfoSync&) = delete;
    QxBackupVMInfoSync& operator=(const QxBackupVMInfoSync&) = delete;

    DWORD setPath();
    // REQUIRES: m_parserLock.
    DWORD GetXmlParserApi();

    std::mutex m_parserLock;  // one thread at a time uses the parser
    CXmlParserApi m_xml;
    datasync::SyncFilePaths m_files;
};
