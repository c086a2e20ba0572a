// The parser of the backup write command stream (Session/BackupCommand.h) and
// the writer of one session on a backup destination: the index file, the
// session folder, the disk images with their link files, the metadata block
// files and, once the stream has ended, the session map. In read mode it only
// locates an existing session's folder and opens its session map.
//
// The stream may be cut anywhere: a command record or a sector of disk data
// that a piece cut in two waits in a 4 MiB cache for the next piece, so the
// files written do not depend on how the stream was cut.
//
// A session is complete when its session map "SessionMap.dsc" exists: the
// map is written, whole or not at all, only when the stream ended with
// CMD_EOS and nothing failed. A session folder without a map is an
// incomplete session (a cut-off or failed backup).
//
// One thread at a time (the writer thread of the owning session, or the
// caller's); no lock inside. The written-bytes counters are atomics that other
// threads read.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BlockIo/EncryptPro.h"
#include "KernelObjects.h"
#include "Session/SessionDiskImage.h"
#include "Store/DescFile.h"
#include "Store/MetaDataFile.h"
#include "WinTypes.h"

class IMergeCallback;
class IEventMessage;
class CVHDMetaFile;

class CBLISession {
public:
    static constexpr DWORD kCacheSize = 4194304;
    // The phases of the purge by phases (Purge/PurgeByPhases.h, where they
    // are defined): merge a queued session's disks into its child's, then
    // relink the chain around it and delete it. 0 or an error code.
    static DWORD PurgePhase1(const std::wstring& dest, DWORD session, IMergeCallback* callback, IEventMessage* context);
    static DWORD PurgePhase2(const std::wstring& dest, DWORD session, DWORD force);
    // Tests: how long a starting session waits for a purge to stop (0: the default, 300 s).
    static void SetPurgeStopWaitForTesting(DWORD milliseconds);
    // Run with the destination root once a session opened for reading or
    // writing holds its destination (no purge runs there then): the purge
    // sets it, to finish the disk moves of a purge cut while it made them.
    // Its failure is logged only. Null (the default): nothing runs.
    using DestinationHeldHook = DWORD (*)(const std::wstring& root);
    static void SetDestinationHeldHook(DestinationHeldHook hook);

    CBLISession() = default;
    ~CBLISession();
    CBLISession(const CBLISession&) = delete;
    CBLISession& operator=(const CBLISession&) = delete;

    // Write mode for a new session: root (a backslash appended when missing)
    // and its reserved number.
    void Init(const std::wstring& root, DWORD session);
    // Read mode: finds the session's folder through its index file and opens
    // its session map. 0; 0xF0000006 when no index file is found; else the
    // map's open error (also kept as the last error).
    DWORD Open(const std::wstring& root, DWORD session);
    // Parses the next piece of the stream. 0 when every byte was consumed or
    // cached; 0xFFFFFFFF when the cache would overflow (nothing taken);
    // 0xF0000007 for a failed command record; else the failed write's code.
    // After the first failure every call returns that failure.
    DWORD Write(const BYTE* data, DWORD length);
    // Ends the session (safe to call twice): flushes the cache, closes the
    // disks, writes the session map when the stream was complete, and lets the
    // backup/restore mutex go. FALSE when anything failed, when the stream did
    // not end with CMD_EOS (last error ERROR_HANDLE_EOF when nothing else
    // failed), or when an earlier failure left a last error.
    BOOL Close();
    // Why Close will fail, as far as it is known before closing: the last
    // error, or ERROR_HANDLE_EOF for a new session whose stream has not ended
    // with CMD_EOS; 0 when nothing is known to fail.
    DWORD PendingCloseError() const;
    // The backup size of an open disk (no rounding). The image's result, or
    // FALSE when the disk is not open.
    BOOL SetBackupDataSize(ULONGLONG size, DWORD disk);
    // Hands the job's activity-log object to the session map writer and every
    // disk, open or later created. Always 0.
    DWORD SetActivityLog(IEventMessage* log);

    // Gives up the calling thread's ownership of the backup/restore mutex
    // while keeping it open (it still marks the destination busy until
    // Close). The writer thread calls it before it ends, so that the mutex is
    // not left abandoned by a thread that is gone.
    void ReleaseLockOwnership() {
        if (m_backupMutex) m_backupMutex->Release();
    }
    // Whether the stream's CMD_INIT_BACKUP took the backup/restore mutex.
    bool HoldsBackupLock() const { return m_backupMutex != nullptr; }

    // Settings set by the owning session before the stream starts.
    void SetEncryptInfo(const ENC_INFO* info);
    void SetDiskFormat(DWORD format) { m_ulDiskFormat = format; }
    void SetMaxWriteThroughput(ULONGLONG bytes) { m_ullMaxThroughput = bytes; }

