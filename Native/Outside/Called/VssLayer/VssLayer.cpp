/*
 * Creates, deletes and looks up sets of btrfs snapshots behind two C exports that hand out and
 * destroy the manager object. A caller gets a manager, calls Initialize, then gives volumes to
 * CreateSnapshotSet, which finds the host folder of each, snapshots it and at the end writes the
 * set's ini record. DeleteSnapshotSet and QuerySnapshots start from that record, so another
 * manager or a later process can handle the set. The object itself holds just the flag from
 * Initialize, without which these three methods return VSS_E_BAD_STATE.
 */
#include "VssLayer.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "DataRoot.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Helpers.h"
#include "Ini.h"
#include "Text.h"
#include "UniqueFd.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace VssLayer {
namespace {

constexpr const char* kSnapshotFolder = ".nox-vss";
constexpr uint64_t kSubvolumeRootInode = 256;  // the root folder of every btrfs subvolume

std::wstring RecordFile(const std::wstring& setText) {
    return plat::FromUtf8(plat::DataRootFolder("VssLayer")) + L"/" + setText + L".ini";
}

// Puts the Linux errno into the low word of a Win32-style HRESULT: EACCES, 13, becomes 0x8007000D.
// The top bit is always set, so the result counts as failed whatever e is.
HRESULT FromErrno(int e) { return static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(e) & 0xFFFF)); }

// The host folder of a volume given by its unique name, or of a folder
// (a mount point) given by its path.
bool HostFolderOf(const std::wstring& volume, std::string* host) {
    if (plat::HostFolderOfVolume(volume, host) == ERROR_SUCCESS) return true;
    return plat::MapPath(volume, host) == ERROR_SUCCESS && !host->empty();
}

// The unique name of the volume that holds path (or the name itself).
std::wstring UniqueNameOf(const std::wstring& volume) {
    if (volume.rfind(L"\\\\?\\Volume{", 0) == 0) return volume;
    std::wstring mount = volume;
    // GetVolumeNameForVolumeMountPointW requires a trailing backslash, so one is added here and
    // again after the lookup has replaced mount. If either lookup fails, the caller's own text is
    // returned and recorded.
    if (!mount.empty() && mount.back() != L'\\') mount += L'\\';
    if (plat::GetVolumePathName(mount, &mount) != ERROR_SUCCESS) return volume;
    if (!mount.empty() && mount.back() != L'\\') mount += L'\\';
    wchar_t name[1024];
    return GetVolumeNameForVolumeMountPointW(mount.c_str(), name, 1024) ? std::wstring(name) : volume;
}

// A read-only snapshot of the subvolume mounted at host, named name in its
// snapshot folder; the snapshot's host path in *device.
HRESULT Snapshot(const std::string& host, const std::string& name, std::string* device) {
    struct statfs fs {};
    struct stat st {};
    if (::statfs(host.c_str(), &fs) != 0 || ::stat(host.c_str(), &st) != 0) return FromErrno(errno);
    // Both tests are needed: an ordinary folder on btrfs has the right file system type but
    // another inode number, and only a subvolume's root can be the source of a snapshot.
    if (static_cast<unsigned long>(fs.f_type) != BTRFS_SUPER_MAGIC || st.st_ino != kSubvolumeRootInode)
        return VSS_E_VOLUME_NOT_SUPPORTED;
    const std::string folder = host + "/" + kSnapshotFolder;
    // An existing folder is fine, because all sets of a volume share it. A new one is open to its
    // owner only, as snapshots hold the volume's files.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
    plat::UniqueFd source(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_NOFOLLOW makes the open fail if the snapshot folder's name is a symbolic link, so the
    // snapshot can't be created somewhere else.
    plat::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.Valid() || !parent.Valid()) return FromErrno(errno);
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = source.Get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    std::strncpy(args.name, name.c_str(), sizeof(args.name) - 1);
    // The call goes to the folder that receives the snapshot, while args.fd names the source.
    // btrfs does not descend into nested subvolumes, so older snapshots in the same folder are not
    // copied into the new one.
    if (::ioctl(parent.Get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) return FromErrno(errno);
    *device = folder + "/" + name;
    return S_OK;
}

// Deletes the snapshot at its host path (a subvolume inside a snapshot folder).
HRESULT DestroySnapshot(const std::string& device) {
    const size_t cut = device.rfind('/');
    if (cut == std::string::npos) return E_INVALIDARG;
    const std::string folder = device.substr(0, cut), name = device.substr(cut + 1);
    // For "/mnt/v/.nox-vss/{...}-0" the folder part ends in .nox-vss and passes. An empty path, as
    // from a record without a Device key, has no slash and was turned away above.
    if (folder.size() < std::strlen(kSnapshotFolder) ||
        folder.compare(folder.size() - std::strlen(kSnapshotFolder), std::string::npos, kSnapshotFolder) != 0)
        return E_INVALIDARG;  // only our own snapshot folders are ever touched
    plat::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.Valid()) return FromErrno(errno);
    btrfs_ioctl_vol_args args{};
    std::strncpy(args.name, name.c_str(), sizeof(args.name) - 1);
    if (::ioctl(parent.Get(), BTRFS_IOC_SNAP_DESTROY, &args) != 0) return FromErrno(errno);
    return S_OK;
}

