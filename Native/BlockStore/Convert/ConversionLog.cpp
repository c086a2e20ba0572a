/*
 * Keeps the conversion log as one open file with a remembered end offset, and appends the writer
 * library's messages to a second file that is opened anew for each message. The level methods go
 * through WriteV, which drops its line until Open has succeeded. The ring helpers depend on each
 * other: MarkSlotFull needs the entry's mutex and the slots InitBuffers made, and FreeBuffers
 * works out the allocation's size from the fields InitBuffers stored. The progress functions turn
 * the shared record into fixed little-endian bytes and back.
 */
#include "Convert/ConversionLog.h"

#include <cstdio>
#include <cstring>

#include "Coding.h"
#include "Helpers/StorePaths.h"
#include "MemoryMaps.h"
#include "Module.h"
#include "Registry.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr wchar_t kOfflineCopyKey[] = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\OfflineCopy";
constexpr const wchar_t* kLabels[] = {L"Message ", L"Warning ", L"Error", L"Debug"};

// Guards only the pointer. A reference from Instance is used without this lock, so no thread may
// still hold one when Renew runs.
std::mutex g_instanceLock;
std::unique_ptr<ConversionLog> g_instance;

// The installation's "Logs" folder, else "log" beside the running program; with a separator.
std::wstring LogFolder() {
    std::wstring root;
    if (GetInstallRoot(root) == ERROR_SUCCESS && !root.empty()) {
        // One trailing separator is dropped so that "C:\App" and "C:\App\" both give
        // "C:\App\Logs\".
        if (root.back() == L'\\' || root.back() == L'/') root.pop_back();
        return root + L"\\Logs\\";
    }
    std::wstring exe = plat::GetExecutablePath();
    const size_t sep = exe.find_last_of(L"\\/");
    return (sep == std::wstring::npos ? std::wstring() : exe.substr(0, sep)) + L"\\log\\";
}

}  // namespace

ConversionLog::ConversionLog() { ReadDebugSwitch(); }
ConversionLog::~ConversionLog() = default;

ConversionLog& ConversionLog::Instance() {
    std::lock_guard<std::mutex> hold(g_instanceLock);
    if (!g_instance) g_instance.reset(new ConversionLog());
    return *g_instance;
}

ConversionLog& ConversionLog::Renew() {
    std::lock_guard<std::mutex> hold(g_instanceLock);
    // The new instance starts with no file, so its lines are lost until Open is called on it.
    g_instance.reset(new ConversionLog());
    return *g_instance;
}

