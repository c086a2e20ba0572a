/*
 * Runs one backup session over the stream parser m_cBLI, either on the caller's thread or through
 * a writer thread fed by a bounded pool of buffers. Create starts that thread, Write cuts the
 * stream into buffers and queues them, ThreadWriting hands them to the parser in order, and
 * EndWrite queues a zero-length buffer and joins. The parser has no lock, so the caller may touch
 * it for writing only while m_ulOutstanding is zero. The first error from either side is kept
 * under m_errorLock and decides what Release returns. Images, metadata blocks and disk lists of a
 * session are also opened from here.
 */
#include "Session/QxSession.h"

#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include "Config/ReadConfiguration.h"
#include "CoreFuncsDestinations.h"
#include "Errors.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "Session/SessionEnumerators.h"
#include "Store/MetaDataFile.h"
#include "Store/QxVHD.h"
#include "Helpers/SessionLayout.h"
#include "Secret.h"
#include "Text.h"

// Macros, not functions, so that __FUNCTION__ and __LINE__ name the place that logs.
#define QXLOG CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
#define QXFAIL(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogError)

namespace {

// Atomic because the writer thread loads it while another thread may be setting it; null selects
// QxInitBackupDestForBackend.
std::atomic<PFN_PREPARE_DESTINATION> g_prepareOverride{nullptr};
std::atomic<bool> g_failPool{false};

// A reader over one metadata block file. The destructor is private, so an instance can live only
// on the heap and ends through Release. Read and Seek overwrite m_ulLastError on each call: a
// success clears an earlier failure, unlike the session's own error, which sticks.
class CQxSessionBlock final : public IQxSessionBlock {
public:
    IBlockStoreErrorDesc* GetErrorDesc() override { return CBlockStoreErrorDesc::New(m_ulLastError); }
    BOOL Release() override {
        delete this;
        return TRUE;
    }
    BOOL Read(void* buffer, DWORD count, DWORD* read) override {
        m_ulLastError = m_cBlock.Read(buffer, count, read);
        if (m_ulLastError != 0)
            QXFAIL(m_ulLastError) << "CQxSessionBlock::Read: m_cBlock.Read[" << count << "] failed.";
        return m_ulLastError == 0;
    }
    // On failure newPosition is left untouched; it may be null when the caller does not need the
    // position.
    BOOL Seek(LONGLONG offset, LONGLONG* newPosition, DWORD method) override {
        ULONGLONG position = 0;
        m_ulLastError = m_cBlock.Seek(offset, &position, method);
        if (m_ulLastError != 0) {
            QXFAIL(m_ulLastError) << "CQxSessionBlock::Seek: m_cBlock.Seek[" << offset << "] failed.";
            return FALSE;
        }
        if (newPosition) *newPosition = static_cast<LONGLONG>(position);
        return TRUE;
    }
    DWORD Open(const std::wstring& folder, DWORD block) { return m_ulLastError = m_cBlock.Open(folder, block); }

private:
    ~CQxSessionBlock() override = default;
    CMetaDataBlock m_cBlock;
    DWORD m_ulLastError = 0;
};

}  // namespace

// One buffer stands for 2 MB of queue, so the size is halved, rounding down: 64 gives 32 buffers
// and 1024 gives 512. Results outside 1 to 512 fall back to 32 rather than to the nearest limit:
// 1, 0 and negative sizes do, and so does 1026, whose half is 513.
DWORD SessionQueueBuffers(INT queueSizeMB) {
    const INT n = queueSizeMB / 2;
    return (n <= 0 || n > 512) ? 32 : static_cast<DWORD>(n);
}

void CQxSession::SetDestinationPreparationForTesting(PFN_PREPARE_DESTINATION fn) { g_prepareOverride = fn; }
void CQxSession::FailBufferPoolForTesting(bool fail) { g_failPool = fail; }

CQxSession* CQxSession::New() { return new (std::nothrow) CQxSession; }

// Destroying a std::thread that is still joinable terminates the process, so the writer is ended
// first.
CQxSession::~CQxSession() {
    if (m_writer.joinable()) EndWrite();
    WipePassword();
}

