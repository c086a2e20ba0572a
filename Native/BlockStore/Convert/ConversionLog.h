// The VMDK conversions' own log: one UTF-16LE text file per process (no
// byte-order mark), lines "yyyy-mm-dd hh:mm:ss    <label>    <message>\r\n",
// Debug lines only when the DWORD "DebugConversion" under the product key's
// "OfflineCopy" subkey was non-zero when the instance was made. A second sink
// takes the VMDK writer library's narrow messages into "RAVEVE_Nox2VMDK.log"
// of the installation's "Logs" folder. Also the small helpers every conversion
// entry uses: a folder tree and the block ring's construction.
//
// Thread safety: the lines of all threads are written whole (one lock). The
// instance is made on first use by the entry thread before it starts any
// thread.
#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "ConversionRecords.h"
#include "Files.h"
#include "WinTypes.h"

class ConversionLog {
public:
    enum Level : uint32_t { kMessage = 0, kWarning = 1, kError = 2, kDebug = 3 };

    // The process-wide instance, made on first use.
    static ConversionLog& Instance();
    // Makes an instance and registers it in place of the previous one, which
    // is destroyed (tests make fresh ones this way).
    static ConversionLog& Renew();
    ConversionLog(const ConversionLog&) = delete;
    ConversionLog& operator=(const ConversionLog&) = delete;
    ~ConversionLog();

    // 0: the file is open for appending (also when the same path, in any
    // letter case, is open already); 0xFF000001 another file is open (it stays
    // in use); 0xFF000002 the file cannot be created or opened.
    int32_t Open(const std::wstring& path);
    void Info(const wchar_t* format, ...);
    void Warn(const wchar_t* format, ...);
    void Error(const wchar_t* format, ...);
    void Debug(const wchar_t* format, ...);
    void WriteV(Level level, const wchar_t* format, va_list args);
    bool DebugEnabled() const { return debugEnabled_ != 0; }
    // Reads the debug switch; the registry's result (debugEnabled 0 on a failure).
    LSTATUS ReadDebugSwitch();

private:
    ConversionLog();
    uint32_t debugEnabled_ = 0;
    std::wstring path_;
    std::unique_ptr<plat::IFile> file_;
    uint64_t end_ = 0;
    std::mutex lock_;
};

// The VMDK writer library's message sink (a narrow format and its arguments).
void LogVmdkStreamMessage(const char* format, va_list args);

// Creates a folder and its missing parents (Windows path); FALSE with last
// error 87 for an empty path.
BOOL CreateDirectoryTree(const std::wstring& path);

// The block ring's construction (the entry zeroes the ring and makes its mutex first).
BOOL CreateRingEvents(BlockRing& ring);
// conv::RingSlotsFor(blockBytes) slots of blockBytes each in one allocation, every slot free.
BOOL InitBuffers(BlockRing& ring, uint32_t blockBytes, uint32_t sectorsPerBlock);
// Frees what InitBuffers allocated (the ring's buffers and slots).
void FreeBuffers(BlockRing& ring);
// State 1 (full) and the byte count under the ring's mutex; the caller signals hDataReady.
void MarkSlotFull(BlockRing& ring, uint32_t slotIndex, uint32_t byteCount);