std::vector<VssSnapshotRecord> ReadSet(const std::wstring& file) {
    std::vector<VssSnapshotRecord> records;
    // A missing Count reads as 0 and gives an empty list; a missing key inside the range gives an
    // empty string, not an error.
    const UINT count = plat::GetPrivateProfileInt(L"Set", L"Count", 0, file);
    for (UINT i = 0; i < count; ++i) {
        const std::wstring n = std::to_wstring(i);
        records.push_back(VssSnapshotRecord{plat::GetPrivateProfileString(L"Set", L"Snapshot" + n, L"", file),
                                            plat::GetPrivateProfileString(L"Set", L"Device" + n, L"", file),
                                            plat::GetPrivateProfileString(L"Set", L"Volume" + n, L"", file)});
    }
    return records;
}

class BackupMgr : public IVssBackupMgr {
public:
    HRESULT Initialize(DWORD, DWORD, DWORD, bool) override {
        initialized_ = true;
        return S_OK;
    }

    HRESULT CreateSnapshotSet(std::vector<std::wstring> volumes, std::wstring* setId) override {
        if (!initialized_) return VSS_E_BAD_STATE;
        if (!setId || volumes.empty()) return E_INVALIDARG;
        GUID set{};
        NewGuid(set);
        const std::wstring setText = GuidToBracedUpper(set);
        std::vector<VssSnapshotRecord> made;
        HRESULT hr = S_OK;
        for (const std::wstring& v : volumes) {
            std::string host, device;
            if (!HostFolderOf(v, &host)) {
                hr = VSS_E_OBJECT_NOT_FOUND;
                break;
            }
            GUID id{};
            NewGuid(id);
            // made.size() numbers the snapshots within the set, so two volumes get names ending in
            // -0 and -1. A volume listed twice gets two different names too.
            hr = Snapshot(host, plat::ToUtf8(setText) + "-" + std::to_string(made.size()), &device);
            if (FAILED(hr)) break;
            // Entered only after the snapshot exists, so the cleanup below destroys exactly what
            // this call has made.
            made.push_back(VssSnapshotRecord{GuidToBracedUpper(id), plat::FromUtf8(device), UniqueNameOf(v)});
        }
        const std::wstring file = RecordFile(setText);
        if (SUCCEEDED(hr)) {
            DWORD rc = plat::WritePrivateProfileString(L"Set", L"Count", std::to_wstring(made.size()), file);
            for (size_t i = 0; rc == ERROR_SUCCESS && i < made.size(); ++i) {
                const std::wstring n = std::to_wstring(i);
                rc = plat::WritePrivateProfileString(L"Set", L"Snapshot" + n, made[i].SnapshotId, file);
                if (rc == ERROR_SUCCESS)
                    rc = plat::WritePrivateProfileString(L"Set", L"Device" + n, made[i].DeviceName, file);
                if (rc == ERROR_SUCCESS)
                    rc = plat::WritePrivateProfileString(L"Set", L"Volume" + n, made[i].VolumeName, file);
            }
            if (rc != ERROR_SUCCESS) hr = static_cast<HRESULT>(HRESULT_FROM_WIN32(rc));
        }
        // Reached from a failed volume as well as from a failed record write, so the file may be
        // absent or half written. Cleanup results are dropped to keep the first error in hr, and
        // *setId stays untouched.
        if (FAILED(hr)) {
            // Nothing of a failed set stays.
            for (const VssSnapshotRecord& r : made) (void)DestroySnapshot(plat::ToUtf8(r.DeviceName));
            (void)plat::Fs().Delete(file);
            return hr;
        }
        *setId = setText;
        return S_OK;
    }

