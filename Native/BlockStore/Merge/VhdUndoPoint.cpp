/*
 * Saves what is needed to put a disk file back to its state before a merge, and puts it back when
 * that state is found to have changed. CollectState reads the length, headers, allocation table,
 * hole file and times of a disk; WriteUndoFile stores them with a checksum in "<disk>.undo". The
 * next check loads that file, collects the present state the same way, and calls RollBack when the
 * two differ. Block data is not stored, so the undo covers metadata and whatever was appended. A
 * per-disk lock, kept both as a lock file and in a process-wide map, stops a check from undoing a
 * merge that is still running.
 */
#include "Merge/VhdUndoPoint.h"

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Config/StorageConfiguration.h"
#include "Coding.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers/StorePaths.h"
#include "LockFiles.h"
#include "Log/LogStream.h"
#include "Merge/LargeBuffer.h"
#include "Text.h"

namespace {

// Eight bytes without a terminator, hence memcmp with sizeof. A disk that starts with them is
// handled as native; one that does not is read as a VHD with big-endian fields.
constexpr char kNativeMagic[8] = {'Z', 'Q', '.', 'V', 'D', 'I', 'S', 'K'};
constexpr DWORD kVhdHeaderBytes = 1024;
// Fills the whole header area of UndoState, while a VHD header takes the first 1024 bytes of it.
constexpr DWORD kNativeHeaderBytes = 16384;
constexpr DWORD kShort = 0xFFFFFFFFu;

// The state of a disk: one undo point.
struct UndoState {
    // Holds UNDO_FLAG_NATIVE or 0. The offsets below depend on it, so it must be set before
    // HeaderOffset or TableOffset is called.
    DWORD flags = 0;
    ULONGLONG length = 0;
    // For a VHD this is the footer copy at the start of the file, which also serves to restore the
    // footer at the end. For a native disk it repeats the start of the header.
    BYTE first[UNDO_FIRST_BYTES] = {};
    // Zeroed because a VHD fills just 1024 bytes; the rest must be equal in two states for
    // SameState, which compares the whole area.
    BYTE header[UNDO_HEADER_AREA] = {};
    CLargeBuffer table;
    DWORD tableBytes = 0;
    // The creation time is saved for the file layout; the write time is compared and restored.
    FILETIME created{};
    FILETIME written{};
    // Stays empty for a VHD, and for a native disk whose hole file is missing or has no bytes.
    CLargeBuffer holes;
    DWORD holeBytes = 0;

