// A file system for tests that wraps another one (the host's by default) and
// forwards every call, while it
//   - counts the mutating operations,
//   - fails chosen operations with a chosen Win32 code (or writes only part
//     of the data and then reports the disk full),
//   - cuts the power after the Nth mutating operation and then puts the
//     files back the way a power cut would have left them.
// Install it with ScopedFs; the engine then reaches it through plat::Fs().
//
// Mutating operations, each counted once when called:
//   IFile::WriteAt (a gathered write, IFile::WriteGatherAt, is one WriteAt
//   per piece), SetSize, Allocate, Sync; Open with any disposition but
//   OpenExisting; Delete, CreateDirectory, RemoveDirectory, Rename,
//   SyncDirectory, SetAttributes, SetTimes, SetPermissions.
// Reads, GetSize, locks, GetInfo, List, GetDiskSpace and Open(OpenExisting)
// are not counted; they fail only once the power is cut.
//
// What survives a power cut (Recover / SimulateCrash). The model is stricter
// than a real file system: whatever was not made durable is lost.
//   - File data: every change of a file's bytes or size (WriteAt, SetSize,
//     the truncation of a CreateAlways/TruncateExisting open) made since its
//     last successful IFile::Sync is undone, newest first, so the file holds
//     exactly what it held at that Sync. A write through a writeThrough handle
//     counts as a Sync of the whole file. Allocate changes no data, nor does
//     StartWriteBack (ignored: it makes nothing durable).
//     With KeepUnsyncedData(true) the data stays as written and only the
//     folders roll back (a power cut may also leave everything on the disk).
//   - Folders: a creation (file or folder), a Delete, a RemoveDirectory or a
//     Rename is durable once every folder it changed has been synced with
//     SyncDirectory after it (a Rename changes the source and the target
//     folder). An operation that is not durable is undone, newest first: a
//     created file or folder disappears with everything below it, a deleted
//     or removed entry comes back with its content, a renamed one goes back
//     to its old name and the entry a replacing rename overwrote comes back.
//     When an operation becomes durable, so does every earlier one that
//     produced the same entry (a rename chain a -> b -> c is never split).
//     Syncing a file does not make its name durable.
//   - Attributes, times and permissions are not rolled back.
// To undo deletes, a deleted file or removed folder is renamed to a hidden
// holding name (".faultfs-<n>") in its folder and removed for real once the
// delete is durable. List never shows these names, so a caller's own entries
// named ".faultfs-..." are hidden as well.
//
// Limits:
//   - Only files opened through this object are tracked: a file opened before
//     it was installed, through another file system, or changed through a
//     memory mapping of NativeHandle() is not rolled back.
//   - Files are opened buffered and readable below the caller (to save what a
//     write overwrites): IsUnbuffered() is always false, as on a file system
//     without direct I/O. When a write-only file cannot be opened for reading,
//     the bytes its writes overwrite are restored as zeros.
//   - The bytes a change overwrites are kept in memory until the next Sync:
//     meant for test-sized files.
//   - Hard links and symbolic links are not modelled.
//   - After Recover the files opened before the crash are dead (every call
//     returns ERROR_NOT_READY), as if their process had died; open them again.
//
// Thread-safe: one internal mutex orders every call (ReadAt, GetSize and the
// byte-range locks of open files run outside it, so a waiting lock blocks no
// one else). Files may outlive the FaultFs.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Files.h"

namespace nox_test {

// Kinds of mutating operation, for FaultSpec::ops.
enum FaultOp : unsigned {
    kOpWrite = 1u << 0,
    kOpSetSize = 1u << 1,
    kOpAllocate = 1u << 2,
    kOpSync = 1u << 3,
    kOpOpenCreate = 1u << 4,  // Open with a creating or truncating disposition
    kOpDelete = 1u << 5,
    kOpCreateDirectory = 1u << 6,
    kOpRemoveDirectory = 1u << 7,
    kOpRename = 1u << 8,
    kOpSyncDirectory = 1u << 9,
    kOpSetAttributes = 1u << 10,
    kOpSetTimes = 1u << 11,
    kOpSetPermissions = 1u << 12,
    kOpAll = (1u << 13) - 1,
};

// Which operations fail and how. Operations are counted from the moment the
// fault is armed, among those it matches (ops and pathContains) only.
struct FaultSpec {
    static constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
    static constexpr size_t kHalf = std::numeric_limits<size_t>::max();