    DWORD GetSessionNumber() const { return m_ulSessionNumber; }
    DWORD GetLastErrorCode() const { return m_ulLastError; }
    const std::wstring& GetSessionFolder() const { return m_strSessionFolder; }
    const std::wstring& GetFoundSessionFolder() const { return m_strFoundSessionFolder; }
    const ENC_INFO& GetEncryptInfo() const { return m_encInfo; }
    // Any thread: the progress counters the writer thread keeps.
    ULONGLONG GetCurrentDiskWrittenBytes() const { return m_ullCurDiskWritten.load(std::memory_order_relaxed); }
    ULONGLONG GetTotalWrittenBytes() const { return m_ullTotalWritten.load(std::memory_order_relaxed); }
    bool ReceivedEndOfStream() const { return m_bEndOfStream; }
    // Any thread: whether every disk open when the newest was created writes
    // through the host's cache (false before the first disk).
    bool WritesThroughCache() const { return m_bWritesThroughCache.load(std::memory_order_relaxed); }

private:
    // Where the parser is in the stream; the values are the stream format's.
    enum class ParserState : DWORD {
        Stopped = 0,    // after CMD_EOS, a failed record or Close: bytes are only cached
        Command = 1,    // awaiting a command record
        DiskData = 2,   // the data part of CMD_DISK_DATA
        BlockData = 3,  // the data part of CMD_BLOCK_DATA
        DummyData = 4,  // the data part of CMD_DUMMY_DATA, skipped
    };
    struct BlockEntry {
        DWORD sectionType = 0;
        DWORD disk = 0;                       // section type 4
        std::unique_ptr<CMetaDataFile> file;  // other section types
    };

    BOOL ParseCmd(const BYTE* record);
    BOOL Process_InitBackup(const BYTE* record);
    BOOL Process_CreateDisk(const BYTE* record);
    BOOL Process_CloseDisk(const BYTE* record);
    BOOL Process_CreateBlock(const BYTE* record);
    BOOL Process_SetBackupSize(const BYTE* record);
    BOOL WriteToDisk(const BYTE* data, DWORD length);
    BOOL WriteToMetaData(const BYTE* data, DWORD length);
    // Holds the destination's backup/restore mutex and asks a running purge
    // of the destination to stop, waiting (bounded) until it has. 0, or
    // ERROR_TIMEOUT when the purge did not stop in time.
    DWORD WaitForPurgeThreadStop(const std::wstring& folder);
    // Flushes (after a write that gave rc) and closes a disk's link record.
    BOOL CloseLinkRecord(CVHDMetaFile& chain, DWORD rc, DWORD disk);
    void UpdateWrittenTotal();
    // Writes the session map of a complete stream: beside it first, then
    // renamed into place, so that it exists whole or not at all.
    BOOL WriteSessionMap();
    // Keeps the first failure's code.
    void SetLastErrorOnce(DWORD code) {
        if (m_ulLastError == 0) m_ulLastError = code;
    }
    // Parses what is at hand; see Write.
    DWORD Parse(const BYTE* data, size_t length, bool flush);

    DWORD m_ulMode = 0;       // 0 writing a new session, 1 reading
    DWORD m_ulRemaining = 0;  // bytes still expected of the current data part
    std::wstring m_strRoot;
    DWORD m_ulSessionNumber = 0;
    std::wstring m_strSessionFolder;
    std::wstring m_strFoundSessionFolder;
    ParserState m_eState = ParserState::Command;
    std::map<DWORD, std::unique_ptr<CSessionDiskImage>> m_disks;
    std::vector<std::wstring> m_diskPaths;    // every image this session created
    CSessionDiskImage* m_pCurDisk = nullptr;  // not owned
    std::map<DWORD, BlockEntry> m_blocks;
    CMetaDataFile* m_pCurBlock = nullptr;  // not owned
    CDescFile m_cDescFile;
    std::unique_ptr<plat::NamedMutex> m_backupMutex;
    std::unique_ptr<BYTE[]> m_cache;
    DWORD m_ulCached = 0;
    ENC_INFO m_encInfo{};
    DWORD m_ulLastError = 0;
    DWORD m_ulDiskFormat = 0;
    // Written by the parsing thread, read by the session's callers.
    std::atomic<ULONGLONG> m_ullCurDiskWritten{0};
    std::atomic<ULONGLONG> m_ullTotalWritten{0};
    std::atomic<bool> m_bWritesThroughCache{false};
    ULONGLONG m_ullMaxThroughput = 0;
    IEventMessage* m_pActivityLog = nullptr;  // not owned
    bool m_bEndOfStream = false;
    bool m_bClosed = false;
};