    bool Native() const { return (flags & UNDO_FLAG_NATIVE) != 0; }
    // Where the header lies in the disk file.
    ULONGLONG HeaderOffset() const { return Native() ? 0 : BigEndian64(first + 16); }
    // Needs the header to be loaded already. The native field is in host byte order at 24, the VHD
    // field big-endian at 16.
    ULONGLONG TableOffset() const {
        ULONGLONG v = 0;
        if (Native())
            std::memcpy(&v, header + 24, 8);
        else
            v = BigEndian64(header + 16);
        return v;
    }
    static ULONGLONG BigEndian64(const BYTE* p) { return plat::LoadBe<ULONGLONG>(p); }
};

// Loads the configuration before reading the record, so the functions that allocate need no set-up
// of their own.
DWORD MemoryMethods() {
    CConfiguration::Load();
    return CConfiguration::Record().memAllocMethod;
}

// Copies instead of casting, because fields after the table can lie at any alignment.
DWORD Get32(const BYTE* p) {
    DWORD v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// Adds up the bytes modulo 2^32 and inverts the result: bytes 1 and 2 give ~3 = 0xFFFFFFFC. An
// undo file's checksum is made and tested with this one function, so changing it makes existing
// undo files count as incomplete.
DWORD Sum(const BYTE* p, ULONGLONG n) {
    DWORD s = 0;
    for (ULONGLONG i = 0; i < n; ++i) s += p[i];
    return ~s;
}

// The full disk name stays in front, so the undo file lies in the disk's folder.
std::wstring UndoPath(const std::wstring& disk) { return disk + L".undo"; }

// A macro, so that __FUNCTION__ and __LINE__ name the place that logs. Failures are logged at the
// info level too; the code tells them apart.
#define UNDO_LOG(code) CLogStream(__FUNCTION__, __LINE__, code, kLogInfo)

// Collects the current state of the disk (CreateUndoPointInternal).
bool CollectState(const std::wstring& path, UndoState* s) {
    // Each step needs the one before: the first bytes give the format, the format gives the
    // header's place, and the header gives the table's place and size. A failure sets the last
    // error and returns false, leaving *s partly filled.
    UNDO_LOG(0) << "VHDUndoPoint::CreateUndoPointInternal::Creating an undo point for " << path << "...";
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error opening the specified VHD file " << path
                     << ". [ms=" << rc << "]";
        SetLastError(rc);
        return false;
    }
    uint64_t length = 0;
    rc = file->GetSize(&length);
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error querying the VHD file's size. [ms=" << rc << "]";
        SetLastError(rc);
        return false;
    }
    s->length = length;
    rc = plat::ReadExact(*file, 0, s->first, sizeof(s->first));
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error reading the VHD file's footer. [ms=" << rc << "]";
        SetLastError(rc);
        return false;
    }
    s->flags = std::memcmp(s->first, kNativeMagic, sizeof(kNativeMagic)) == 0 ? UNDO_FLAG_NATIVE : 0;
    const DWORD headerBytes = s->Native() ? kNativeHeaderBytes : kVhdHeaderBytes;
    const ULONGLONG headerAt = s->HeaderOffset();
    // Testing the offset first keeps length - headerAt from wrapping. With length 20000 and
    // headerAt 19500, 500 bytes remain, so a 1024-byte header is refused.
    if (headerAt > length || headerBytes > length - headerAt) {
        UNDO_LOG(ERROR_INVALID_DATA)
            << "VHDUndoPoint::CreateUndoPointInternal::Error seeking to the VHD file's header. [ms="
            << ERROR_INVALID_DATA << "]";
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    rc = plat::ReadExact(*file, headerAt, s->header, headerBytes);
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error reading the VHD file's header. [ms=" << rc << "]";
        SetLastError(rc);
        return false;
    }
    const ULONGLONG tableAt = s->TableOffset();
    // A native header holds the table size in bytes, a VHD header the number of 4-byte entries:
    // 2048 entries give 8192 bytes. The count is widened before it is multiplied, since 0x40000000
    // entries times 4 would be 0 in 32 bits.
    ULONGLONG tableBytes =
        s->Native() ? Get32(s->header + 32) : static_cast<ULONGLONG>(plat::LoadBe<uint32_t>(s->header + 28)) * 4;
    // Sizes from the file are bounded by the file before anything is allocated.
    if (tableAt > length || tableBytes > length - tableAt || tableBytes > 0xFFFFFFF0ull) {
        UNDO_LOG(ERROR_INVALID_DATA)
            << "VHDUndoPoint::CreateUndoPointInternal::Error seeking to the VHD file's allocation table. [ms="
            << ERROR_INVALID_DATA << "]";
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    s->tableBytes = static_cast<DWORD>(tableBytes);
    if (s->tableBytes) {
        if (!s->table.Allocate(s->tableBytes, MemoryMethods())) {
            UNDO_LOG(ERROR_NOT_ENOUGH_MEMORY)
                << "Allocate " << s->tableBytes
                << " byte memory for SIBAT failed. Error code:" << ERROR_NOT_ENOUGH_MEMORY;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        rc = SafeReadFile(*file, tableAt, s->table.Data(), s->tableBytes, nullptr);
        if (rc != ERROR_SUCCESS) {
            UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error reading the VHD file's allocation table. [ms="
                         << rc << "]";
            SetLastError(rc);
            return false;
        }
    }
    file.reset();
    plat::FileInfo info;
    rc = plat::Fs().GetInfo(path, &info);
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error quirying the VHD file's time stamps. [ms=" << rc
                     << "]";
        SetLastError(rc);
        return false;
    }
    s->created = info.creationTime;
    s->written = info.lastWriteTime;
    // A hole file is looked at for native disks only, here and in RollBack.
    if (!s->Native()) return true;

    const std::wstring holes = path + L".holes";
    std::unique_ptr<plat::IFile> holeFile;
    rc = plat::Fs().Open(holes, plat::OpenMode::Read(), &holeFile);
    // No hole file is a valid state: holeBytes stays 0, and a rollback then deletes a hole file
    // that has appeared since.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error opening the specified Hole file " << holes
                     << ". [ms=" << rc << "]";
        SetLastError(rc);
        return false;
    }
    uint64_t holeLength = 0;
    rc = holeFile->GetSize(&holeLength);
    // The size is kept in a DWORD here and in the undo file, so a larger file is refused rather
    // than cut short.
    if (rc == ERROR_SUCCESS && holeLength > 0xFFFFFFF0ull) rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error querying the Hole file's size. [ms=" << rc << "]";
        SetLastError(rc);
        return false;
    }
    s->holeBytes = static_cast<DWORD>(holeLength);
    if (s->holeBytes == 0) return true;
    if (!s->holes.Allocate(s->holeBytes, MemoryMethods())) {
        UNDO_LOG(ERROR_NOT_ENOUGH_MEMORY)
            << "Allocate " << s->holeBytes << " byte memory for hole failed. Error code:" << ERROR_NOT_ENOUGH_MEMORY;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    rc = SafeReadFile(*holeFile, 0, s->holes.Data(), s->holeBytes, nullptr);
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CreateUndoPointInternal::Error reading the Hole file. [ms=" << rc << "]";
        SetLastError(rc);
        return false;
    }
    return true;
}

