// The shared-memory log. While a monitor tool runs (it announces itself with
// a machine-wide event), every logging process copies each line, whatever its
// level, into a ring of records in a shared-memory section of its own and
// wakes the monitor. The monitor may set breakpoints: a thread that writes a
// matching line stops until the monitor lets it go.
//
// Objects (NAME: the executable's file name with ASCII letters upper-cased):
//   Global\EVENT_9CF42DA4-ACD1-4F3F-8D6F-31023974A079              monitor present (monitor)
//   Global\CB6AF056-4138-4342-BE43-B4B37843FE36_EVENT_<NAME>       new records (monitor)
//   Global\CB6AF056-4138-4342-BE43-B4B37843FE36_MUTEXT_<NAME>      ring mutex (writer)
//   Global\CB6AF056-4138-4342-BE43-B4B37843FE36_SM_<NAME>          the ring (writer)
//   Global\3B66FDF6-4FBE-45F5-8A86-8915C3184D5B_EVENT              breakpoint hit (monitor)
//   Global\3B66FDF6-4FBE-45F5-8A86-8915C3184D5B_MU_BREAKPOINTS     table mutex (monitor)
//   Global\3B66FDF6-4FBE-45F5-8A86-8915C3184D5B_SM_BREAKPOINTS     breakpoint table (monitor)
//   Global\BPHIT_EVENT_<hit id>                                    releases one hit (writer)
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "KernelObjects.h"
#include "ModuleLog.h"
#include "Time.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kMonitorPresentEvent = L"Global\\EVENT_9CF42DA4-ACD1-4F3F-8D6F-31023974A079";
inline constexpr const wchar_t* kRingEventPrefix = L"Global\\CB6AF056-4138-4342-BE43-B4B37843FE36_EVENT_";
inline constexpr const wchar_t* kRingMutexPrefix = L"Global\\CB6AF056-4138-4342-BE43-B4B37843FE36_MUTEXT_";
inline constexpr const wchar_t* kRingMappingPrefix = L"Global\\CB6AF056-4138-4342-BE43-B4B37843FE36_SM_";
inline constexpr const wchar_t* kBreakpointEvent = L"Global\\3B66FDF6-4FBE-45F5-8A86-8915C3184D5B_EVENT";
inline constexpr const wchar_t* kBreakpointMutex = L"Global\\3B66FDF6-4FBE-45F5-8A86-8915C3184D5B_MU_BREAKPOINTS";
inline constexpr const wchar_t* kBreakpointMapping = L"Global\\3B66FDF6-4FBE-45F5-8A86-8915C3184D5B_SM_BREAKPOINTS";
inline constexpr const wchar_t* kBreakpointHitPrefix = L"Global\\BPHIT_EVENT_";

constexpr size_t kRingSlots = 1024;
constexpr size_t kRingHeaderSize = 512;
constexpr size_t kRingSize = 2392576;
constexpr size_t kBreakpointEntries = 100;
constexpr size_t kBreakpointHitSlots = 10000;
constexpr size_t kBreakpointTableSize = 661204;
constexpr DWORD kRingWaitMs = 5000;
constexpr DWORD kBreakpointWaitMs = 10000;

// One line in the ring.
struct LogRecord {
    char16_t processName[128];  // as written, at most 127 characters
    SYSTEMTIME time;            // local time
    uint32_t errorCode;
    uint32_t level;
    uint32_t processId;
    uint32_t threadId;
    char16_t text[1024];  // at most 1023 characters
};
static_assert(sizeof(LogRecord) == 2336);
static_assert(kRingHeaderSize + kRingSlots * sizeof(LogRecord) == kRingSize);

struct RingHeader {
    int64_t lastRead;     // updated by the reader; -1 in a new ring
    int64_t lastWritten;  // incremented by the writer; -1 in a new ring
    uint8_t reserved[496];
};
static_assert(sizeof(RingHeader) == kRingHeaderSize);

struct BreakpointEntry {
    uint8_t id[16];  // all zero: empty entry
    uint8_t monitorData[16];
    uint32_t processId;  // 0 = any
    uint32_t threadId;   // 0 = any
    uint32_t enabled;
    char16_t processName[260];
    char16_t pattern[1024];  // empty matches every line
};
static_assert(sizeof(BreakpointEntry) == 2612);

