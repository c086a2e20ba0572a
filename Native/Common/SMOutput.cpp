/*
 * Sends log lines to a monitor in another process through a shared-memory ring, and can hold the
 * logging thread when its line matches a breakpoint. A log call goes through Prepare, which checks
 * for the monitor and opens the ring and the breakpoint table, then through PutMessage, which
 * writes the record, matches it and waits on a hit. Ring and table are each read and changed under
 * their own named mutex, and a mapped view is dropped before that mutex is released. When the
 * monitor or the ring is not available, Prepare closes everything, so a later line starts again
 * from the beginning.
 */
#include "SMOutput.h"

#include <cstring>

#include "Helpers.h"
#include "Process.h"
#include "Text.h"

namespace {

bool IsZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// An abandoned mutex counts as obtained: its former owner ended without releasing it, but
// ownership has still passed to this waiter. Treating it as a failure would leave the mutex held
// with nobody to release it.
bool Acquired(DWORD w) { return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED; }

}  // namespace

// Writer and reader must both build their names here, or they would open different objects.
// Subtracting 32 turns a (97) into A (65), so "app1.exe" gives "APP1.EXE"; accented letters stay
// as they are.
std::wstring RingObjectName(const std::wstring& processName) {
    std::wstring n = processName;
    for (auto& c : n)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
    return n;
}

// ---- CLogMessage ------------------------------------------------------------------

CLogMessage::CLogMessage(const LogRecord& record) : record_(record) {}

LONG CLogMessage::AddRef() { return ++refs_; }

