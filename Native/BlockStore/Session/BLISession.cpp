/*
 * Turns a byte stream of fixed-size command records and the data parts behind them into a session
 * folder on a backup destination: disk images, metadata files, one link record per disk and, last
 * of all, the session map. For writing, Init comes first, then Write for each chunk, then Close;
 * Write hands the bytes to Parse, which keeps the framing state and passes complete records to
 * ParseCmd, and that calls the Process_ methods. A data command picks the current disk or block,
 * and the bytes after it go there until the announced length is used up. Open is the separate path
 * for an existing session and reads its map. Both paths wait for a running purge of the
 * destination and hold a named mutex until Close. An error recorded in m_ulLastError ends the
 * stream and keeps Close from writing the map, so a folder without a map marks an incomplete
 * session.
 */
#include "Session/BLISession.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "BackupCommand.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StoreHelpers.h"
#include "Log/LogStream.h"
#include "Store/BlockStoreBase.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"
#include "Time.h"

// Macros and not functions, so that __FUNCTION__ and __LINE__ name the place that logs. A message
// is streamed onto the temporary object they create.
#define BLILOG CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
#define BLIFAIL(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogError)

namespace {

// Where the session map is assembled before it is renamed into place.
constexpr const wchar_t* kMapWorkFolder = L"~SessionMap";

// The base folder of the init command: zero-terminated within the record, a
// relative path that stays below the destination root, each component a
// plain name. One trailing separator is dropped. False when it is none of that.
bool ReadBaseFolder(const BYTE* record, std::wstring* base) {
    // The name is collected as UTF-16 units and converted once at the end, so a surrogate pair is
    // not split by the reading loop.
    std::u16string units;
    bool terminated = false;
    // The loop is bounded by the field's size: a name that fills all its units without a zero
    // leaves terminated false and is refused, and nothing behind the field is read.
    for (size_t i = 0; i < bcmd::kBaseFolderUnits; ++i) {
        const char16_t u = GetRecordField<char16_t>(record, bcmd::kArgs + 2 * i);
        if (u == 0) {
            terminated = true;
            break;
        }
        units.push_back(u);
    }
    if (!terminated) return false;
    std::wstring text = plat::FromU16(units);
    if (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    // Tested after the trailing separator has gone, so a name that was nothing but one separator
    // is empty by now and is refused as well.
    if (text.empty() || !plat::IsContainedRelativePath(text)) return false;
    std::wstring component;
    // Runs one step past the last character so that the last component is checked too. For "a\b"
    // the separator at index 1 checks "a", and index 3, the length, checks "b".
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == L'\\' || text[i] == L'/') {
            if (!plat::IsSingleComponent(component)) return false;
            component.clear();
        } else {
            component.push_back(text[i]);
        }
    }
    *base = text;
    // The output is assigned just before success, so on every false return the caller's string is
    // as it was.
    return true;
}

// Makes an existing file's data durable. 0 or the code of the failing call.
DWORD SyncExistingFile(const std::wstring& path) {
    std::unique_ptr<plat::IFile> file;
    // Opened for writing too, since flushing a file handle on Windows needs write access.
    // OpenExisting makes a missing file an error instead of creating an empty one. The handle
    // closes when the function returns.
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &file);
    if (rc == 0) rc = file->Sync();
    return rc;
}

// Folds the two codes for a name that is already taken into ERROR_ALREADY_EXISTS, so that callers
// have a single value to test for a folder left by an earlier attempt.
DWORD CreateOneFolder(const std::wstring& folder) {
    const DWORD rc = plat::Fs().CreateDirectory(folder);
    return rc == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : rc;
}

// A folder of the destination that a session writes into must be a folder
// of its own, not a link that would put the session somewhere else.
// 0, ERROR_CANT_ACCESS_FILE for a link, ERROR_DIRECTORY for anything but a folder.
DWORD CheckOwnFolder(const std::wstring& folder) {
    plat::FileInfo info;
    const DWORD rc = plat::Fs().GetInfo(folder, &info);
    if (rc) return rc;
    // The link test comes before the folder test because a directory link or junction can carry
    // the directory attribute as well and would otherwise pass as a plain folder.
    if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_ACCESS_FILE;
    return info.IsDirectory() ? ERROR_SUCCESS : ERROR_DIRECTORY;
}