    HRESULT DeleteSnapshotSet(const GUID& set, DWORD, DWORD, DWORD, LONG* deleted, LONG* failed,
                              std::vector<std::wstring>* deletedIds, std::vector<std::wstring>* failedIds) override {
        if (!initialized_) return VSS_E_BAD_STATE;
        const std::wstring file = RecordFile(GuidToBracedUpper(set));
        if (!plat::PathExists(file)) return VSS_E_OBJECT_NOT_FOUND;
        LONG ok = 0, bad = 0;
        HRESULT first = S_OK;
        // One failure doesn't stop the loop. With three snapshots of which the second fails,
        // deleted is 2, failed is 1, and the second's error is returned.
        for (const VssSnapshotRecord& r : ReadSet(file)) {
            const HRESULT hr = DestroySnapshot(plat::ToUtf8(r.DeviceName));
            if (SUCCEEDED(hr)) {
                ++ok;
                if (deletedIds) deletedIds->push_back(r.SnapshotId);
            } else {
                ++bad;
                if (failedIds) failedIds->push_back(r.SnapshotId);
                if (SUCCEEDED(first)) first = hr;
            }
        }
        if (deleted) *deleted = ok;
        if (failed) *failed = bad;
        // The record goes only when all its snapshots are gone; otherwise it stays, and
        // QuerySnapshots can still tell where the remaining ones are.
        if (SUCCEEDED(first)) {
            const DWORD rc = plat::Fs().Delete(file);
            if (rc != ERROR_SUCCESS) first = static_cast<HRESULT>(HRESULT_FROM_WIN32(rc));
        }
        return first;
    }

    HRESULT QuerySnapshots(std::vector<VssSnapshotRecord>* records, const GUID& set) override {
        if (!initialized_) return VSS_E_BAD_STATE;
        if (!records) return E_INVALIDARG;
        const std::wstring file = RecordFile(GuidToBracedUpper(set));
        if (!plat::PathExists(file)) return VSS_E_OBJECT_NOT_FOUND;
        *records = ReadSet(file);
        return S_OK;
    }

    ~BackupMgr() override = default;

private:
    bool initialized_ = false;
};

}  // namespace
}  // namespace VssLayer

extern "C" VssLayer::IVssBackupMgr* GetVSSBackupMgr2() {
    return plat::GuardExport(plat::kSilentExports, static_cast<VssLayer::IVssBackupMgr*>(nullptr),
                             [&]() -> VssLayer::IVssBackupMgr* { return new (std::nothrow) VssLayer::BackupMgr(); });
}

extern "C" void ReleaseBackupMgr2(VssLayer::IVssBackupMgr** manager) {
    plat::GuardVoid(plat::kSilentExports, [&] {
        if (!manager || !*manager) return;
        // The cast is required: the interface's destructor is protected, so deleting through the
        // interface pointer would not compile.
        delete static_cast<VssLayer::BackupMgr*>(*manager);
        *manager = nullptr;
    });
}