    uint64_t first = 1;  // the first matching operation that fails (1 = the next one)
    uint64_t count = 1;  // how many matching operations fail from there; kForever for all
    DWORD error = ERROR_GEN_FAILURE;
    unsigned ops = kOpAll;      // FaultOp bits
    std::wstring pathContains;  // when not empty: only operations on a path containing it (no case)
    // A failing WriteAt first writes shortWriteBytes of its data (kHalf: half,
    // rounded down), then reports error; other failing operations change nothing.
    bool shortWrite = false;
    size_t shortWriteBytes = kHalf;
};

class FaultFs final : public plat::IFileSystem {
public:
    // Wraps base (the host's file system when null), which must outlive this object.
    explicit FaultFs(plat::IFileSystem* base = nullptr);
    // Removes the hidden holding entries it still keeps, leaving the files as
    // the callers see them. Does not roll anything back.
    ~FaultFs() override;
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    // ---- plat::IFileSystem: forwarded, with the counting, faults and tracking above.
    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override;
    DWORD GetInfo(const std::wstring& path, plat::FileInfo* info) override;
    DWORD Delete(const std::wstring& path) override;
    DWORD CreateDirectory(const std::wstring& path, unsigned permissions = 0) override;
    DWORD RemoveDirectory(const std::wstring& path) override;
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override;
    DWORD List(const std::wstring& folder, std::vector<plat::DirEntry>* entries) override;
    DWORD SyncDirectory(const std::wstring& folder) override;
    DWORD GetDiskSpace(const std::wstring& path, uint64_t* freeBytes, uint64_t* totalBytes) override;
    DWORD SetAttributes(const std::wstring& path, DWORD attributes) override;
    DWORD SetTimes(const std::wstring& path, const FILETIME* lastAccess, const FILETIME* lastWrite) override;
    DWORD SetPermissions(const std::wstring& path, unsigned permissions) override;

    // ---- Counting
    // Mutating operations called since construction or ResetOperationCount,
    // including those that failed by injection (not those refused after a power cut).
    uint64_t OperationCount() const;
    void ResetOperationCount();
    // Operations that failed (or were cut short) by injection so far.
    uint64_t FaultsInjected() const;

    // ---- Error injection (one fault armed at a time; arming replaces it)
    void InjectFault(const FaultSpec& spec);
    // The nth mutating operation from now fails with error; later ones succeed.
    void FailOperation(uint64_t nth, DWORD error, const std::wstring& pathContains = std::wstring());
    // Every mutating operation from the nth on fails with error.
    void FailFrom(uint64_t nth, DWORD error, const std::wstring& pathContains = std::wstring());
    // Every WriteAt from now on fails with error, writing nothing.
    void FailWrites(DWORD error, const std::wstring& pathContains = std::wstring());
    // The nth WriteAt from now writes keepBytes (default: half) of its data and
    // reports error.
    void ShortWrite(uint64_t nthWrite = 1, size_t keepBytes = FaultSpec::kHalf, DWORD error = ERROR_DISK_FULL,
                    const std::wstring& pathContains = std::wstring());
    void ClearFaults();

    // ---- Power cuts
    // The power goes out right after the nth mutating operation from now (that
    // operation still completes, or fails if a fault hits it); 0 cuts it now.
    // From then on every call, of this object and of its open files, returns
    // ERROR_NOT_READY until Recover.
    void CrashAfter(uint64_t nth);
    void CutPower();
    bool PowerIsCut() const;
    // Puts the files back as the power cut left them (see the top of this file),
    // then switches the power on again: the files opened before are dead, no fault
    // or power cut stays armed, the operation count is kept. Cuts the power first
    // when it is still on. Returns the first error met while restoring (the
    // restoring goes on past it).
    DWORD Recover();
    // CutPower() and Recover().
    DWORD SimulateCrash();
    // When true, a power cut leaves file data as written and rolls back only the
    // folders. Default false.
    void KeepUnsyncedData(bool keep = true);
    // Makes everything done so far durable, as if every file and folder had been
    // synced (not counted). Useful after a test's set-up.
    void SyncEverything();

    plat::IFileSystem& Base() const;

    struct Core;  // shared with the open files

private:
    std::shared_ptr<Core> core_;
};

// Installs a file system as plat::Fs() for its lifetime and restores the
// previous one. Install and remove it while no other thread uses the files.
class ScopedFs {
public:
    explicit ScopedFs(plat::IFileSystem& fs) : previous_(plat::SetFs(&fs)) {}
    ~ScopedFs() { plat::SetFs(previous_); }
    ScopedFs(const ScopedFs&) = delete;
    ScopedFs& operator=(const ScopedFs&) = delete;

private:
    plat::IFileSystem* previous_;
};

}  // namespace nox_test
