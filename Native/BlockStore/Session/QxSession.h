// The session object a caller holds for one backup session (IQxSession): it
// takes the backup write command stream through Write and gives read access
// to a session's disks and metadata blocks, with its companions the session
// block reader and the session and disk enumerators.
//
// Writing is decoupled from the caller by a writer thread: Write copies the
// caller's data into buffers of at most 2 MiB from a fixed pool and queues
// them; the writer thread hands them in order to the embedded stream parser
// (CBLISession). The pool bounds the memory and makes the caller wait when
// the disk falls behind. While the writer thread has nothing left to do (every
// queued piece parsed) and the stream has taken its destination's lock, Write
// hands the caller's data to the parser itself, without a copy. The first
// error of the stream stops it and is returned by every later Write, by
// EndWrite (FALSE) and by Release (FALSE).
//
// Threads: the caller's thread and the writer thread. Operations other than
// Write must not run while another thread is inside Write or Release of the
// same object.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockIo/MemList.h"
#include "BlockIo/MemPool.h"
#include "IQxSession.h"
#include "Session/BLISession.h"
#include "Store/BlockStoreBase.h"
#include "WinTypes.h"

// The destination preparation the writer thread runs first (CoreFuncs'
// QxInitBackupDestForBackend): root, domain, user name, password; 0 or a code.
using PFN_PREPARE_DESTINATION = DWORD (*)(const wchar_t* root, const wchar_t* domain, const wchar_t* user,
                                          const wchar_t* password);

class CQxSession final : public IQxSession {
public:
    static constexpr DWORD kBufferData = 2097152;
    // A queued piece: its u32 length, then from kBufferHeader on its data,
    // which so starts on a page as the pool's buffers do, and a direct write
    // can take it from there.
    static constexpr DWORD kBufferHeader = static_cast<DWORD>(CMemList::kPayloadAlignment);
    static constexpr DWORD kBufferSize = kBufferHeader + kBufferData;
    static_assert(kBufferHeader >= sizeof(DWORD) && kBufferHeader % 512 == 0);

    // Null when memory runs out.
    static CQxSession* New();

    // ---- IQxSession
    IBlockStoreErrorDesc* GetErrorDesc() override;
    // Ends writing, closes the session and destroys the object: TRUE when the
    // session was written (or read) without any failure; FALSE with the
    // reason in the thread's last error (the code GetErrorDesc gives after
    // EndWrite, or the close's own failure).
    BOOL Release() override;
    DWORD Write(const void* data, DWORD length) override;
    DWORD Reserved1() override { return 0xFFFFFFFFu; }
    DWORD Reserved2() override { return 0; }
    BOOL OpenVHD(DWORD disk, IQxVHD** vhd, DWORD flags) override;
    BOOL OpenVHD(const wchar_t* name, IQxVHD** vhd, DWORD flags) override;
    BOOL OpenBlock(DWORD block, IQxSessionBlock** out) override;
    BOOL GetSessionNumber(DWORD* number) override;
    BOOL GetDiskWrittenBytes(ULONGLONG* bytes) override;
    BOOL EndWrite() override;
    BOOL SetMaxWriteThroughput(ULONGLONG bytes) override;
    BOOL GetTotalWrittenBytes(ULONGLONG* bytes) override;
    BOOL SetBackupDataSize(ULONGLONG size, DWORD disk) override;
    DWORD SetActivityLog(IEventMessage* log) override;
    BOOL EnumDisks(IQxDiskEnumerator** out) override;

    // ---- Used by the factories
    // Prepares a new session for writing: the buffer pool, the queue and the
    // writer thread (unless MultipleThreading\Disable). FALSE (last error set)
    // when the pool or its semaphores cannot be had.
    BOOL Create(const std::wstring& root, DWORD session);
    // Opens an existing session for reading; TRUE when the parser opened it.
    BOOL Open(const std::wstring& root, DWORD session);
    // Copies the 64-byte record into both copies; null sets the parser's
    // encryption type to 0 and returns FALSE.
    BOOL SetEncryptInfo(const BYTE* record);
    // The destination connection; null strings are stored empty. The password
    // is wiped once the writer thread has prepared the destination.
    void SetDestInfo(const wchar_t* root, const wchar_t* domain, const wchar_t* user, const wchar_t* password);
    void SetDiskFormat(DWORD format);
    DWORD GetLastErrorCode();
    const std::wstring& GetFoundSessionFolder() const { return m_cBLI.GetFoundSessionFolder(); }

    // Tests: the number of buffers of the pool; the destination preparation
    // (null restores CoreFuncs'); a pool that cannot be had.
    DWORD BufferCount() const { return m_ulBufferCount; }
    bool HasWriterThread() const { return m_writer.joinable(); }
    static void SetDestinationPreparationForTesting(PFN_PREPARE_DESTINATION fn);
    static void FailBufferPoolForTesting(bool fail);
    // Tests: whether the stored password is empty (it is wiped after use).
    bool PasswordIsWiped() const { return m_strPassword.empty(); }

private:
    CQxSession() = default;
    ~CQxSession();
    void ThreadWriting();
    void SetError(DWORD code);
    void WipePassword();

    std::wstring m_strRoot;
    std::wstring m_strDomain;
    std::wstring m_strUser;
    std::wstring m_strPassword;
    std::mutex m_errorLock;
    std::thread m_writer;
    // The writer thread's work not yet done: the destination preparation,
    // then every queued piece until it is parsed. Write parses a piece itself
    // only when it reads 0 (acquire), which orders the writer thread's last
    // parse before the caller's; the queue orders the caller's before the
    // writer thread's next. The writer thread notifies every decrement, for
    // a Write that waits for 0.
    std::atomic<DWORD> m_ulOutstanding{1};
    CMemPool m_pool;
    CMemQueue m_queue;
    DWORD m_ulBufferCount = 0;
    CBLISession m_cBLI;
    DWORD m_ulLastError = 0;
    bool m_bWriteEnded = false;  // EndWrite has run: no more data is coming
    ENC_INFO m_encInfo{};
    DWORD m_ulDiskFormat = 0;
    IEventMessage* m_pActivityLog = nullptr;  // not owned
    DWORD m_ulSessionNumber = 0;
};

// The number of buffers for a QueueSizeMB value: QueueSizeMB / 2, or 32 when
// that is 0 or above 512.
DWORD SessionQueueBuffers(INT queueSizeMB);