// A failed delete is logged and nothing more; callers go on as if the file were gone. A missing
// file is not worth a log line.
void DeleteUndoFile(const std::wstring& undo, const char* who) {
    const DWORD rc = plat::Fs().Delete(undo);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
        UNDO_LOG(rc) << who << "::Error deleting the undo file " << undo << ". [ms=" << rc << "]";
}

bool WriteUndoFile(const std::wstring& path, const UndoState& s) {
    const std::wstring undo = UndoPath(path);
    // The fixed part is 4 flags + 8 length + 512 first bytes + 16384 header + 4 table size + 16
    // times + 4 hole size + 4 sum = 16936. With a table of 8192 bytes and no holes the file has
    // 25128 bytes.
    const ULONGLONG size = 16936ull + s.tableBytes + s.holeBytes;
    CLargeBuffer buffer;
    BYTE* p = buffer.Allocate(size, MemoryMethods());
    if (!p) {
        UNDO_LOG(ERROR_NOT_ENOUGH_MEMORY) << "Allocate buffer [" << size << "] failed for write undo file.";
        return false;
    }
    ULONGLONG at = 0;
    // Appends n bytes and moves on. Nothing checks the end of the buffer, so a field added below
    // must be added to size as well. Empty parts skip memcpy, as their buffers were never
    // allocated.
    auto put = [&](const void* data, ULONGLONG n) {
        if (n) std::memcpy(p + at, data, static_cast<size_t>(n));
        at += n;
    };
    // The order of these calls is the file format; ReadUndoFile finds the same fields by fixed
    // offsets (4, 12, 524, 16908), so both must change together.
    put(&s.flags, 4);
    put(&s.length, 8);
    put(s.first, sizeof(s.first));
    put(s.header, sizeof(s.header));
    put(&s.tableBytes, 4);
    put(s.table.Data(), s.tableBytes);
    put(&s.created, 8);
    put(&s.written, 8);
    put(&s.holeBytes, 4);
    put(s.holes.Data(), s.holeBytes);
    // Covers everything written so far and not itself, which is why it goes last.
    const DWORD sum = Sum(p, at);
    put(&sum, 4);

    // Written under a temporary name and renamed: the undo file appears whole or not at all.
    bool created = false;
    const DWORD rc = plat::WriteFileAtomicBytes(undo, p, static_cast<size_t>(at), 0, {}, &created);
    if (rc != ERROR_SUCCESS && !created) {
        UNDO_LOG(rc) << "VHDUndoPoint::WriteUndoFile::Error creating a new undo file. [ms=" << rc << "]";
        return false;
    }
    if (rc != ERROR_SUCCESS) {
        // The temporary file is gone; an undo file whose rename was not made
        // durable must not be trusted either.
        UNDO_LOG(rc) << "VHDUndoPoint::WriteUndoFile::Error writing the undo file. [ms=" << rc << "]";
        DeleteUndoFile(undo, "VHDUndoPoint::WriteUndoFile");
        return false;
    }
    return true;
}