// Keeps the first failure; a code of 0 changes nothing, which lets Open pass its result without
// testing it. The mutex is not recursive, so do not call this with m_errorLock held.
void CQxSession::SetError(DWORD code) {
    std::lock_guard<std::mutex> guard(m_errorLock);
    if (m_ulLastError == 0) m_ulLastError = code;
}

DWORD CQxSession::GetLastErrorCode() {
    std::lock_guard<std::mutex> guard(m_errorLock);
    if (m_ulLastError != 0) return m_ulLastError;
    // The parser belongs to the writer thread while it runs; its failures
    // reach m_ulLastError through SetError.
    if (m_writer.joinable()) return 0;
    // Once writing has ended, the reason the session cannot close well.
    return m_bWriteEnded ? m_cBLI.PendingCloseError() : m_cBLI.GetLastErrorCode();
}

void CQxSession::WipePassword() { plat::WipeSecret(m_strPassword); }

IBlockStoreErrorDesc* CQxSession::GetErrorDesc() { return CBlockStoreErrorDesc::New(GetLastErrorCode()); }

// Prepares the threaded or the direct mode. SetDestInfo has to come before it, since the writer
// thread reads the domain, user and password as soon as it starts.
BOOL CQxSession::Create(const std::wstring& root, DWORD session) {
    const INT disable = ReadConfigurationInt(L"MultipleThreading", L"Disable", 0);
    if (disable == 0) {
        const DWORD n = SessionQueueBuffers(ReadConfigurationInt(L"MultipleThreading", L"QueueSizeMB", 64));
        QXLOG << "Multi-thread queue size " << 2 * n << "MB";
        // Without its buffers and semaphores the session could never be fed
        // (Write would wait for ever): it is not made.
        if (g_failPool || !m_pool.Init(n, kBufferSize) || !m_queue.InitQueue(n)) {
            m_pool.Clear();
            QXFAIL(ERROR_NOT_ENOUGH_MEMORY)
                << "CQxSession::Create: the buffer pool of " << n << " buffers or its semaphores cannot be had.";
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            WipePassword();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        m_ulBufferCount = n;
    }
    m_cBLI.Init(root, session);
    // Set before the writer thread starts: it reads the root at once.
    m_ulSessionNumber = session;
    m_strRoot = root;
    if (disable == 0) {
        try {
            // A thread that cannot be started does not fail the session: m_writer stays
            // unjoinable, and Write then parses each piece on the caller's thread, as it does when
            // MultipleThreading is disabled.
            m_writer = std::thread(&CQxSession::ThreadWriting, this);
        } catch (const std::system_error& e) {
            QXFAIL(0) << "CQxSession::Create: the writer thread cannot be started: " << e.what();
        }
    }
    // The password serves only the writer thread's destination preparation.
    if (!m_writer.joinable()) WipePassword();
    return TRUE;
}

BOOL CQxSession::Open(const std::wstring& root, DWORD session) {
    m_ulSessionNumber = session;
    const DWORD rc = m_cBLI.Open(root, session);
    SetError(rc);
    if (rc == 0) m_strRoot = root;
    return rc == 0;
}

// The record must hold at least sizeof(m_encInfo) bytes. Null resets only the type in this copy
// and returns FALSE. The copy kept here is what OpenVHD passes on; the parser gets its own call.
BOOL CQxSession::SetEncryptInfo(const BYTE* record) {
    if (!record) {
        m_encInfo.usEncType = 0;
        m_cBLI.SetEncryptInfo(nullptr);
        return FALSE;
    }
    std::memcpy(&m_encInfo, record, sizeof(m_encInfo));
    m_cBLI.SetEncryptInfo(&m_encInfo);
    return TRUE;
}

void CQxSession::SetDestInfo(const wchar_t* root, const wchar_t* domain, const wchar_t* user, const wchar_t* password) {
    m_strRoot = root ? root : L"";
    m_strDomain = domain ? domain : L"";
    m_strUser = user ? user : L"";
    WipePassword();
    if (password) m_strPassword = password;
}

void CQxSession::SetDiskFormat(DWORD format) {
    m_ulDiskFormat = format;
    m_cBLI.SetDiskFormat(format);
}

// Body of the writer thread: prepares the destination, then parses queued buffers until the
// zero-length one. A failed preparation is logged but does not set the session's error, and the
// stream is still taken.
void CQxSession::ThreadWriting() {
    PFN_PREPARE_DESTINATION prepare = g_prepareOverride.load();
    if (!prepare) prepare = &QxInitBackupDestForBackend;
    const DWORD prepared = prepare(m_strRoot.c_str(), m_strDomain.c_str(), m_strUser.c_str(), m_strPassword.c_str());
    if (prepared != 0) QXFAIL(prepared) << "QxInitBackupDestForBackend failed, return value = " << prepared;
    // The destination is open: the password has served its purpose.
    WipePassword();
    // This decrement has no fetch_add in Write to match it: it gives back the unit that stands for
    // the preparation, so that the count reaches zero only once the destination is prepared. The
    // release order pairs with the acquire loads in Write, which lets the caller see all the
    // parser's state changes before it uses the parser itself.
    m_ulOutstanding.fetch_sub(1, std::memory_order_release);
    m_ulOutstanding.notify_all();

    bool failed = false;
    for (;;) {
        void* buffer = m_queue.Get();
        if (!buffer) continue;
        DWORD length = 0;
        std::memcpy(&length, buffer, sizeof(length));
        // The end marker is not counted in m_ulOutstanding, so the loop leaves without a
        // decrement.
        if (length == 0) {
            m_pool.Put(buffer);
            break;
        }
        // After a failure the loop keeps taking buffers without parsing them. Stopping instead
        // would leave the pool empty and the count above zero, and a caller in Write or EndWrite
        // would wait for ever.
        if (!failed) {
            const DWORD rc = m_cBLI.Write(static_cast<const BYTE*>(buffer) + kBufferHeader, length);
            if (rc != 0) {
                failed = true;
                SetError(rc);
            }
        }
        m_pool.Put(buffer);
        m_ulOutstanding.fetch_sub(1, std::memory_order_release);
        m_ulOutstanding.notify_all();
    }
    // Must run on this thread, because a mutex can be released only by the thread that owns it.
    m_cBLI.ReleaseLockOwnership();
}

// Takes the next piece of the stream, of whatever length. When the piece was queued, 0 means only
// that it was copied, so the caller may reuse its memory; a parse failure shows up in a later
// call, or in EndWrite or Release. Calls must not overlap, since the idle check and the direct
// parsing below are not one atomic step.
DWORD CQxSession::Write(const void* data, DWORD length) {
    DWORD error;
    {
        std::lock_guard<std::mutex> guard(m_errorLock);
        error = m_ulLastError;
    }
    if (!m_writer.joinable()) {
        if (error != 0) return error;
        const DWORD rc = m_cBLI.Write(static_cast<const BYTE*>(data), length);
        if (rc != 0) SetError(rc);
        return rc;
    }
    if (error != 0) {
        // Joining here moves later calls to the branch above, which returns the same stored error.
        EndWrite();
        return error;
    }
    if (length > kBufferData) QXLOG << "CQxSession::Write::The data to write is larger than 2M. [" << length << "]";
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // A disk written through the host's cache takes a piece in about the
    // time it would take to copy it into a queue buffer. Rather than copy
    // every piece while the writer thread is behind, this thread waits for
    // it to catch up once and then writes the pieces itself.
    if (m_cBLI.WritesThroughCache()) {
        // The wait returns when the count differs from the value passed, not when it is zero,
        // hence the loop: with 3 outstanding it wakes at 2, reloads and waits again.
        for (DWORD left; (left = m_ulOutstanding.load(std::memory_order_acquire)) != 0;)
            m_ulOutstanding.wait(left, std::memory_order_acquire);
    }
    // The writer thread is idle: the parser takes the pieces from the
    // caller's buffer on this thread. The lock the stream's first command
    // takes stays with the writer thread, which lets it go when it ends.
    if (m_ulOutstanding.load(std::memory_order_acquire) == 0 && m_cBLI.HoldsBackupLock()) {
        while (length > 0) {
            const DWORD piece = length < kBufferData ? length : kBufferData;
            const DWORD rc = m_cBLI.Write(bytes, piece);
            if (rc != 0) {
                SetError(rc);
                return rc;
            }
            bytes += piece;
            length -= piece;
        }
        return 0;
    }
    while (length > 0) {
        // Waits while all buffers are in use, which bounds the memory a fast caller can fill.
        void* buffer = m_pool.Get();
        if (!buffer) {
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // A length of two and a half times kBufferData becomes three buffers, the last one half
        // full. The loop does not run for length 0, so an empty write can never be taken for the
        // end marker.
        const DWORD piece = length < kBufferData ? length : kBufferData;
        std::memcpy(buffer, &piece, sizeof(piece));
        std::memcpy(static_cast<BYTE*>(buffer) + kBufferHeader, bytes, piece);
        // Counted before the push: otherwise the writer could finish the buffer and decrement
        // first, and the count would wrap below zero.
        m_ulOutstanding.fetch_add(1, std::memory_order_relaxed);
        m_queue.Push(buffer);
        bytes += piece;
        length -= piece;
    }
    return 0;
}

// The marker goes in behind the pieces already queued, so these are parsed before the join
// returns. Once the thread is joined, a further call only reports the result again.
BOOL CQxSession::EndWrite() {
    if (m_writer.joinable()) {
        void* buffer = m_pool.Get();
        if (buffer) {
            const DWORD zero = 0;
            std::memcpy(buffer, &zero, sizeof(zero));
            m_queue.Push(buffer);
            m_writer.join();
        }
    }
    // FALSE only for a failure of the stream; a stream that has not ended
    // yet is reported by GetErrorDesc from now on.
    const BOOL ok = GetLastErrorCode() == 0;
    // Set after the result is taken, because with the flag up GetLastErrorCode also reports
    // ERROR_HANDLE_EOF for a stream without CMD_EOS.
    m_bWriteEnded = true;
    return ok;
}

// Ends writing before closing, as Close must not run beside the writer thread. Any error stored
// earlier makes the result FALSE even when Close succeeds, for instance ERROR_FILE_NOT_FOUND from
// an OpenVHD that found no image. The pointer is invalid afterwards, whatever the result.
BOOL CQxSession::Release() {
    EndWrite();
    BOOL ok = m_cBLI.Close();
    // Read before the delete, while the members still exist.
    DWORD code = GetLastErrorCode();
    if (code != 0) ok = FALSE;
    if (!ok && code == 0) code = BS_ERR_GENERAL;
    delete this;
    // The object is gone: the reason of a failed close is the thread's last error.
    if (!ok) SetLastError(code);
    return ok;
}

// Looks for the image under its native name first and under the VHD name second, regardless of the
// format set by SetDiskFormat. A null vhd returns FALSE without storing an error; other failures
// are stored and make later Write calls fail.
BOOL CQxSession::OpenVHD(DWORD disk, IQxVHD** vhd, DWORD flags) {
    if (!vhd) return FALSE;
    const std::wstring folder = WithTrailingBackslash(m_cBLI.GetSessionFolder());
    std::wstring path = folder + DiskImageName(disk, kDiskFormatNative);
    if (!plat::PathExists(path)) {
        QXLOG << "Can't find file:" << path << "error=" << ERROR_FILE_NOT_FOUND;
        path = folder + DiskImageName(disk, kDiskFormatVhd);
        if (!plat::PathExists(path)) {
            QXLOG << "Can't find file:" << path << "error=" << ERROR_FILE_NOT_FOUND;
            SetError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    }
    CQxVHD* out = nullptr;
    const DWORD rc = CQxVHD::Open(path, reinterpret_cast<const BYTE*>(&m_encInfo), flags, m_pActivityLog, &out);
    if (rc != 0) {
        QXFAIL(rc) << "CQxSession::OpenVHD: m_cVHD.Open[" << path << "] failed.";
        SetError(rc);
        return FALSE;
    }
    *vhd = out;
    return TRUE;
}

// Only the disk number is taken from the name: a path ending in Disk2.vhd is reduced to disk2.vhd,
// and the number after "disk" goes to the other overload. The folder in the name is dropped, and
// the image is looked up in this session's folder.
BOOL CQxSession::OpenVHD(const wchar_t* name, IQxVHD** vhd, DWORD flags) {
    std::wstring text = name ? std::wstring(name).substr(0, 260) : std::wstring();
    const size_t slash = text.find_last_of(L'\\');
    if (slash != std::wstring::npos) text = text.substr(slash + 1);
    text = plat::ToLower(text);
    DWORD disk = 0;
    if (!ScanNumber(text, L"disk", &disk)) {
        QXFAIL(BS_ERR_BAD_DISK_OR_RECORD) << "CQxSession::OpenVHD: swscanf_s[" << text << "] return " << 0;
        SetError(BS_ERR_BAD_DISK_OR_RECORD);
        return FALSE;
    }
    return OpenVHD(disk, vhd, flags);
}

BOOL CQxSession::OpenBlock(DWORD block, IQxSessionBlock** out) {
    if (!out) return FALSE;
    auto* reader = new (std::nothrow) CQxSessionBlock;
    if (!reader) {
        QXFAIL(ERROR_NOT_ENOUGH_MEMORY) << "CQxSession::OpenBlock: allocate CQxSessionBlock failed.";
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const DWORD rc = reader->Open(m_cBLI.GetSessionFolder(), block);
    if (rc != 0) {
        QXFAIL(rc) << "CQxSession::OpenBlock: pNew->m_cBlock.Open["
                   << WithTrailingBackslash(m_cBLI.GetSessionFolder()) + MetaBlockFileName(block) << "] failed.";
        SetError(rc);
        // The destructor is private, so Release is the way to free the reader here. On success the
        // caller owns it and must call Release.
        reader->Release();
        return FALSE;
    }
    *out = reader;
    return TRUE;
}

BOOL CQxSession::GetSessionNumber(DWORD* number) {
    if (number) *number = m_cBLI.GetSessionNumber();
    return TRUE;
}

// Counts what the parser has written, so bytes still waiting in the queue are not included. The
// counter is atomic and may be read while the writer runs.
BOOL CQxSession::GetDiskWrittenBytes(ULONGLONG* bytes) {
    if (!bytes) return FALSE;
    *bytes = m_cBLI.GetCurrentDiskWrittenBytes();
    return TRUE;
}

BOOL CQxSession::SetMaxWriteThroughput(ULONGLONG bytes) {
    QXLOG << "SetMaxWriteThroughput  ... m_ullMaxThroughput = " << bytes;
    m_cBLI.SetMaxWriteThroughput(bytes);
    return TRUE;
}

BOOL CQxSession::GetTotalWrittenBytes(ULONGLONG* bytes) {
    if (!bytes) return FALSE;
    *bytes = m_cBLI.GetTotalWrittenBytes();
    return TRUE;
}

BOOL CQxSession::SetBackupDataSize(ULONGLONG size, DWORD disk) { return m_cBLI.SetBackupDataSize(size, disk); }

// Kept here as well for the images OpenVHD opens later; those already open keep the log they were
// given.
DWORD CQxSession::SetActivityLog(IEventMessage* log) {
    m_pActivityLog = log;
    return m_cBLI.SetActivityLog(log);
}

// Needs the root and number left by Create or a successful Open. A failed allocation is logged and
// returned as FALSE, but not stored as the session's error.
BOOL CQxSession::EnumDisks(IQxDiskEnumerator** out) {
    if (!out) return FALSE;
    IQxDiskEnumerator* e = NewDiskEnumerator(m_strRoot, m_ulSessionNumber);
    if (!e) {
        QXFAIL(ERROR_NOT_ENOUGH_MEMORY) << "CQxSession::EnumDisks: allocate CQxDiskEnumerator failed.";
        return FALSE;
    }
    *out = e;
    return TRUE;
}