// A session folder left by an earlier attempt is taken up again, but only
// while it holds plain files and folders: a link or special file planted in it
// under the name of a file the session writes is refused by name.
DWORD CheckLeftFolder(const std::wstring& folder, std::wstring* offender) {
    // Looks at the entries directly inside the folder and stops at the first one that is refused.
    // The offender is filled in for that case alone; when the listing itself fails it stays empty,
    // and the caller then names the folder in its message.
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(folder, &entries);
    if (rc) return rc;
    for (const auto& e : entries) {
        if (e.info.attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
            *offender = plat::JoinPath(folder, e.name);
            return ERROR_CANT_ACCESS_FILE;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Close does nothing on a second call, so an owner may close explicitly first. One that needs the
// result has to, because here it is dropped.
CBLISession::~CBLISession() {
    Close();
    m_backupMutex.reset();
}

// Prepares for writing (mode 0) and touches nothing on the destination; the folder is made when
// CMD_INIT_BACKUP arrives. The root is kept with a trailing backslash, which the path building and
// the length comparison in WriteSessionMap rely on.
void CBLISession::Init(const std::wstring& root, DWORD session) {
    m_ulMode = 0;
    m_strRoot = WithTrailingBackslash(root);
    m_ulSessionNumber = session;
}

// A null pointer resets just the type, which is the field Process_CreateDisk tests. Images get the
// settings when they are created, so a call made later does not reach disks that are already open.
void CBLISession::SetEncryptInfo(const ENC_INFO* info) {
    if (info) {
        m_encInfo = *info;
    } else {
        m_encInfo.usEncType = 0;
    }
}

namespace {
// One hook for the whole process, atomic because it may be set while sessions run on other
// threads.
std::atomic<CBLISession::DestinationHeldHook> g_destinationHeld{nullptr};

// Loads the pointer once, so the null test and the call use the same value even if the hook is
// replaced in between. A failing hook is logged and the session goes on.
void RunDestinationHeldHook(const std::wstring& root, const char* where) {
    const CBLISession::DestinationHeldHook hook = g_destinationHeld.load();
    if (!hook) return;
    if (const DWORD rc = hook(root)) BLIFAIL(rc) << where << ": finishing a cut purge's disk moves failed.";
}
}  // namespace

void CBLISession::SetDestinationHeldHook(DestinationHeldHook hook) { g_destinationHeld.store(hook); }

// Opens an existing session (mode 1), for which Close writes no map. The folder must be found
// first, because the name of the destination's lock is derived from it, and the map is opened
// after the purge has stopped and the hook has run, since both concern files a reader will need.
DWORD CBLISession::Open(const std::wstring& root, DWORD session) {
    m_ulMode = 1;
    m_strRoot = WithTrailingBackslash(root);
    m_ulSessionNumber = session;
    std::wstring folder;
    if (!BLIHelper::GetSessionFolder(m_strRoot, session, folder, FALSE)) {
        BLIFAIL(BS_ERR_FOLDER_NOT_FOUND) << "CBLISession::Error locating the actual session folder.";
        SetLastErrorOnce(BS_ERR_FOLDER_NOT_FOUND);
        return BS_ERR_FOLDER_NOT_FOUND;
    }
    m_strSessionFolder = folder;
    BLILOG << "CBLISession::Open: [" << folder << "]";
    if (const DWORD rc = WaitForPurgeThreadStop(folder)) {
        SetLastErrorOnce(rc);
        return rc;
    }
    // No purge runs now: one cut while it moved merged disks is finished first.
    RunDestinationHeldHook(m_strRoot, "CBLISession::Open");
    m_strFoundSessionFolder = folder;
    if (!m_cDescFile.Open(folder)) {
        // A failure for which the map file has no code becomes BS_ERR_GENERAL; returning its 0
        // would tell the caller that the session is open.
        const DWORD rc = m_cDescFile.GetLastErrorCode() ? m_cDescFile.GetLastErrorCode() : BS_ERR_GENERAL;
        SetLastErrorOnce(rc);
        BLIFAIL(rc) << "CBLISession::Open open desc file [" << folder << "] failed. [RC=" << rc << "]";
        return rc;
    }
    return 0;
}

// ---- Framing -------------------------------------------------------------------------

DWORD CBLISession::Write(const BYTE* data, DWORD length) {
    // The first failure ends the stream; what comes after it is not parsed.
    if (m_ulLastError != 0) return m_ulLastError;
    // A call that passes the cache's own pointer is the final flush from Close. The length
    // argument is not used then: the whole cache is parsed, with flush set so that a short rest of
    // a data part is still taken.
    const bool fromCache = m_cache && data == m_cache.get();
    if (fromCache) return Parse(m_cache.get(), m_ulCached, true);
    // With nothing held back the caller's buffer is parsed in place, and just the unparsed tail is
    // copied to the cache. Large writes thus avoid a copy as long as they end on a boundary Parse
    // can use.
    if (m_ulCached == 0) return Parse(data, length, false);
    // The sum is made in 64 bits, because two DWORD values could wrap around and pass the test,
    // and the copy below would then run past the cache.
    if (static_cast<ULONGLONG>(m_ulCached) + length > kCacheSize) {
        BLIFAIL(BS_ERR_GENERAL) << "Internal buffer size is " << kCacheSize << ", write data size " << length
                                << ", cache data size " << m_ulCached;
        return BS_ERR_GENERAL;
    }
    std::memcpy(m_cache.get() + m_ulCached, data, length);
    m_ulCached += length;
    return Parse(m_cache.get(), m_ulCached, false);
}

// Consumes as many complete records and data pieces as the buffer holds and keeps the rest in the
// cache for the next Write. State and remaining length are members, so a data part may be spread
// over any number of calls. A return of 0 means no failure, not that every byte was used.
DWORD CBLISession::Parse(const BYTE* data, size_t length, bool flush) {
    size_t pos = 0;
    while (pos < length) {
        const size_t rest = length - pos;
        // Unless flushing, less than one record's worth of bytes is held back even inside a data
        // part, so the end of a part may wait for the next Write or for Close.
        if (rest < kBackupCommandSize && !flush) break;
        // Bytes behind CMD_EOS are not consumed. They land in the tail handling below and stay
        // counted in m_ulCached, which Close reports as data left unwritten.
        if (m_eState == ParserState::Stopped) break;
        if (m_eState == ParserState::Command) {
            if (rest < kBackupCommandSize) break;  // an incomplete record is never parsed
            // ParseCmd may change m_eState and m_ulRemaining, so the next turn of the loop already
            // treats the bytes behind the record as its data part. On failure the state becomes
            // Stopped, whatever the command had set.
            if (!ParseCmd(data + pos)) {
                m_eState = ParserState::Stopped;
                SetLastErrorOnce(BS_ERR_COMMAND_FAILED);
                BLIFAIL(m_ulLastError) << "Write: ParseCmd failed.";
                return m_ulLastError;
            }
            pos += kBackupCommandSize;
            continue;
        }
        // Takes no bytes. Without this the state would not return to Command, since the test at
        // the end of the loop is reached only after a piece was taken. The switch happens once
        // there are more bytes to look at.
        if (m_ulRemaining == 0) {  // a data part of length 0
            m_eState = ParserState::Command;
            continue;
        }
        // Bounded by the remaining length, so the piece stops exactly where the next record starts
        // and its size fits a DWORD.
        size_t take = std::min<size_t>(rest, m_ulRemaining);
        if (m_eState == ParserState::DiskData) {
            // Disk data is passed on in whole 512-byte sectors. Of 1300 bytes that get here with
            // 4096 outstanding, 1024 are written and 276 stay for the next call. ParseCmd admits
            // only lengths that are a multiple of 512, so the remaining length stays one too and
            // the part can reach 0.
            take &= ~static_cast<size_t>(511);
            if (take == 0) break;  // waits for the rest of the sector
            if (!WriteToDisk(data + pos, static_cast<DWORD>(take))) {
                SetLastErrorOnce(BS_ERR_GENERAL);
                BLIFAIL(m_ulLastError) << "Write: WriteToDisk failed. EC=" << m_ulLastError;
                return m_ulLastError;
            }
        } else if (m_eState == ParserState::BlockData) {
            if (!WriteToMetaData(data + pos, static_cast<DWORD>(take))) {
                SetLastErrorOnce(BS_ERR_GENERAL);
                BLIFAIL(m_ulLastError) << "Write: WriteToMetaData failed. EC=" << m_ulLastError;
                return m_ulLastError;
            }
        }
        // Shared by all data states. Dummy data matches neither branch above, so it is merely
        // counted off here and dropped.
        pos += take;
        m_ulRemaining -= static_cast<DWORD>(take);
        if (m_ulRemaining == 0) m_eState = ParserState::Command;
    }
    if (pos == length) {
        m_ulCached = 0;
        return 0;
    }
    const size_t tail = length - pos;
    if (tail > kCacheSize) {
        BLIFAIL(BS_ERR_GENERAL) << "Internal buffer size is " << kCacheSize << ", write data size " << tail;
        return BS_ERR_GENERAL;
    }
    // Allocated when a tail first has to be kept, and then reused. The nothrow form turns a lack
    // of memory into an error code for the stream instead of an exception.
    if (!m_cache) {
        m_cache.reset(new (std::nothrow) BYTE[kCacheSize]);
        if (!m_cache) {
            SetLastErrorOnce(ERROR_NOT_ENOUGH_MEMORY);
            BLIFAIL(ERROR_NOT_ENOUGH_MEMORY) << "Write: the stream cache cannot be allocated.";
            return m_ulLastError;
        }
    }
    // memmove and not memcpy: when the cache itself was parsed, source and target lie in the same
    // buffer and can overlap.
    std::memmove(m_cache.get(), data + pos, tail);
    m_ulCached = static_cast<DWORD>(tail);
    return 0;
}

// Dispatches one complete record. FALSE ends the stream for good, so a case may set state before
// its checks without undoing it on failure. The data commands only prepare the target and the
// length; the bytes are written by Parse.
BOOL CBLISession::ParseCmd(const BYTE* record) {
    const DWORD command = GetRecordField<DWORD>(record, bcmd::kCommand);
    switch (command) {
        case CMD_INIT_BACKUP:
            return Process_InitBackup(record);
        case CMD_CREATE_DISK:
            return Process_CreateDisk(record);
        case CMD_CLOSE_DISK:
            return Process_CloseDisk(record);
        case CMD_CREATE_BLOCK:
            return Process_CreateBlock(record);
        case CMD_SET_BACKUP_SIZE:
            return Process_SetBackupSize(record);
        case CMD_DISK_DATA: {
            const DWORD disk = GetRecordField<DWORD>(record, bcmd::kDisk);
            const DWORD method = GetRecordField<DWORD>(record, bcmd::kMoveMethod);
            const ULONGLONG offset = GetRecordField<ULONGLONG>(record, bcmd::kOffset);
            const DWORD length = GetRecordField<DWORD>(record, bcmd::kLength);
            m_eState = ParserState::DiskData;
            m_ulRemaining = length;
            if (length % 512 != 0) {
                // Its last partial sector could never be written: the stream is broken.
                BLIFAIL(0) << "ParseCmd: disk data length [" << length << "] is not a multiple of 512";
                return FALSE;
            }
            auto it = m_disks.find(disk);
            if (it == m_disks.end()) {
                BLIFAIL(0) << "ParseCmd: cannot find disk [" << disk << "]";
                return FALSE;
            }
            // A borrowed pointer: m_disks owns the image. Whoever takes an image out of the map
            // must clear m_pCurDisk first if it points there, as Process_CreateDisk,
            // Process_CloseDisk and Close do.
            m_pCurDisk = it->second.get();
            m_ullCurDiskWritten = m_pCurDisk->GetWrittenBytes();
            // Passed on with each data command, so a changed limit reaches a disk with its next
            // data part.
            m_pCurDisk->SetMaxWriteThroughput(m_ullMaxThroughput);
            ULONGLONG position = 0;
            if (!m_pCurDisk->Seek(static_cast<LONGLONG>(offset), &position, method)) {
                BLIFAIL(m_pCurDisk->GetErrorCode())
                    << "ParseCmd: m_pCurDisk->Seek failed. Seek to [" << offset << "]; current [" << position << "]";
                return FALSE;
            }
            UpdateWrittenTotal();
            return TRUE;
        }
        case CMD_BLOCK_DATA: {
            const DWORD block = GetRecordField<DWORD>(record, bcmd::kBlock);
            const DWORD method = GetRecordField<DWORD>(record, bcmd::kMoveMethod);
            const ULONGLONG offset = GetRecordField<ULONGLONG>(record, bcmd::kOffset);
            m_eState = ParserState::BlockData;
            m_ulRemaining = GetRecordField<DWORD>(record, bcmd::kLength);
            auto it = m_blocks.find(block);
            // A block of type DESC_SECTION_VHD has an entry but no file, so data sent for it is
            // refused here just like data for an unknown number.
            if (it == m_blocks.end() || !it->second.file) {
                BLIFAIL(0) << "ParseCmd: cannot find block [" << block << "]";
                return FALSE;
            }
            m_pCurBlock = it->second.file.get();
            ULONGLONG position = 0;
            if (!m_pCurBlock->Seek(static_cast<LONGLONG>(offset), &position, method)) {
                BLIFAIL(m_pCurBlock->GetLastErrorCode())
                    << "ParseCmd: m_pCurBlock->Seek failed. Seek to [" << offset << "]; current [" << position << "]";
                return FALSE;
            }
            return TRUE;
        }
        case CMD_EOS:
            m_eState = ParserState::Stopped;
            // Close and PendingCloseError use this flag to tell a finished stream from one that
            // was cut short; the Stopped state alone would not do, as failures set it too.
            m_bEndOfStream = true;
            BLILOG << "Received CMD_EOS";
            return TRUE;
        case CMD_DUMMY_DATA:
            m_eState = ParserState::DummyData;
            m_ulRemaining = GetRecordField<DWORD>(record, bcmd::kDummyLength);
            BLILOG << "ParseCmd: Find dummy data block. Length [" << m_ulRemaining << "]";
            return TRUE;
        default:
            BLIFAIL(0) << "Unknown CMD [" << command << "]";
            return FALSE;
    }
}

// Adds up the images now in m_disks instead of keeping a running sum. It is called when a disk
// data part begins and when a disk is closed, so the total does not move while a part is being
// written.
void CBLISession::UpdateWrittenTotal() {
    ULONGLONG total = 0;
    for (const auto& [number, image] : m_disks) total += image->GetWrittenBytes();
    m_ullTotalWritten = total;
}

// ---- Commands ------------------------------------------------------------------------

BOOL CBLISession::Process_InitBackup(const BYTE* record) {
    // Needs a preceding Init with a non-empty root and a session number other than 0. Close sets
    // the number to 0, so a closed session cannot be started again without a new Init.
    if (m_ulMode != 0 || m_strRoot.empty() || m_ulSessionNumber == 0) {
        BLIFAIL(0) << "Process_InitBackup: the session is not prepared for writing.";
        return FALSE;
    }
    if (!m_strSessionFolder.empty()) {
        BLIFAIL(0) << "Process_InitBackup: the session was already started in [" << m_strSessionFolder << "]";
        return FALSE;
    }
    std::wstring base;
    if (!ReadBaseFolder(record, &base)) {
        // The base folder becomes a path on the destination: it must stay below the root.
        BLIFAIL(ERROR_BAD_PATHNAME) << "Process_InitBackup: the base folder is not a relative folder below "
                                       "the destination, or is not terminated.";
        return FALSE;
    }
    const std::wstring name = SessionName(m_ulSessionNumber);
    // The path given here is relative to the root and must name the same folder that is put
    // together from base and name further down.
    if (!BLIHelper::SetSessionFolder(m_strRoot, m_ulSessionNumber, base + L"\\" + name)) {
        BLIFAIL(GetLastError()) << "Process_InitBackup: SetSessionFolder failed.";
        return FALSE;
    }
    std::wstring folder = m_strRoot + base;
    DWORD rc = plat::CreateDirectoryTree(folder);
    if (rc != 0 && rc != ERROR_ALREADY_EXISTS) {
        BLIFAIL(rc) << "Create folder [" << folder << "] failed, Error code:" << rc;
        return FALSE;
    }
    // Every folder from the destination root down to the session's own.
    for (size_t at = 0;; ++at) {
        // Checks one prefix per turn. For base "a\b" the first turn finds the backslash at 1 and
        // checks "a"; the second finds none, and substr with npos gives all of "a\b", after which
        // the loop ends.
        at = base.find(L'\\', at);
        const std::wstring step = m_strRoot + base.substr(0, at);
        rc = CheckOwnFolder(step);
        if (rc != 0) {
            BLIFAIL(rc) << "Process_InitBackup: [" << step << "] is a link or no folder; the session is not written "
                        << "through it. Error code:" << rc;
            SetLastError(rc);
            return FALSE;
        }
        if (at == std::wstring::npos) break;
    }
    folder += L"\\" + name;
    rc = CreateOneFolder(folder);
    if (rc == ERROR_ALREADY_EXISTS) {
        BLILOG << "The folder [" << folder << "] already exist.";
        std::wstring offender;
        // The folder itself is checked before its contents: listing through a link would show the
        // entries of some other place.
        rc = CheckOwnFolder(folder);
        if (rc == 0) rc = CheckLeftFolder(folder, &offender);
        if (rc != 0) {
            BLIFAIL(rc) << "Process_InitBackup: the session folder [" << folder << "] existed before its session "
                        << "and holds a link or special file" << (offender.empty() ? L" (or is one)" : L"") << " ["
                        << (offender.empty() ? folder : offender) << "]. Error code:" << rc;
            SetLastError(rc);
            return FALSE;
        }
        // What an earlier attempt left there must not make this session look complete.
        const DWORD del = BLIHelper::SafeDeleteFile(folder + L"\\" + CDescFile::kFileName, 3, 200);
        if (del != 0) {
            BLIFAIL(del) << "Process_InitBackup: cannot remove the stale session map in [" << folder << "]";
            return FALSE;
        }
    } else if (rc != 0) {
        BLIFAIL(rc) << "Create folder [" << folder << "] failed, Error code:" << rc;
        return FALSE;
    }
    // Set once the folder has passed its checks. The other commands take a non-empty
    // m_strSessionFolder as the sign that the session has started, and a second CMD_INIT_BACKUP is
    // refused by it.
    m_strSessionFolder = folder;
    if (const DWORD waited = WaitForPurgeThreadStop(folder)) {
        SetLastError(waited);
        return FALSE;
    }
    // Has to follow the wait: the hook finishes disk moves of a purge that was cut off and must
    // not run beside a purge that is still working.
    RunDestinationHeldHook(m_strRoot, "Process_InitBackup");
    return TRUE;
}

namespace {
// How long a starting session waits for a purge of its destination to stop.
std::atomic<DWORD> g_purgeStopWaitMs{300000};
}  // namespace

// Passing 0 restores the normal wait of 300000 ms, which is five minutes.
void CBLISession::SetPurgeStopWaitForTesting(DWORD milliseconds) {
    g_purgeStopWaitMs.store(milliseconds ? milliseconds : 300000);
}

// Announces this session through the backup mutex, then asks a running purge to stop and waits
// until it has. The mutex stays in m_backupMutex for the life of the session. A lock name or mutex
// that cannot be had is logged and gives 0, so the session goes on; a timeout or a stop event that
// cannot be created fails it.
DWORD CBLISession::WaitForPurgeThreadStop(const std::wstring& folder) {
    std::wstring lockName;
    if (!GetDestinationLockName(folder, lockName)) {
        BLIFAIL(0) << "WaitForPurgeThreadStop: no lock name for [" << folder << "]";
        return 0;
    }
    const std::wstring backupName = lockName + kBackupRestoreMutexSuffix;
    bool owned = false;
    // Created before the purge is looked for, so the session can already be seen by name during
    // the whole wait and there is no gap between the purge's end and the announcement.
    m_backupMutex = CreateAccessableMutex(backupName, &owned);
    if (!m_backupMutex) {
        BLIFAIL(GetLastError()) << "WaitForPurgeThreadStop: CreateAccessableMutex[" << backupName << "] failed. err["
                                << GetLastError() << "]";
        return 0;
    }
    // The purge of this destination is asked to stop once a second until its
    // mutex is gone; the wait is bounded, and a purge that does not stop in
    // time fails this session instead of holding it for ever.
    const std::wstring purgeName = lockName + kPurgeMutexSuffix;
    const ULONGLONG deadline = GetTickCount64() + g_purgeStopWaitMs.load();
    for (;;) {
        std::unique_ptr<plat::NamedMutex> purge;
        if (plat::NamedMutex::Open(purgeName, &purge) != 0) break;
        // The mutex was opened just to learn whether it exists. The handle must go at once: a
        // named object lives as long as any handle to it, so keeping this one would make the purge
        // appear to run for ever.
        purge.reset();
        if (GetTickCount64() >= deadline) {
            BLIFAIL(ERROR_TIMEOUT) << "WaitForPurgeThreadStop: the purge [" << purgeName << "] did not stop in time.";
            // A session that gives up also gives up its claim on the destination, here and in the
            // event failure below.
            m_backupMutex.reset();
            return ERROR_TIMEOUT;
        }
        BLILOG << "WaitForPurgeThreadStop: wait for purge thread stop [" << purgeName << "]";
        std::unique_ptr<plat::NamedEvent> stop = CreateAccessableEvent(lockName);
        if (!stop) {
            const DWORD rc = GetLastError();
            BLIFAIL(rc) << "WaitForPurgeThreadStop: CreateAccessableEvent[" << PurgeStopEventName(lockName)
                        << "] failed. err[" << rc << "]";
            m_backupMutex.reset();
            return rc ? rc : ERROR_GEN_FAILURE;
        }
        // The request is repeated in every round. The sleep after it lasts a second or, near the
        // end, the time left plus one millisecond: with 300 ms left it is 301, so the next round
        // finds the deadline reached and does not wait a full second more.
        stop->Set();
        stop.reset();
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(1000, deadline - GetTickCount64() + 1)));
    }
    BLILOG << "WaitForPurgeThreadStop: done.";
    return 0;
}

// Creates the image file of one disk and its link record. The order matters: an open image of the
// same number is closed, files left under its name are removed, the image is created, and the link
// record is written last, so no record is made for an image that could not be created.
BOOL CBLISession::Process_CreateDisk(const BYTE* record) {
    BLILOG << "Create Disk:";
    if (m_strSessionFolder.empty()) {
        BLIFAIL(0) << "Process_CreateDisk: the session was not started.";
        return FALSE;
    }
    const DWORD disk = GetRecordField<DWORD>(record, bcmd::kDisk);
    const DWORD parentDisk = GetRecordField<DWORD>(record, bcmd::kParentDisk);
    const DWORD parentSession = GetRecordField<DWORD>(record, bcmd::kParentSession);
    SESSION_DISK_PARAMS params{};
    // Copied bytewise, because a record can start at any address in the caller's buffer and need
    // not be aligned for the structure.
    std::memcpy(&params.Geometry, record + bcmd::kGeometry, sizeof(params.Geometry));
    params.DiskSize = GetRecordField<ULONGLONG>(record, bcmd::kDiskSize);
    params.CompressLevel = GetRecordField<DWORD>(record, bcmd::kCompressLevel);

    const std::wstring fileName = DiskImageName(disk, m_ulDiskFormat);
    if (fileName.empty()) {
        BLIFAIL(0) << "Process_CreateDisk: unknown disk format " << m_ulDiskFormat;
        return FALSE;
    }
    // Compression and encryption need the native image, whatever the disk
    // format: a VHD-format session asked to compress keeps its file name and
    // writes a native image under it (readers open a disk by its magic).
    const bool native = m_encInfo.usEncType > 0 || params.CompressLevel > 0;
    std::unique_ptr<CSessionDiskImage> image = NewSessionDiskImage(native);
    if (!image) {
        BLIFAIL(ERROR_NOT_ENOUGH_MEMORY) << "Process_CreateDisk: allocate disk object failed.";
        return FALSE;
    }
    image->SetActivityLog(m_pActivityLog);

    // A parent session of 0 means the disk has no parent: ParentPath stays empty and no parent is
    // put into the link record.
    if (parentSession != 0) {
        std::wstring parentFolder;
        if (!BLIHelper::GetSessionFolder(m_strRoot, parentSession, parentFolder, FALSE)) {
            BLIFAIL(0) << "Process_CreateDisk: Cannot find parent session[" << parentSession << "]";
            return FALSE;
        }
        // The parent's image under the name it really has, so VHD sessions chain too.
        parentFolder = WithTrailingBackslash(parentFolder);
        params.ParentPath = parentFolder + DiskImageName(parentDisk, kDiskFormatNative);
        const std::wstring vhdParent = parentFolder + DiskImageName(parentDisk, kDiskFormatVhd);
        // The VHD name is taken only if it exists and the native one does not. With neither
        // present the native name stays and is handed to Create.
        if (!plat::PathExists(params.ParentPath) && plat::PathExists(vhdParent)) params.ParentPath = vhdParent;
    }
    const std::wstring path = WithTrailingBackslash(m_strSessionFolder) + fileName;
    BLILOG << "   Disk:";
    BLILOG << "      Compression Level:" << params.CompressLevel;
    BLILOG << "      ID:" << disk;
    BLILOG << "      File name:" << path;
    BLILOG << "      Parent:" << params.ParentPath;

    image->SetEncryptInfo(m_encInfo);
    image->SetDiskFormat(m_ulDiskFormat);

    // A disk of the same number that is still open goes first: it is the same file.
    auto old = m_disks.find(disk);
    if (old != m_disks.end()) {
        // Cleared before the image is destroyed, or the pointer would dangle. An error while
        // closing the old image is recorded, but this command continues.
        if (m_pCurDisk == old->second.get()) m_pCurDisk = nullptr;
        if (!old->second->Close()) SetLastErrorOnce(old->second->GetErrorCode());
        m_disks.erase(old);
    }
    // A new session's disk is always a new file: an image left in a reused
    // folder by an earlier attempt is removed, never continued.
    for (const std::wstring& stale : {path, path + L".idx"}) {
        const DWORD rc = BLIHelper::SafeDeleteFile(stale, 3, 200);
        if (rc != 0) {
            BLIFAIL(rc) << "Process_CreateDisk: cannot remove the stale file [" << stale << "]";
            SetLastErrorOnce(rc);
            return FALSE;
        }
    }
    if (!image->Create(path, params)) {
        SetLastErrorOnce(image->GetErrorCode());
        BLIFAIL(image->GetErrorCode()) << "Process_CreateDisk: create disk failed.";
        return FALSE;
    }
    m_disks[disk] = std::move(image);
    // Remembered separately because m_disks is empty by the time WriteSessionMap runs, and it
    // needs the paths to flush the images. A disk number created twice is listed twice, which
    // merely flushes the file twice.
    m_diskPaths.push_back(path);
    bool cached = true;
    for (const auto& [number, open] : m_disks) cached = cached && open->WritesThroughCache();
    // True as long as all open disks write through the cache; a single one that does not makes it
    // false. Relaxed order is enough, as the flag publishes no other data.
    m_bWritesThroughCache.store(cached, std::memory_order_relaxed);

    CVHDMetaFile chain;
    if (!chain.Create(m_strRoot, m_ulSessionNumber, disk)) {
        BLIFAIL(GetLastError()) << "Process_CreateDisk: cChain.Create() failed. Folder[" << m_strSessionFolder
                                << "], Session[" << m_ulSessionNumber << "], Disk[" << disk << "]";
        return FALSE;
    }
    if (parentSession != 0 && !chain.SetParent(parentSession, parentDisk)) {
        BLIFAIL(GetLastError()) << "Process_CreateDisk: cChain.SetParent() failed. Folder[" << m_strSessionFolder
                                << "], Session[" << m_ulSessionNumber << "], Disk[" << disk << "], ParentSession["
                                << parentSession << "], ParentDisk[" << parentDisk << "]";
        return FALSE;
    }
    DWORD rc = chain.WriteNode(chain.Record());
    return CloseLinkRecord(chain, rc, disk);
}

// Common end for the link record: rc carries the result of an earlier write, and the flush is
// skipped if that failed. The file is closed either way, and the first failure is the one
// reported.
BOOL CBLISession::CloseLinkRecord(CVHDMetaFile& chain, DWORD rc, DWORD disk) {
    if (rc == 0) rc = chain.Flush();
    chain.Close();
    if (rc != 0) {
        SetLastErrorOnce(rc);
        BLIFAIL(rc) << "CBLISession: writing the link record of disk [" << disk << "] failed.";
        return FALSE;
    }
    return TRUE;
}

BOOL CBLISession::Process_CloseDisk(const BYTE* record) {
    const DWORD disk = GetRecordField<DWORD>(record, bcmd::kDisk);
    BLILOG << "Close Disk:";
    BLILOG << "   ID:" << disk;
    auto it = m_disks.find(disk);
    if (it == m_disks.end()) {
        BLIFAIL(0) << "Process_CloseDisk: cannot find disk object";
        return FALSE;
    }
    // The image leaves the map before it is closed, so whatever the outcome, Close does not meet
    // it again.
    std::unique_ptr<CSessionDiskImage> image = std::move(it->second);
    m_disks.erase(it);
    if (!image) {
        BLIFAIL(0) << "Process_CloseDisk: disk object is null";
        return FALSE;
    }
    if (m_pCurDisk == image.get()) m_pCurDisk = nullptr;
    // Read while the image still exists; it is destroyed a few lines further down.
    m_ullCurDiskWritten = image->GetWrittenBytes();
    if (!image->Close()) {
        SetLastErrorOnce(image->GetErrorCode());
        BLIFAIL(image->GetErrorCode()) << "Process_CloseDisk: close disk object failed";
        return FALSE;
    }
    image.reset();
    UpdateWrittenTotal();

    CVHDMetaFile chain;
    if (!chain.Open(m_strRoot, m_ulSessionNumber, disk)) {
        BLIFAIL(GetLastError()) << "Process_CloseDisk: cChain.Open() failed. Folder[" << m_strSessionFolder
                                << "], Session[" << m_ulSessionNumber << "], Disk[" << disk << "]";
        return FALSE;
    }
    // The status is set after the image was closed without error. Any failure above returns first,
    // so the link record of a disk that did not close properly keeps the state it got at creation.
    if (!chain.SetStatus()) {
        BLIFAIL(GetLastError()) << "Process_CloseDisk: cChain.SetStatus() failed. Folder[" << m_strSessionFolder
                                << "], Session[" << m_ulSessionNumber << "], Disk[" << disk << "]";
        return FALSE;
    }
    return CloseLinkRecord(chain, 0, disk);
}

// Adds one line's worth of content for the session map. A DESC_SECTION_VHD block only refers to a
// disk by number and gets no file; every other type gets a metadata file in the session folder,
// which CMD_BLOCK_DATA then fills.
BOOL CBLISession::Process_CreateBlock(const BYTE* record) {
    const DWORD block = GetRecordField<DWORD>(record, bcmd::kBlock);
    const DWORD type = GetRecordField<DWORD>(record, bcmd::kSectionType);
    if (m_blocks.count(block)) {
        BLIFAIL(0) << "Process_CreateBlock: error: block [" << block << "] is already existed";
        return FALSE;
    }
    BlockEntry entry;
    entry.sectionType = type;
    if (type == DESC_SECTION_VHD) {
        entry.disk = GetRecordField<DWORD>(record, bcmd::kBlockDisk);
        m_blocks.emplace(block, std::move(entry));
        return TRUE;
    }
    if (m_strSessionFolder.empty()) {
        BLIFAIL(0) << "Process_CreateBlock: the session was not started.";
        return FALSE;
    }
    entry.file.reset(new (std::nothrow) CMetaDataFile);
    if (!entry.file) return FALSE;
    if (!entry.file->Create(m_strSessionFolder, block, type)) {
        SetLastErrorOnce(entry.file->GetLastErrorCode());
        BLIFAIL(entry.file->GetLastErrorCode()) << "Process_CreateBlock: create block [" << block << "] failed.";
        return FALSE;
    }
    BLILOG << "Process_CreateBlock: ID[" << block << "]";
    // Entered after the file was created, so a block that failed has no entry that later data or
    // the session map could use.
    m_blocks.emplace(block, std::move(entry));
    return TRUE;
}

BOOL CBLISession::Process_SetBackupSize(const BYTE* record) {
    const DWORD disk = GetRecordField<DWORD>(record, bcmd::kDisk);
    ULONGLONG size = GetRecordField<ULONGLONG>(record, bcmd::kBackupSize);
    BLILOG << "disk ID:" << disk;
    BLILOG << "backup size:" << size;
    if (size % 512 != 0) {
        BLILOG << "Warning:the disk backup size is not aligned to disk sector size!";
        // Rounded down to whole sectors, where a misaligned length of disk data would be refused:
        // 1000 becomes 512, since 1000 % 512 is 488.
        size -= size % 512;
    }
    return SetBackupDataSize(size, disk);
}

BOOL CBLISession::SetBackupDataSize(ULONGLONG size, DWORD disk) {
    auto it = m_disks.find(disk);
    if (it == m_disks.end()) {
        BLIFAIL(0) << "SetBackupDataSize: cannot find disk [" << disk << "]";
        return FALSE;
    }
    it->second->SetBackupDataSize(size);
    return TRUE;
}

// The log has to reach three places: the member, for disks created later and for the map written
// at Close, the map file object, and the images already open.
DWORD CBLISession::SetActivityLog(IEventMessage* log) {
    m_pActivityLog = log;
    m_cDescFile.SetActivityLog(log);
    for (auto& [number, image] : m_disks) image->SetActivityLog(log);
    return 0;
}

BOOL CBLISession::WriteToMetaData(const BYTE* data, DWORD length) {
    DWORD written = 0;
    // A short write counts as a failure even if the call reports success. BS_ERR_GENERAL stands in
    // when the file has no code, so the recorded error is not 0 and the stream really ends.
    if (!m_pCurBlock->Write(data, length, &written) || written < length) {
        SetLastErrorOnce(m_pCurBlock->GetLastErrorCode() ? m_pCurBlock->GetLastErrorCode() : BS_ERR_GENERAL);
        BLIFAIL(m_ulLastError) << "WriteToMetaData: m_pCurBlock->Write failed. EC=" << m_ulLastError;
        return FALSE;
    }
    return TRUE;
}

BOOL CBLISession::WriteToDisk(const BYTE* data, DWORD length) {
    if (!m_pCurDisk) {
        BLIFAIL(0) << "WriteToDisk: m_pCurDisk is null";
        SetLastErrorOnce(BS_ERR_COMMAND_FAILED);
        return FALSE;
    }
    DWORD written = 0;
    const BOOL ok = m_pCurDisk->Write(data, length, &written);
    m_ullCurDiskWritten = m_pCurDisk->GetWrittenBytes();
    if (!ok || written < length) {
        // A short write may leave the image without a code; it is given one so that the error
        // recorded next is not 0.
        if (m_pCurDisk->GetErrorCode() == 0) m_pCurDisk->SetErrorCode(BS_ERR_GENERAL);
        SetLastErrorOnce(m_pCurDisk->GetErrorCode());
        // Position and size are fetched for the message only. This comes after the error was
        // recorded, because these calls may change the image's own code.
        ULONGLONG position = 0, size = 0;
        m_pCurDisk->Seek(0, &position, 1);
        m_pCurDisk->GetSize(&size);
        BLIFAIL(m_ulLastError) << "WriteToDisk: m_pCurDisk->Write failed. dwBytesToWrite[" << length << "], dwWritten["
                               << written << "], curPos[" << position << "], DiskSize[" << size << "]";
        return FALSE;
    }
    return TRUE;
}

// ---- Close ---------------------------------------------------------------------------

BOOL CBLISession::WriteSessionMap() {
    const std::wstring folder = WithTrailingBackslash(m_strSessionFolder);
    // What the map lists must be on the disk before the map is.
    for (const std::wstring& path : m_diskPaths) {
        for (const std::wstring& file : {path, path + L".idx"}) {
            // The .idx file does not exist for every image, so a missing file is passed over
            // instead of failing the map.
            if (!plat::PathExists(file)) continue;
            const DWORD rc = SyncExistingFile(file);
            if (rc != 0) {
                SetLastErrorOnce(rc);
                BLIFAIL(rc) << "CBLISession::Close: flushing [" << file << "] failed. EC=" << rc;
                return FALSE;
            }
        }
    }
    // The work folder lies inside the session folder, so the rename stays on one volume. The map
    // has its final file name even there, as CDescFile is given a folder and not a file name.
    const std::wstring work = folder + kMapWorkFolder;
    const std::wstring workMap = work + L"\\" + CDescFile::kFileName;
    const std::wstring map = folder + CDescFile::kFileName;
    const char* const function = __FUNCTION__;  // the lambda's own is operator()
    // Records the error, logs the step and returns FALSE in one go, so each step below can leave
    // with a single return. A step that failed without a code is recorded as BS_ERR_GENERAL.
    auto fail = [&](DWORD rc, const char* step) {
        SetLastErrorOnce(rc ? rc : BS_ERR_GENERAL);
        CLogStream(function, __LINE__, rc, kLogError)
            << "CBLISession::Close: " << step << " of the session map in [" << folder << "] failed. EC=" << rc;
        return FALSE;
    };
    DWORD rc = CreateOneFolder(work);
    // A work folder left by an interrupted attempt is used again.
    if (rc != 0 && rc != ERROR_ALREADY_EXISTS) return fail(rc, "the work folder");
    // A separate object: m_cDescFile belongs to Open and the reading of a session.
    CDescFile desc;
    desc.SetActivityLog(m_pActivityLog);
    if (!desc.Create(work)) return fail(desc.GetLastErrorCode(), "the creation");
    for (auto& [number, entry] : m_blocks) {
        if (entry.sectionType == DESC_SECTION_VHD) {
            if (!desc.AddDiskSection(entry.disk, m_ulDiskFormat)) return fail(desc.GetLastErrorCode(), "a disk line");
            continue;
        }
        BLILOG << "CBLISession::Close: Write block info[" << number << "]";
        // Blocks of type DESC_SECTION_UNLISTED keep their file in the folder but get no line in
        // the map.
        if (entry.file && entry.file->GetSectionType() != DESC_SECTION_UNLISTED &&
            !desc.AddMetaDataSection(number, entry.file->GetSectionType(), entry.file->GetNote()))
            return fail(desc.GetLastErrorCode(), "a block line");
    }
    // Closed first, so that all its lines have reached the file before that file is flushed and
    // renamed.
    desc.Close();
    rc = SyncExistingFile(workMap);
    if (rc != 0) return fail(rc, "the flush");
    // Until this step there is no file under the map's real name, as Process_InitBackup removed
    // any old one. A reader therefore finds either no map or a finished one.
    rc = plat::Fs().Rename(workMap, map, true);
    if (rc != 0) return fail(rc, "the rename");
    // A rename is durable once both of its folders are.
    rc = plat::Fs().SyncDirectory(work);
    if (rc != 0) return fail(rc, "the work folder flush");
    (void)plat::Fs().RemoveDirectory(work);  // an empty work folder that stays is harmless
    // The map's name, and the names of the folders down to it, made durable.
    for (std::wstring dir = m_strSessionFolder; dir.size() + 1 >= m_strRoot.size(); dir = plat::ParentPath(dir)) {
        rc = plat::Fs().SyncDirectory(dir);
        if (rc != 0) return fail(rc, "the folder flush");
        // The root ends in a backslash and dir does not, hence the + 1. With root "D:\dst\" (7
        // characters) and session folder "D:\dst\a\b", the loop flushes "D:\dst\a\b", "D:\dst\a"
        // and "D:\dst", where 6 + 1 <= 7 ends it.
        if (dir.size() + 1 <= m_strRoot.size()) break;  // the root itself is done
    }
    return TRUE;
}

// Tells, without closing anything, which error Close would have to report as things stand: the
// recorded one, or ERROR_HANDLE_EOF for a writing session whose CMD_EOS has not come. A 0 does not
// cover failures that arise during Close itself, such as a flush or the rename of the map.
DWORD CBLISession::PendingCloseError() const {
    if (m_ulLastError != 0) return m_ulLastError;
    const bool writing = m_ulMode == 0 && !m_bClosed && (!m_strSessionFolder.empty() || m_ulSessionNumber != 0);
    return writing && !m_bEndOfStream ? ERROR_HANDLE_EOF : 0;
}

// Finishes the session in a fixed order: parse what is cached, close the disks, flush the blocks,
// write the map, close the blocks, release the mutex. A failure does not cut the sequence short;
// it only keeps the map from being written.
BOOL CBLISession::Close() {
    if (m_bClosed) return m_ulLastError == 0;
    BOOL ok = TRUE;
    if (m_ulMode == 0 && m_ulCached != 0 && m_cache) {
        // Passing the cache's own pointer is what makes Write flush. If the stream had failed
        // before, Write returns that error without parsing.
        if (Write(m_cache.get(), m_ulCached) != 0) ok = FALSE;
        if (m_ulCached != 0)
            BLIFAIL(0) << "CBLISession::Close::FATAL ERROR! There are " << m_ulCached
                       << " bytes of data left unwritten.";
    }
    // Both point into containers that are emptied below.
    m_pCurDisk = nullptr;
    m_pCurBlock = nullptr;
    m_eState = ParserState::Stopped;
    m_ulRemaining = 0;
    if (m_ulMode == 0) {
        // Disks for which no CMD_CLOSE_DISK came are closed here. The loop goes on after a failure
        // so that each image gets its chance to finish its file.
        for (auto& [number, image] : m_disks) {
            if (!image->Close()) {
                SetLastErrorOnce(image->GetErrorCode());
                BLIFAIL(image->GetErrorCode()) << "CBLISession::Close: close disk [" << number << "] failed.";
                ok = FALSE;
            }
        }
        m_disks.clear();
        // Only a stream that ended as it should gets a session map: without
        // one the session is recognisably incomplete.
        const bool complete = m_bEndOfStream && m_ulLastError == 0 && ok && !m_strSessionFolder.empty();
        if (complete) {
            for (auto& [number, entry] : m_blocks) {
                // Flushed before the map is written, for the same reason as the disk images: the
                // map must not name content that is not yet stored.
                if (entry.file && !entry.file->Flush()) {
                    SetLastErrorOnce(entry.file->GetLastErrorCode() ? entry.file->GetLastErrorCode() : BS_ERR_GENERAL);
                    ok = FALSE;
                }
            }
            if (ok && !WriteSessionMap()) ok = FALSE;
        } else if (!m_strSessionFolder.empty() || m_ulSessionNumber != 0) {
            // The caller learns why from the last error: a stream cut short
            // has no failure of its own.
            if (!m_bEndOfStream) SetLastErrorOnce(ERROR_HANDLE_EOF);
            BLIFAIL(m_ulLastError) << "CBLISession::Close: session " << m_ulSessionNumber
                                   << " is incomplete (the stream did not end with CMD_EOS or failed); no session map "
                                      "is written.";
            ok = FALSE;
        }
    }
    // Has to wait until after WriteSessionMap, which still asks the open block files for their
    // section type and note.
    for (auto& [number, entry] : m_blocks)
        if (entry.file) entry.file->Close();
    m_blocks.clear();
    m_ulSessionNumber = 0;
    // Released last, so that the destination stays claimed until the map is in place and all files
    // are closed.
    if (m_backupMutex) m_backupMutex->Release();  // fails harmlessly on a thread that does not own it
    m_backupMutex.reset();
    m_bClosed = true;
    // An error recorded at any time in the session makes the result FALSE, even if every step of
    // Close itself went well.
    return m_ulLastError != 0 ? FALSE : ok;
}