// ReadUndoFile: 0, 2 (none or incomplete, deleted), 8, or the error.
DWORD ReadUndoFile(UndoState* s, const std::wstring& path, IEventMessage* message) {
    // *s is filled before the checksum is tested, so its contents count only when 0 is returned.
    const std::wstring undo = UndoPath(path);
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(undo, plat::OpenMode::Read(), &file);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::ReadUndoFile::Error opening a new undo file. [ms=" << rc << "]";
        // A sharing violation is also reported to the job, with the name of the file that is in
        // use.
        if (rc == ERROR_SHARING_VIOLATION) LogJobActivity(message, 2, 1, undo.c_str());
        return rc;
    }
    uint64_t length = 0;
    rc = file->GetSize(&length);
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::ReadUndoFile::Error quirying the undo file " << undo << "'s size. [ms=" << rc
                     << "]";
        return rc;
    }
    // From here on this flag carries the verdict on the contents: once false, the remaining
    // parsing is skipped and the file is deleted at the end. Open, read and memory errors return
    // directly instead and leave the file for another try. A length out of range is settled here,
    // before any allocation.
    bool complete = length >= UNDO_MIN_FILE && length <= 0x1FFFFFFF0ull;
    CLargeBuffer all;
    if (complete) {
        BYTE* p = all.Allocate(length, MemoryMethods());
        if (!p) {
            UNDO_LOG(ERROR_NOT_ENOUGH_MEMORY) << "Allocate buffer [" << length << "] failed";
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        rc = SafeReadFile(*file, 0, p, length, nullptr);
        if (rc != ERROR_SUCCESS) {
            UNDO_LOG(rc) << "VHDUndoPoint::ReadUndoFile::Error reading the undo file " << undo << ". [ms=" << rc << "]";
            return rc;
        }
    }
    // Not to be read when complete is false, since nothing was allocated then.
    const BYTE* p = all.Data();
    ULONGLONG n = 0;
    if (complete) {
        s->flags = Get32(p);
        std::memcpy(&s->length, p + 4, 8);
        std::memcpy(s->first, p + 12, sizeof(s->first));
        std::memcpy(s->header, p + 524, sizeof(s->header));
        n = Get32(p + 16908);
        // After the table at least 16 bytes of times and a 4-byte sum must follow. n is 64 bits
        // wide, so a damaged size cannot wrap the addition.
        complete = length >= UNDO_FIXED_BEFORE_TABLE + n + 20;
    }
    if (complete) {
        s->tableBytes = static_cast<DWORD>(n);
        if (n && !s->table.Allocate(n, MemoryMethods())) {
            UNDO_LOG(0) << "VHDUndoPoint::ReadUndoFile::Unable to allocate memory for allocation table " << undo
                        << ". [ms=" << 0 << "]";
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (n) std::memcpy(s->table.Data(), p + UNDO_FIXED_BEFORE_TABLE, static_cast<size_t>(n));
        std::memcpy(&s->created, p + UNDO_FIXED_BEFORE_TABLE + n, 8);
        std::memcpy(&s->written, p + UNDO_FIXED_BEFORE_TABLE + n + 8, 8);
        ULONGLONG m = 0;
        ULONGLONG sumAt = UNDO_FIXED_BEFORE_TABLE + n + 16;  // the older layout
        // The older layout has no hole size and is recognised by its exact length. With 16912
        // bytes before the table and n = 8192, 25124 bytes mean the older form, in which the sum
        // follows the times. A current file without holes has 25128 bytes, the extra four being a
        // hole size of 0.
        if (length != UNDO_FIXED_BEFORE_TABLE + n + 20) {
            m = Get32(p + UNDO_FIXED_BEFORE_TABLE + n + 16);
            sumAt = UNDO_FIXED_BEFORE_TABLE + n + 20 + m;
            // The stored hole size has not been verified yet, so it must fit the file before it is
            // used to allocate and copy.
            complete = length >= sumAt + 4;
        }
        if (complete) {
            s->holeBytes = static_cast<DWORD>(m);
            if (m && !s->holes.Allocate(m, MemoryMethods())) {
                UNDO_LOG(0) << "VHDUndoPoint::ReadUndoFile::Unable to allocate memory for hole file " << undo
                            << ". [ms=" << 0 << "]";
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            if (m) std::memcpy(s->holes.Data(), p + UNDO_FIXED_BEFORE_TABLE + n + 20, static_cast<size_t>(m));
            // The sum is tested last, over all bytes before it, because its place depends on both
            // stored sizes.
            complete = Get32(p + sumAt) == Sum(p, sumAt);
        }
    }
    if (complete) return ERROR_SUCCESS;
    UNDO_LOG(0) << "VHDUndoPoint::ReadUndoFile::The undo file " << undo << " is an incomplete one. DELETE IT!";
    // Closed first so that this function's own handle does not stand in the way of the delete.
    file.reset();
    DeleteUndoFile(undo, "VHDUndoPoint::ReadUndoFile");
    return ERROR_FILE_NOT_FOUND;
}

// Sizes are compared before the buffers they describe, so memcmp stays inside both, and empty
// buffers are not touched. The write time catches a change that left length and metadata alike.
bool SameState(const UndoState& a, const UndoState& b) {
    // The host cannot set a file's creation time, so it is kept in the undo
    // file but neither compared nor put back.
    return a.flags == b.flags && a.length == b.length && std::memcmp(a.header, b.header, sizeof(a.header)) == 0 &&
           std::memcmp(a.first, b.first, sizeof(a.first)) == 0 && a.tableBytes == b.tableBytes &&
           (a.tableBytes == 0 || std::memcmp(a.table.Data(), b.table.Data(), a.tableBytes) == 0) &&
           a.written.dwLowDateTime == b.written.dwLowDateTime && a.written.dwHighDateTime == b.written.dwHighDateTime &&
           a.holeBytes == b.holeBytes &&
           (a.holeBytes == 0 || std::memcmp(a.holes.Data(), b.holes.Data(), a.holeBytes) == 0);
}

// Writes the saved state over the disk. The undo file is left in place, so a rollback that fails
// part way can be run again by a later check.
bool RollBack(const std::wstring& d, const UndoState& s, IEventMessage* message) {
    UNDO_LOG(0) << "VHDUndoPoint::CheckUndoPoint::Rolling back to the last undo point...";
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(d, plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &file);
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CheckUndoPoint::Error opening the specified VHD file " << d << ". [ms=" << rc
                     << "]";
        SetLastError(rc);
        return false;
    }
    const char* const function = __FUNCTION__;  // the lambda's own is operator()
    // Logs, sets the last error and returns false in one go. __LINE__ is this line for each
    // failure, so the text is what tells the steps apart.
    auto fail = [&](const char* text, DWORD code) {
        CLogStream(function, __LINE__, code, kLogInfo)
            << "VHDUndoPoint::CheckUndoPoint::" << text << " [ms=" << code << "]";
        SetLastError(code);
        return false;
    };
    // A native disk needs no such step: its header starts at offset 0 and covers these bytes.
    if (!s.Native()) {
        rc = plat::WriteAll(*file, 0, s.first, sizeof(s.first));
        if (rc != ERROR_SUCCESS) return fail("Error rolling back the VHD file's 1st footer.", rc);
    }
    // Offsets come from the saved headers, not from the disk, whose own may have been changed by
    // the merge.
    const ULONGLONG headerAt = s.HeaderOffset();
    const DWORD headerBytes = s.Native() ? kNativeHeaderBytes : kVhdHeaderBytes;
    if (headerAt > s.length) return fail("Error seeking to the VHD file's header.", ERROR_INVALID_DATA);
    rc = plat::WriteAll(*file, headerAt, s.header, headerBytes);
    if (rc != ERROR_SUCCESS) return fail("Error rolling back the VHD file's header.", rc);
    const ULONGLONG tableAt = s.TableOffset();
    if (tableAt > s.length || s.tableBytes > s.length - tableAt)
        return fail("Error seeking to the VHD file's allocation table.", ERROR_INVALID_DATA);
    rc = SafeWriteFile(*file, tableAt, s.table.Data(), s.tableBytes, nullptr);
    if (rc != ERROR_SUCCESS) return fail("Error rolling back the VHD file's allocation table.", rc);
    if (!s.Native()) {
        if (s.length < UNDO_FIRST_BYTES) return fail("Error seeking to the VHD file's 2nd footer.", ERROR_INVALID_DATA);
        // A VHD ends with its footer, so the saved copy goes into the last 512 bytes of the old
        // length: for 1049088 bytes, at 1048576.
        rc = plat::WriteAll(*file, s.length - UNDO_FIRST_BYTES, s.first, sizeof(s.first));
        if (rc != ERROR_SUCCESS) return fail("Error rolling back the VHD file's 2nd footer.", rc);
    }
    // Everything a merge appended goes: the file ends where it ended.
    rc = file->SetSize(s.length);
    // The contents are flushed before the write time is put back, so that the old time is not set
    // on a file whose restore has failed.
    if (rc == ERROR_SUCCESS) rc = file->Sync();
    if (rc != ERROR_SUCCESS) return fail("Error resizing the VHD file.", rc);
    file.reset();
    // Must come after the last write to the disk and its close, since writing moves this time.
    // With a newer time left, SameState would differ at the next check and the rollback would run
    // again.
    rc = plat::Fs().SetTimes(d, nullptr, &s.written);
    if (rc != ERROR_SUCCESS) return fail("Error restore the VHD file's timestamps.", rc);
    if (!s.Native()) return true;

    const std::wstring holes = d + L".holes";
    if (s.holeBytes) {
        std::unique_ptr<plat::IFile> probe;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
        // Sharing nothing makes the open fail while somebody else has the hole file open, which is
        // found out before it is replaced. OpenAlways lets the probe pass when the file is
        // missing.
        mode.share = 0;
        rc = plat::Fs().Open(holes, mode, &probe);
        // The exclusive handle must be gone before the rename replaces the file.
        probe.reset();
        if (rc == ERROR_SUCCESS) rc = plat::WriteFileAtomicBytes(holes, s.holes.Data(), s.holeBytes);
        if (rc != ERROR_SUCCESS) {
            if (rc == ERROR_SHARING_VIOLATION) LogJobActivity(message, 2, 1, holes.c_str());
            UNDO_LOG(rc) << "VHDUndoPoint::CheckUndoPoint::Error creating the specified Hole file " << holes
                         << ". [ms=" << rc << "]";
            SetLastError(rc);
            return false;
        }
    } else {
        // The saved state had no hole data, so a hole file present now belongs to the undone state
        // and must not stay beside the restored table.
        rc = plat::Fs().Delete(holes);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
            UNDO_LOG(rc) << "can't delete file :" << holes;
            SetLastError(rc);
            return false;
        }
    }
    // The merge's copy of the index describes the state that was undone.
    (void)plat::Fs().Delete(d + L".idx.mrg");  // a left copy is replaced by the next merge's
    return true;
}

// The process's merge locks, by disk path (no case), with their threads.
std::mutex g_locksMutex;
// Guarded by g_locksMutex. An entry exists from a successful Acquire until that lock object is
// destroyed; the thread is the one that acquired it.
std::map<std::wstring, std::thread::id> g_locks;

// Folds case and nothing else: two different spellings of a path, such as a relative and a full
// one, give two keys.
std::wstring LockKey(const std::wstring& diskPath) { return plat::ToLower(diskPath); }

}  // namespace

