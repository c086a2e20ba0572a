// The session object a caller holds for one backup session (IQxSession): it
// takes the backup write command stream (BackupCommand.h) through Write and
// gives read access to a session's disks and metadata blocks, with its
// companions the session block reader and the session and disk enumerators.
//
// The session writes through a writer thread of its own: Write queues the
// caller's data and returns; the first error of the stream stops it and is
// returned by every later Write, by EndWrite (FALSE) and by Release (FALSE),
// and GetErrorDesc tells its code. After EndWrite, GetErrorDesc gives the
// reason Release will fail (ERROR_HANDLE_EOF for a stream that ended before
// its end-of-stream command); a failed Release leaves its reason in the
// thread's last error. Operations other than Write must not run while another
// thread is inside Write or Release of the same object.
#pragma once

#include "IBlockStoreBase.h"
#include "IEventMessage.h"
#include "IQxVHD.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

class IQxSessionBlock : public IBlockStoreBase {
public:
    virtual BOOL Read(void* buffer, DWORD count, DWORD* read) = 0;
    virtual BOOL Seek(LONGLONG offset, LONGLONG* newPosition, DWORD method) = 0;
    virtual ~IQxSessionBlock() = default;
};

// The session enumerator and the disk enumerator share one interface shape.
class IQxNumberEnumerator : public IBlockStoreBase {
public:
    virtual BOOL GetCount(DWORD* count) = 0;
    virtual BOOL Reset() = 0;
    // Copies up to count numbers from the cursor on into numbers, adding 1 to
    // *fetched (when given) for each; FALSE when the cursor is at the end.
    virtual BOOL Next(DWORD count, DWORD* numbers, DWORD* fetched) = 0;
    virtual ~IQxNumberEnumerator() = default;
};
class IQxSessionEnumerator : public IQxNumberEnumerator {};
class IQxDiskEnumerator : public IQxNumberEnumerator {};

class IQxSession : public IBlockStoreBase {
public:
    // 0, or an error code of the stream.
    virtual DWORD Write(const void* data, DWORD length) = 0;
    virtual DWORD Reserved1() = 0;  // always 0xFFFFFFFF
    virtual DWORD Reserved2() = 0;  // always 0
    virtual BOOL OpenVHD(DWORD disk, IQxVHD** vhd, DWORD flags) = 0;
    virtual BOOL OpenVHD(const wchar_t* name, IQxVHD** vhd, DWORD flags) = 0;
    virtual BOOL OpenBlock(DWORD block, IQxSessionBlock** out) = 0;
    virtual BOOL GetSessionNumber(DWORD* number) = 0;
    virtual BOOL GetDiskWrittenBytes(ULONGLONG* bytes) = 0;
    // Stops the writer thread once everything queued is written. FALSE when
    // the stream failed (GetErrorDesc tells the code).
    virtual BOOL EndWrite() = 0;
    virtual BOOL SetMaxWriteThroughput(ULONGLONG bytes) = 0;
    virtual BOOL GetTotalWrittenBytes(ULONGLONG* bytes) = 0;
    virtual BOOL SetBackupDataSize(ULONGLONG size, DWORD disk) = 0;
    virtual DWORD SetActivityLog(IEventMessage* log) = 0;
    virtual BOOL EnumDisks(IQxDiskEnumerator** out) = 0;
};

#pragma GCC visibility pop