// The new count is kept in n because refs_ must not be read again: once this reference is given
// up, another thread's Release may already have deleted the object.
LONG CLogMessage::Release() {
    const LONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

std::wstring CLogMessage::GetProcessName() const { return plat::FromU16Field(record_.processName, 128); }
std::wstring CLogMessage::GetText() const { return plat::FromU16Field(record_.text, 1024); }

std::wstring CLogMessage::FormatLine() const {
    const std::wstring t = LogTimeText(record_.time);
    const std::wstring text = GetText();
    // Without an error code, blanks take its place, so the text starts in the same column as in a
    // line that has one.
    if (record_.errorCode)
        return plat::Format(L"[%s   %02d   %04ld   %04ld   0X%08x] ", t.c_str(), record_.level, record_.processId,
                            record_.threadId, record_.errorCode) +
               text;
    return plat::Format(L"[%s   %02d   %04ld   %04ld             ] ", t.c_str(), record_.level, record_.processId,
                        record_.threadId) +
           text;
}

// ---- CLogShareMemory ------------------------------------------------------------------

CLogShareMemory::CLogShareMemory(const std::wstring& processName) : processName_(processName) {}
CLogShareMemory::~CLogShareMemory() { Close(); }

// After this IsOpen is false and reads and writes return at once. The process name is kept, so
// Create or Open can start again.
void CLogShareMemory::Close() {
    mapping_.reset();
    mutex_.reset();
    event_.reset();
}

// May be called again after a partial failure: handles already open are kept and the missing ones
// tried again. Creating and first filling the section happen under the ring mutex, so a second
// writer starting at the same time cannot use a header that is not yet set.
bool CLogShareMemory::Create() {
    const std::wstring name = RingObjectName(processName_);
    if (!event_ && plat::NamedEvent::Open(kRingEventPrefix + name, &event_) != ERROR_SUCCESS) {
        event_.reset();
        return false;  // the monitor has not asked for this process
    }
    if (!mutex_ && plat::NamedMutex::Create(kRingMutexPrefix + name, false, &mutex_) != ERROR_SUCCESS) {
        mutex_.reset();
        return false;
    }
    // A waiter that never gives up would hang every logging thread behind a stuck
    // monitor; the same limit as for records applies.
    if (!Acquired(mutex_->Wait(kRingWaitMs))) return false;
    if (mapping_) {
        mutex_->Release();
        return true;
    }
    bool existed = false;
    if (plat::FileMapping::Create(kRingMappingPrefix + name, kRingSize, &mapping_, &existed) != ERROR_SUCCESS) {
        mapping_.reset();
        mutex_->Release();
        return false;
    }
    // A section that already existed may hold records the monitor has not read, for example from
    // another process of the same executable name. Clearing it would lose them, so the creator
    // alone sets it up.
    if (!existed) {
        plat::MappedView v;
        if (mapping_->Map(0, kRingSize, &v) != ERROR_SUCCESS) {
            // Without this reset IsOpen would report a usable ring whose header was never set.
            mapping_.reset();
            mutex_->Release();
            return false;
        }
        std::memset(v.data(), 0, kRingSize);
        auto* h = static_cast<RingHeader*>(v.data());
        // With -1 as the start, the first increment in PutRecord gives record number 0, which goes
        // to slot 0.
        h->lastRead = -1;
        h->lastWritten = -1;
    }
    mutex_->Release();
    return true;
}

// Creates nothing, so a reader can repeat the call until the writer has made its objects. It
// leaves event_ alone, so PutRecord has to test that pointer before using it.
void CLogShareMemory::Open() {
    const std::wstring name = RingObjectName(processName_);
    if (!mutex_ && plat::NamedMutex::Open(kRingMutexPrefix + name, &mutex_) != ERROR_SUCCESS) mutex_.reset();
    if (!mapping_ && plat::FileMapping::Open(kRingMappingPrefix + name, &mapping_) != ERROR_SUCCESS) mapping_.reset();
}

void CLogShareMemory::Write(DWORD level, DWORD errorCode, const wchar_t* text) {
    if (!text || !*text) return;
    // PutRecord copies the whole structure, so zeroing it first keeps leftover stack bytes out of
    // shared memory.
    LogRecord r{};
    std::wstring pn = processName_;
    if (pn.size() > 127) pn.resize(127);
    plat::ToU16Field(pn, r.processName, 128);
    GetLocalTime(&r.time);
    r.errorCode = errorCode;
    r.level = level;
    r.processId = GetCurrentProcessId();
    r.threadId = GetCurrentThreadId();
    std::wstring t(text);
    if (t.size() > 1023) t.resize(1023);
    if (!plat::ToU16Field(t, r.text, 1024)) {
        // Characters beyond the basic plane take two units: cut until it fits.
        while (!t.empty() && !plat::ToU16Field(t, r.text, 1024)) t.pop_back();
    }
    PutRecord(r);
}

// Counter and slot change under one hold of the mutex, so a reader cannot meet a number whose
// record is not there yet. The slot is the number modulo 1024: record 1024 overwrites record 0,
// whether or not it was read.
void CLogShareMemory::PutRecord(const LogRecord& record) {
    if (!record.text[0] || !IsOpen()) return;
    if (!Acquired(mutex_->Wait(kRingWaitMs))) return;
    plat::MappedView v;
    if (mapping_->Map(0, kRingSize, &v) == ERROR_SUCCESS) {
        auto* h = static_cast<RingHeader*>(v.data());
        const int64_t n = ++h->lastWritten;
        auto* slots = reinterpret_cast<LogRecord*>(static_cast<char*>(v.data()) + kRingHeaderSize);
        std::memcpy(&slots[static_cast<uint64_t>(n) % kRingSlots], &record, sizeof record);
    }
    v = plat::MappedView();
    mutex_->Release();
    // Set after the release, so that the woken reader does not at once block on the mutex.
    if (event_) event_->Set();
}

// The list is cleared without releasing what it held, and each message added carries one reference
// for the caller to release. The result is also 1, with an empty list, when records exist but none
// is new.
int CLogShareMemory::ReadNew(std::list<CLogMessage*>& out) {
    if (!IsOpen()) return 0;
    if (!Acquired(mutex_->Wait(kRingWaitMs))) return 0;
    plat::MappedView v;
    int result = 0;
    if (mapping_->Map(0, kRingSize, &v) == ERROR_SUCCESS) {
        out.clear();
        auto* h = static_cast<RingHeader*>(v.data());
        if (h->lastWritten != -1) {
            int64_t first = h->lastRead + 1;
            // A reader that fell behind loses the overwritten records. With lastRead 99 and
            // lastWritten 2000, first is 100, but 1901 records exceed 1024 slots, so first becomes
            // 977.
            if (h->lastWritten - first + 1 > static_cast<int64_t>(kRingSlots))
                first = h->lastWritten - static_cast<int64_t>(kRingSlots) + 1;
            const auto* slots = reinterpret_cast<const LogRecord*>(static_cast<char*>(v.data()) + kRingHeaderSize);
            for (int64_t n = first; n <= h->lastWritten; ++n)
                out.push_back(new CLogMessage(slots[static_cast<uint64_t>(n) % kRingSlots]));
            h->lastRead = h->lastWritten;
            result = 1;
        }
    }
    v = plat::MappedView();
    mutex_->Release();
    return result;
}

// ---- Breakpoints ----------------------------------------------------------------------------

bool MatchLogBreakpoint(plat::FileMapping& table, plat::NamedMutex& mutex, const std::wstring& processName,
                        DWORD processId, DWORD threadId, const wchar_t* text, GUID* hitId) {
    if (!Acquired(mutex.Wait(kBreakpointWaitMs))) return false;
    bool hit = false;
    plat::MappedView v;
    if (table.Map(0, kBreakpointTableSize, &v) == ERROR_SUCCESS) {
        auto* base = static_cast<uint8_t*>(v.data());
        int32_t active = 0;
        std::memcpy(&active, base, 4);
        const std::wstring line = text ? text : L"";
        // The count only switches the search on or off. All 100 places are still searched, since
        // an enabled entry may follow empty ones.
        for (size_t i = 0; active > 0 && i < kBreakpointEntries && !hit; ++i) {
            BreakpointEntry e;
            std::memcpy(&e, base + kBreakpointEntriesOffset + i * sizeof e, sizeof e);
            if (IsZero(e.id, 16) || !e.enabled) continue;
            if (e.processId && e.processId != processId) continue;
            if (e.threadId && e.threadId != threadId) continue;
            if (!plat::EqualsNoCase(plat::FromU16Field(e.processName, 260), processName)) continue;
            if (line.find(plat::FromU16Field(e.pattern, 1024)) == std::wstring::npos) continue;
            for (size_t s = 0; s < kBreakpointHitSlots; ++s) {
                uint8_t* slot = base + kBreakpointHitsOffset + s * sizeof(BreakpointHit);
                // When all 10000 slots are taken, no hit is recorded and the thread is not paused.
                if (!IsZero(slot, 16)) continue;
                BreakpointHit h{};
                std::memcpy(h.breakpointId, e.id, 16);
                NewGuid(*hitId);
                std::memcpy(h.hitId, hitId, 16);
                h.processId = processId;
                h.threadId = threadId;
                std::memcpy(slot, &h, sizeof h);
                hit = true;
                break;
            }
            break;  // the first matching entry decides
        }
    }
    v = plat::MappedView();
    mutex.Release();
    return hit;
}

// The event for this hit must exist before breakpointEvent is set, or the monitor could answer
// before there is anything to release. If it cannot be created, the thread goes on without a
// pause.
void WaitLogBreakpointHit(const GUID& hitId, plat::NamedEvent& breakpointEvent) {
    std::wstring id;
    GuidToWStr(hitId, id);
    std::unique_ptr<plat::NamedEvent> hit;
    if (plat::NamedEvent::Create(kBreakpointHitPrefix + plat::ToUpper(id), false, false, &hit) != ERROR_SUCCESS) return;
    breakpointEvent.Set();
    for (;;) {
        if (!plat::NamedEvent::Exists(kMonitorPresentEvent)) break;
        // Waiting in steps of 5 seconds lets the loop notice that the monitor has gone, instead of
        // pausing the thread for good.
        if (hit->Wait(5000) == WAIT_OBJECT_0) break;
    }
}

// ---- CSMOutput ----------------------------------------------------------------------------------

CSMOutput::~CSMOutput() { Close(); }

void CSMOutput::Close() {
    std::lock_guard<std::mutex> g(lock_);
    CloseLocked();
}

// The caller must hold lock_. Close takes it itself, and std::mutex cannot be locked twice by one
// thread.
void CSMOutput::CloseLocked() {
    ring_.reset();
    bpMapping_.reset();
    bpMutex_.reset();
    bpEvent_.reset();
}

// Also sets processName_, which OpenLogMemory needs for the object names, so this check has to run
// first.
bool CSMOutput::IsMonitorPresent() {
    std::lock_guard<std::mutex> g(lock_);
    if (!plat::NamedEvent::Exists(kMonitorPresentEvent)) return false;
    if (processName_.empty()) {
        const std::wstring exe = plat::GetProcessName();
        if (exe.empty()) return false;
        processName_ = exe;
    }
    return true;
}

// ring_ is set only after Create succeeds; a failed ring is thrown away and tried afresh at the
// next line.
bool CSMOutput::OpenLogMemory() {
    std::lock_guard<std::mutex> g(lock_);
    if (ring_) return true;
    auto ring = std::make_unique<CLogShareMemory>(processName_);
    if (!ring->Create()) return false;
    ring_ = std::move(ring);
    return true;
}

bool CSMOutput::OpenBreakpoints() {
    std::lock_guard<std::mutex> g(lock_);
    if (bpMapping_) return true;
    std::unique_ptr<plat::NamedEvent> ev;
    std::unique_ptr<plat::NamedMutex> mu;
    std::unique_ptr<plat::FileMapping> map;
    // All three objects are opened into locals first, so a set bpMapping_ means that mutex and
    // event are there too. The size is checked here because MatchLogBreakpoint reads at fixed
    // offsets.
    if (plat::NamedEvent::Open(kBreakpointEvent, &ev) || plat::NamedMutex::Open(kBreakpointMutex, &mu) ||
        plat::FileMapping::Open(kBreakpointMapping, &map) || map->Size() < kBreakpointTableSize)
        return false;
    bpEvent_ = std::move(ev);
    bpMutex_ = std::move(mu);
    bpMapping_ = std::move(map);
    return true;
}

bool CSMOutput::Prepare() {
    if (IsMonitorPresent() && OpenLogMemory()) {
        // The result is ignored because lines are logged even when there is no breakpoint table.
        OpenBreakpoints();
        return true;
    }
    Close();
    return false;
}

void CSMOutput::PutMessage(DWORD level, DWORD errorCode, const wchar_t* text) {
    GUID hitId{};
    bool hit = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Written before matching, so the line is already in the ring when the monitor learns of
        // the hit.
        if (ring_) ring_->Write(level, errorCode, text);
        if (bpMapping_ && bpMutex_)
            hit = MatchLogBreakpoint(*bpMapping_, *bpMutex_, processName_, GetCurrentProcessId(), GetCurrentThreadId(),
                                     text, &hitId);
    }
    // Waiting under lock_ would stop the other logging threads for as long as this one is held.
    if (hit && bpEvent_) WaitLogBreakpointHit(hitId, *bpEvent_);
}

void CSMOutput::LogW(DWORD level, DWORD errorCode, const wchar_t* text) {
    if (Prepare()) PutMessage(level, errorCode, text);
}

void CSMOutput::LogA(DWORD level, DWORD errorCode, const char* text) {
    if (!text) return;
    std::wstring w = plat::FromUtf8(text);
    // A longer text is emptied, not cut as in Write, and Write then puts no record in the ring for
    // it.
    if (w.size() > 1023) w.clear();
    LogW(level, errorCode, w.c_str());
}