// ---- VHDUndoPoint ---------------------------------------------------------------------

BOOL VHDUndoPoint::CreateUndoPoint(const std::wstring& diskPath) {
    // Has to run before the merge's first write, as it records the disk as it is now. If the state
    // cannot be collected, an undo file from earlier stays untouched.
    UNDO_LOG(0) << "VHDUndoPoint::CreateUndoPoint::Creating an undo point for " << diskPath << "...";
    UndoState state;
    if (!CollectState(diskPath, &state)) return FALSE;
    return WriteUndoFile(diskPath, state) ? TRUE : FALSE;
}

BOOL VHDUndoPoint::CheckUndoPoint(const std::wstring& diskPath, IEventMessage* message) {
    UndoState saved;
    const DWORD rc = ReadUndoFile(&saved, diskPath, message);
    // No undo point, or an incomplete one just deleted, means there is nothing to put back, which
    // counts as success.
    if (rc == ERROR_FILE_NOT_FOUND) return TRUE;
    if (rc != ERROR_SUCCESS) {
        UNDO_LOG(rc) << "VHDUndoPoint::CheckUndoPoint::Error reading " << diskPath << "'s undo point. [ms=" << rc
                     << "]";
        SetLastError(rc);
        return FALSE;
    }
    // Declared at function level so that a lock taken here is held through the comparison and the
    // rollback.
    std::unique_ptr<CDiskMergeLock> lock;
    // Acquire refuses a disk that is already locked, even by the same thread. Without this test, a
    // caller holding the lock would be taken for a running merge and its undo point would be
    // skipped.
    if (!CDiskMergeLock::HeldByThisThread(diskPath)) {
        const DWORD locked = CDiskMergeLock::Acquire(diskPath, &lock);
        if (locked == ERROR_SHARING_VIOLATION) {
            // A merge is writing into the disk: its undo point is not left over.
            UNDO_LOG(0) << "VHDUndoPoint::CheckUndoPoint::A merge is running on " << diskPath
                        << ", its undo point is not applied.";
            return TRUE;
        }
        if (locked != ERROR_SUCCESS && locked != ERROR_NOT_SUPPORTED)
            UNDO_LOG(locked) << "VHDUndoPoint::CheckUndoPoint::Cannot lock " << diskPath << ". [ms=" << locked << "]";
    }
    UndoState current;
    if (!CollectState(diskPath, &current)) {
        UNDO_LOG(GetLastError()) << "VHDUndoPoint::CheckUndoPoint::Error reading the VHD file " << diskPath << ".";
        return FALSE;
    }
    // A working index left here is rebuilt from the stored table at the next open.
    if (saved.Native()) (void)plat::Fs().Delete(diskPath + L".idx");
    // The undo file stays in both cases; RemoveUndoPoint is what ends it. After a completed
    // rollback the next check stops here.
    if (SameState(saved, current)) return TRUE;
    return RollBack(diskPath, saved, message) ? TRUE : FALSE;
}

