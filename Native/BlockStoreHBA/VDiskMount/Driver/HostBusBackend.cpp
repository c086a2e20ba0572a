// The host backend of the bus: FUSE file -> read-only loop device -> partx ->
// the partition that holds the volume (or a loop device of the extent alone)
// -> a read-only mount. Every step that fails takes back the steps before it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "Driver/VirtualBus.h"
#include "Errors.h"
#include "FsMounts.h"
#include "FuseDiskFile.h"
#include "LoopDevices.h"
#include "Module/MountLog.h"
#include "Partitions.h"
#include "Text.h"
#include "Token.h"

namespace {

// A missing or unreadable file yields all ones instead of 0, since 0 is a valid start sector.
// Times 512 that wraps to 2^64 - 512, which matches no extent that Mount lets through.
uint64_t SysfsNumber(const std::string& path) {
    std::ifstream in(path);
    uint64_t v = 0;
    in >> v;
    return in ? v : ~uint64_t{0};
}

// The partition device of disk whose extent is exactly [offset, offset + length).
std::string PartitionAt(const std::string& disk, uint64_t offset, uint64_t length) {
    // Drops the five characters of "/dev/", so "/dev/loop7" becomes "loop7" and its partition is
    // looked up at /sys/block/loop7/loop7p1.
    const std::string diskName = disk.substr(5);
    for (const std::string& part : plat::PartitionDevicesOf(disk)) {
        const std::string folder = "/sys/block/" + diskName + "/" + part.substr(5);
        // Sysfs counts start and size in 512-byte units whatever the device's own sector size. A
        // start of 2048 is therefore offset 1,048,576. Both ends must match exactly, because a
        // volume inside a larger partition needs a device of its own.
        if (SysfsNumber(folder + "/start") * 512 == offset && SysfsNumber(folder + "/size") * 512 == length)
            return part;
    }
    return {};
}

// A missing folder, a plain file and a folder that cannot be read all give false, since the
// error_code overloads report instead of throwing.
bool EmptyFolder(const std::string& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec) && !ec;
}

// Keeps the FUSE servers of the disks this process presents, keyed by work folder. Devices and
// mounts are not remembered here: they come in with each call, which lets one process take down
// what another set up.
class HostBusBackend : public IBusBackend {
public:
    std::string Unusable() override { return plat::FuseDiskFile::Unusable(); }

    DWORD Present(uint64_t diskSize, std::function<DWORD(uint64_t, void*, uint32_t)> read, uint64_t volumeOffset,
                  uint64_t volumeLength, PresentedDisk* disk) override {
        const std::string served = disk->workFolder + "/served";
        // A folder that already exists is accepted; any other failure stops before there is
        // something to undo.
        if (::mkdir(served.c_str(), 0700) != 0 && errno != EEXIST) return Win32FromErrno(errno);
        auto fuse = std::make_unique<plat::FuseDiskFile>();
        DWORD rc = fuse->Start(served, "disk", diskSize, std::move(read));
        if (rc != ERROR_SUCCESS) {
            VdLog().Log(kLogError, rc, L"Cannot serve the disk at %S", served.c_str());
            return rc;
        }
        // The loop device opens the FUSE file, so the server has to be running by now.
        rc = plat::AttachLoopDevice(fuse->FilePath(), true, &disk->diskDevice);
        if (rc == ERROR_SUCCESS) rc = plat::AddPartitions(disk->diskDevice);
        if (rc == ERROR_SUCCESS) {
            // Three choices in order: a partition with exactly this extent, the whole disk when
            // the extent covers it, else a second loop device limited to the extent. A disk
            // without a partition table whose volume starts at 0 and fills it takes the second
            // choice.
            disk->volumeDevice = PartitionAt(disk->diskDevice, volumeOffset, volumeLength);
            if (disk->volumeDevice.empty() && volumeOffset == 0 && volumeLength == diskSize)
                disk->volumeDevice = disk->diskDevice;
            if (disk->volumeDevice.empty()) {
                rc = plat::AttachLoopDevice(fuse->FilePath(), true, &disk->extentLoop, volumeOffset, volumeLength);
                disk->volumeDevice = disk->extentLoop;
            }
        }
        if (rc != ERROR_SUCCESS) {
            VdLog().Log(kLogError, rc, L"Cannot present the disk of %S", served.c_str());
            // Devices go before the server, because they still read from its file. TakeDevicesDown
            // skips empty names, so this fits a failure at each step above, and its own result is
            // dropped to keep the first error.
            TakeDevicesDown(*disk);
            fuse->Stop();
            return rc;
        }
        VdLog().Log(kLogInfo, 0, L"Disk served at %S as %S, volume %S", fuse->FilePath().c_str(),
                    disk->diskDevice.c_str(), disk->volumeDevice.c_str());
        // The server must outlive this call. Remove finds it again by the same work folder.
        served_[disk->workFolder] = std::move(fuse);
        return ERROR_SUCCESS;
    }

    DWORD Remove(const PresentedDisk& disk, bool servedHere) override {
        const plat::ProcessIdentityScope asSystem;  // the host's devices and mounts are the machine's
        if (DWORD rc = TakeDevicesDown(disk)) return rc;
        auto it = served_.find(disk.workFolder);
        // The flag alone is not enough: a process that got the recycled id of an ended one passes
        // servedHere as true yet has no entry here, and then the dead mount is dropped instead.
        if (servedHere && it != served_.end()) {
            // The entry is erased only after Stop succeeds, so a failed stop leaves the server
            // owned.
            if (DWORD rc = it->second->Stop()) return rc;
            served_.erase(it);
            return ERROR_SUCCESS;
        }
        // Served by another process, or by one that has ended.
        return plat::DropDeadFuseMount(disk.workFolder + "/served");
    }

    DWORD MountVolume(const PresentedDisk& disk, const std::string& folder) override {
        // BusMountVolume calls this without switching identity first, so the switch happens here.
        const plat::ProcessIdentityScope asSystem;
        // The mount-point test is needed besides the emptiness test, since a mounted file system
        // with no files also looks like an empty folder.
        if (plat::IsMountPoint(folder) || !EmptyFolder(folder)) return ERROR_DIR_NOT_EMPTY;
        std::string type;
        const DWORD rc = plat::MountFileSystem(disk.volumeDevice, folder, true, &type);
        VdLog().Log(rc ? kLogError : kLogInfo, rc, L"Mount %S (%S) on %S", disk.volumeDevice.c_str(), type.c_str(),
                    folder.c_str());
        return rc;
    }

    DWORD UnmountVolume(const std::string& folder) override {
        const plat::ProcessIdentityScope asSystem;
        return plat::UnmountFileSystem(folder);
    }

    bool IsMounted(const std::string& folder) override { return plat::IsMountPoint(folder); }

private:
    // Works from the top of the stack down: the extent's loop device, the partitions, then the
    // disk's loop device that carries them. The first failure returns at once and leaves the rest
    // in place.
    static DWORD TakeDevicesDown(const PresentedDisk& disk) {
        if (!disk.extentLoop.empty())
            if (DWORD rc = plat::DetachLoopDevice(disk.extentLoop)) return rc;
        if (!disk.diskDevice.empty()) {
            if (DWORD rc = plat::DeletePartitions(disk.diskDevice)) return rc;
            if (DWORD rc = plat::DetachLoopDevice(disk.diskDevice)) return rc;
        }
        return ERROR_SUCCESS;
    }

    std::map<std::string, std::unique_ptr<plat::FuseDiskFile>> served_;
};

}  // namespace

std::unique_ptr<IBusBackend> MakeHostBusBackend() { return std::make_unique<HostBusBackend>(); }