struct BreakpointHit {
    uint8_t breakpointId[16];  // all zero: free slot
    uint8_t hitId[16];
    uint32_t processId;
    uint32_t threadId;
};
static_assert(sizeof(BreakpointHit) == 40);

// Offsets in the breakpoint table (the count is 4 bytes, so entries lie unaligned).
constexpr size_t kBreakpointEntriesOffset = 4;
constexpr size_t kBreakpointHitsOffset = 4 + kBreakpointEntries * sizeof(BreakpointEntry);
static_assert(kBreakpointHitsOffset == 261204);
static_assert(kBreakpointHitsOffset + kBreakpointHitSlots * sizeof(BreakpointHit) == kBreakpointTableSize);

// A reference-counted copy of one record.
class CLogMessage {
public:
    explicit CLogMessage(const LogRecord& record);
    virtual ~CLogMessage() = default;
    virtual LONG AddRef();
    // The remaining count; the object is deleted at 0.
    virtual LONG Release();
    // The record as a line of the file log.
    virtual std::wstring FormatLine() const;
    virtual std::wstring GetProcessName() const;
    virtual DWORD GetProcessId() const { return record_.processId; }
    virtual DWORD GetThreadId() const { return record_.threadId; }
    virtual DWORD GetErrorCode() const { return record_.errorCode; }
    virtual DWORD GetLevel() const { return record_.level; }
    virtual SYSTEMTIME GetTime() const { return record_.time; }
    virtual std::wstring GetText() const;

private:
    std::atomic<LONG> refs_{1};
    LogRecord record_;
};

// One process's ring: the writer creates it, the monitor reads it.
class CLogShareMemory {
public:
    explicit CLogShareMemory(const std::wstring& processName);
    virtual ~CLogShareMemory();
    // Writer: opens the monitor's ring event and creates the ring mutex and mapping.
    virtual bool Create();
    // Reader: opens the ring mutex and mapping of the process (usable when both are open).
    virtual void Open();
    virtual void Close();
    virtual void Write(DWORD level, DWORD errorCode, const wchar_t* text);
    // The records written since the last read, oldest first (at most the last 1024).
    // 1 when records were read, 0 when the ring is not open, the mutex was not
    // obtained or nothing was ever written.
    virtual int ReadNew(std::list<CLogMessage*>& out);
    virtual void PutRecord(const LogRecord& record);
    bool IsOpen() const { return mutex_ && mapping_; }

private:
    std::wstring processName_;
    std::unique_ptr<plat::NamedMutex> mutex_;
    std::unique_ptr<plat::FileMapping> mapping_;
    std::unique_ptr<plat::NamedEvent> event_;
};

class CSMOutput : public ILogOutput {
public:
    CSMOutput() = default;
    ~CSMOutput() override;
    void LogA(DWORD level, DWORD errorCode, const char* text) override;
    void LogW(DWORD level, DWORD errorCode, const wchar_t* text) override;
    void SetLogFile(const wchar_t*, const wchar_t*, BOOL) override {}

    virtual void Close();
    virtual bool Prepare();
    virtual bool IsMonitorPresent();
    virtual bool OpenLogMemory();
    virtual bool OpenBreakpoints();
    virtual void PutMessage(DWORD level, DWORD errorCode, const wchar_t* text);

private:
    void CloseLocked();
    std::mutex lock_;
    std::wstring processName_;
    std::unique_ptr<CLogShareMemory> ring_;
    std::unique_ptr<plat::FileMapping> bpMapping_;
    std::unique_ptr<plat::NamedMutex> bpMutex_;
    std::unique_ptr<plat::NamedEvent> bpEvent_;
};

// The NAME part of the object names: ASCII letters upper-cased.
std::wstring RingObjectName(const std::wstring& processName);
// Matches a line against the table; true and the hit id when a hit was recorded.
bool MatchLogBreakpoint(plat::FileMapping& table, plat::NamedMutex& mutex, const std::wstring& processName,
                        DWORD processId, DWORD threadId, const wchar_t* text, GUID* hitId);
// Pauses the calling thread until the monitor releases the hit or goes away.
void WaitLogBreakpointHit(const GUID& hitId, plat::NamedEvent& breakpointEvent);