// Gives up the way back: without the file, CheckUndoPoint leaves the disk as it is. FALSE covers
// both a missing undo file and a failed delete; only the latter is logged as an error.
BOOL VHDUndoPoint::RemoveUndoPoint(const std::wstring& diskPath) {
    const std::wstring undo = UndoPath(diskPath);
    UNDO_LOG(0) << "VHDUndoPoint::RemoveUndoPoint::Deleting the undo file " << undo << "...";
    const DWORD rc = plat::Fs().Delete(undo);
    if (rc == ERROR_SUCCESS) {
        // Not yet durable: a crash may bring the undo file back, and the next
        // open puts the disk back to it, which is what the file is for.
        if (const DWORD synced = plat::Fs().SyncDirectory(WithoutSeparator(GetFolderOfPath(undo))))
            UNDO_LOG(synced) << "VHDUndoPoint::RemoveUndoPoint::Flushing the folder of " << undo << " failed.";
        UNDO_LOG(0) << "deleted undo file " << undo;
        return TRUE;
    }
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return FALSE;
    UNDO_LOG(rc) << "VHDUndoPoint::RemoveUndoPoint::Error deleting the undo file " << undo << ". [ms=" << rc << "]";
    return FALSE;
}

// ---- CDiskMergeLock ---------------------------------------------------------------------