LSTATUS ConversionLog::ReadDebugSwitch() {
    // Cleared first, so that each early return leaves Debug lines switched off.
    debugEnabled_ = 0;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOfflineCopyKey, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD value = 0, size = sizeof value, type = 0;
    rc = RegQueryValueExW(key, L"DebugConversion", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A shorter value can be read with ERROR_SUCCESS; the size test then keeps the switch at 0
    // although the result says success.
    if (rc == ERROR_SUCCESS && size == sizeof value) debugEnabled_ = value;
    return rc;
}

int32_t ConversionLog::Open(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(lock_);
    if (file_) return plat::EqualsNoCase(path, path_) ? 0 : static_cast<int32_t>(0xFF000001);
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    // Others may read the log while it grows but not open it for writing, which is why end_ can be
    // kept here instead of asking for the size before each line.
    mode.share = FILE_SHARE_READ;
    if (plat::Fs().Open(path, mode, &file) != ERROR_SUCCESS) return static_cast<int32_t>(0xFF000002);
    uint64_t size = 0;
    if (file->GetSize(&size) != ERROR_SUCCESS) return static_cast<int32_t>(0xFF000002);
    // The members change only once the size is known, so a failed Open leaves the instance closed
    // and can be repeated.
    file_ = std::move(file);
    path_ = path;
    end_ = size;
    return 0;
}

void ConversionLog::WriteV(Level level, const wchar_t* format, va_list args) {
    if (level == kDebug && !debugEnabled_) return;
    try {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        const std::wstring stamp = plat::Format(L"%.4d-%.2d-%.2d %.2d:%.2d:%.2d", st.wYear, st.wMonth, st.wDay,
                                                st.wHour, st.wMinute, st.wSecond);
        const std::wstring message = plat::FormatV(format, args, 2047);
        const std::string bytes = plat::ToUtf16LeBytes(stamp + L"    " + kLabels[level] + L"    " + message + L"\r\n");
        // Taken after the formatting, so threads wait for each other only during the write. Two
        // lines can therefore stand in the file in another order than their stamps.
        std::lock_guard<std::mutex> hold(lock_);
        if (!file_) return;  // lines written while no file is open are lost
        size_t done = 0;
        (void)file_->WriteAt(end_, bytes.data(), bytes.size(), &done);  // a lost line fails nothing
        // Moves on by the bytes reported as written: after a write that reports none, the next
        // line takes the same place.
        end_ += done;
    } catch (...) {
    }
}

// Each level needs its own va_start and va_end, because a variadic function cannot pass its "..."
// on to another one.
#define CONVERSION_LOG_LEVEL(name, level)                  \
    void ConversionLog::name(const wchar_t* format, ...) { \
        va_list args;                                      \
        va_start(args, format);                            \
        WriteV(level, format, args);                       \
        va_end(args);                                      \
    }
CONVERSION_LOG_LEVEL(Info, kMessage)
CONVERSION_LOG_LEVEL(Warn, kWarning)
CONVERSION_LOG_LEVEL(Error, kError)
CONVERSION_LOG_LEVEL(Debug, kDebug)
#undef CONVERSION_LOG_LEVEL

void LogVmdkStreamMessage(const char* format, va_list args) {
    try {
        if (!format) return;
        SYSTEMTIME st{};
        GetLocalTime(&st);
        const std::string stamp = plat::FormatA("%04d-%02d-%02d %02d:%02d:%02d.%03d  ", st.wYear, st.wMonth, st.wDay,
                                                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
        const std::wstring folder = LogFolder();
        (void)plat::Fs().CreateDirectory(folder);  // it may be there already
        // Line feeds become carriage return and line feed; the format is cut at 1,023 bytes.
        std::string copy;
        // A line feed counts as two bytes. With 1,022 bytes copied the pair would make 1,024, so
        // the copy ends there and the pair is never split.
        for (const char* p = format; *p && copy.size() < 1023; ++p) {
            if (*p == '\n') {
                if (copy.size() + 2 > 1023) break;
                copy += "\r\n";
            } else {
                copy += *p;
            }
        }
        std::string text;
        {
            char line[4096];
            va_list copyArgs;
            // vsnprintf uses up the list it is given; the copy leaves the caller's list usable.
            va_copy(copyArgs, args);
            std::vsnprintf(line, sizeof line, copy.c_str(), copyArgs);
            va_end(copyArgs);
            text = line;
        }
        const std::wstring path = folder + L"RAVEVE_Nox2VMDK.log";
        std::unique_ptr<plat::IFile> file;
        const plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
        if (plat::Fs().Open(path, mode, &file) != ERROR_SUCCESS && plat::Fs().Open(path, mode, &file) != ERROR_SUCCESS)
            return;
        uint64_t size = 0;
        if (file->GetSize(&size) != ERROR_SUCCESS) return;
        // Stamp and text go out in one write. No line end is added, so it has to come from the
        // message itself.
        const std::string all = stamp + text;
        size_t done = 0;
        (void)file->WriteAt(size, all.data(), all.size(), &done);  // a lost message fails nothing
    } catch (...) {
    }
}

// Tries the whole path first and goes up only when that fails. With "C:\a\b" and only the drive
// present, b fails, the recursion makes a, and the second attempt below makes b.
BOOL CreateDirectoryTree(const std::wstring& path) {
    if (path.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD rc = plat::Fs().CreateDirectory(path);
    if (rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS) return TRUE;
    if (path.size() >= 260) return FALSE;
    // Without trimming, the parent of "C:\a\" would come out as "C:\a", the same folder again.
    std::wstring parent = path;
    while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
    const size_t sep = parent.find_last_of(L"\\/");
    if (sep == std::wstring::npos || sep == 0) return FALSE;
    parent.resize(sep);
    if (parent.size() == 2 && parent[1] == L':') {
        // A drive root: it exists when its folder does.
    } else if (!CreateDirectoryTree(parent)) {
        return FALSE;
    }
    rc = plat::Fs().CreateDirectory(path);
    if (rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS) return TRUE;
    SetLastError(rc);
    return FALSE;
}

BOOL CreateRingEvents(BlockRing& ring) {
    std::unique_ptr<plat::NamedEvent> ready, freed;
    if (plat::NamedEvent::Create(L"", false, false, &ready) != ERROR_SUCCESS) return FALSE;
    // Becomes a shared pointer here, so the ring copies in the two threads' blocks refer to the
    // same event.
    ring.hDataReady = std::move(ready);
    if (plat::NamedEvent::Create(L"", false, false, &freed) != ERROR_SUCCESS) return FALSE;
    ring.hSlotFree = std::move(freed);
    return TRUE;
}

// blockBytes must equal sectorsPerBlock * 512, since FreeBuffers computes the size again from the
// sectors. 128 sectors (64 KiB) give 128 slots, 4,096 sectors (2 MiB) give 4. When the slot array
// cannot be allocated, the pages stay in the ring and the caller still has to call FreeBuffers.
BOOL InitBuffers(BlockRing& ring, uint32_t blockBytes, uint32_t sectorsPerBlock) {
    const uint32_t slots = conv::RingSlotsFor(blockBytes);
    void* pages = nullptr;
    if (blockBytes == 0 || plat::AllocatePages(size_t{blockBytes} * slots, &pages) != ERROR_SUCCESS) return FALSE;
    ring.slotCount = slots;
    ring.buffers = static_cast<char*>(pages);
    ring.sectorsPerBlock = sectorsPerBlock;
    ring.slots = new (std::nothrow) BlockSlot[slots];
    if (!ring.slots) return FALSE;
    for (uint32_t i = 0; i < slots; ++i) {
        ring.slots[i].state = conv::kSlotFree;
        ring.slots[i].byteCount = 0;
        ring.slots[i].data = ring.buffers + size_t{i} * blockBytes;
    }
    return TRUE;
}

// A second call on the same ring does nothing, as both pointers are null by then. Copies of the
// ring keep the old pointers, so the threads using them must have ended.
void FreeBuffers(BlockRing& ring) {
    if (ring.buffers) plat::FreePages(ring.buffers, size_t{ring.sectorsPerBlock} * conv::kSectorBytes * ring.slotCount);
    ring.buffers = nullptr;
    delete[] ring.slots;
    ring.slots = nullptr;
}

// The slot's data and start sector must be complete before this call: from the state change on,
// the slot belongs to the writer.
void MarkSlotFull(BlockRing& ring, uint32_t slotIndex, uint32_t byteCount) {
    ring.hMutex->Wait(INFINITE);
    ring.slots[slotIndex].state = conv::kSlotFull;
    ring.slots[slotIndex].byteCount = byteCount;
    ring.hMutex->Release();
}

namespace conv {

void StoreProgress(const ConversionProgress& p, unsigned char (&out)[kProgressBytes]) {
    // Zeroes the bytes behind the URL too; at most 1,023 are copied over them, so the stored text
    // stays terminated.
    std::memset(out, 0, sizeof out);
    const size_t len = strnlen(p.diskUrl, 1023);
    std::memcpy(out + kProgressUrl, p.diskUrl, len);
    std::lock_guard<std::mutex> hold(p.pairLock);
    plat::StoreLe<int64_t>(out + kProgressBlock, p.earlyBlockIndex.load());
    plat::StoreLe<uint64_t>(out + kProgressWritten, p.sectorsWrittenAlready.load());
    plat::StoreLe<uint64_t>(out + kProgressTotal, p.totalValidSectors);
}

void StoreSphereProgress(const ConversionProgress& p, unsigned char (&out)[kSphereProgressBytes]) {
    std::lock_guard<std::mutex> hold(p.pairLock);
    plat::StoreLe<int64_t>(out + kSphereBlock, p.earlyBlockIndex.load());
    plat::StoreLe<uint64_t>(out + kSphereWritten, p.sectorsWrittenAlready.load());
    plat::StoreLe<uint64_t>(out + kSphereTotal, p.totalValidSectors);
}

StoredProgress LoadProgress(const unsigned char (&in)[kProgressBytes]) {
    StoredProgress s;
    // The last byte keeps its initial zero, so the URL is terminated whatever the file held. The
    // numbers are returned unchecked.
    std::memcpy(s.diskUrl, in + kProgressUrl, 1023);
    s.earlyBlockIndex = plat::LoadLe<int64_t>(in + kProgressBlock);
    s.sectorsWrittenAlready = plat::LoadLe<uint64_t>(in + kProgressWritten);
    s.totalValidSectors = plat::LoadLe<uint64_t>(in + kProgressTotal);
    return s;
}

}  // namespace conv