DWORD CDiskMergeLock::Acquire(const std::wstring& diskPath, std::unique_ptr<CDiskMergeLock>* out) {
    // Not recursive: a second call for the same disk gets ERROR_SHARING_VIOLATION from any thread,
    // the owner included. *out is empty unless 0 is returned.
    out->reset();
    const std::wstring key = LockKey(diskPath);
    {
        std::lock_guard<std::mutex> guard(g_locksMutex);
        if (g_locks.count(key)) return ERROR_SHARING_VIOLATION;
    }
    std::unique_ptr<plat::LockFile> file;
    // Taken outside the mutex, so that file work on one disk does not hold up threads asking about
    // others.
    const DWORD rc = plat::LockFile::Acquire(diskPath + L".undo.lck", plat::LockFileAccess::Exclusive, &file);
    if (rc != ERROR_SUCCESS) return rc;
    std::lock_guard<std::mutex> guard(g_locksMutex);
    // Tested again because another thread may have entered the key since the first look. On this
    // return the local file lock is released by its owner pointer.
    if (!g_locks.emplace(key, std::this_thread::get_id()).second) return ERROR_SHARING_VIOLATION;
    std::unique_ptr<CDiskMergeLock> lock(new CDiskMergeLock);
    lock->m_lock = std::move(file);
    lock->m_strKey = key;
    *out = std::move(lock);
    return ERROR_SUCCESS;
}

// The object exists only once its key is in the map, so the entry erased is its own, whichever
// thread destroys it.
CDiskMergeLock::~CDiskMergeLock() {
    {
        std::lock_guard<std::mutex> guard(g_locksMutex);
        g_locks.erase(m_strKey);
    }
    m_lock.reset();
}

// Asks about the acquiring thread; handing the lock object to another thread does not change the
// answer.
bool CDiskMergeLock::HeldByThisThread(const std::wstring& diskPath) {
    std::lock_guard<std::mutex> guard(g_locksMutex);
    const auto it = g_locks.find(LockKey(diskPath));
    return it != g_locks.end() && it->second == std::this_thread::get_id();
}
