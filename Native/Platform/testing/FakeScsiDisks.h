// A made-up host whose disks are in given SCSI states, for the disk state
// service (DiskStates.h): a sysfs tree in a temporary folder, laid out as the
// kernel lays it out, that the volume facts read while the object lives.
//
//   devices/pci0000:00/0000:00:10.0/host0/target0:0:<n>/0:0:<n>:0/state
//   devices/.../0:0:<n>:0/block/<disk>/{size,dev,device -> ../../../0:0:<n>:0}
//   devices/pci0000:00/0000:00:05.0/virtio<n>/block/<disk>/...  (no SCSI state)
//   block/<disk>, class/block/<disk> -> the disk's folder
//
// Every disk gets one partition "<disk>1" (no state of its own). Writes to a
// state file land in the fixture; the host's disks are never touched.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LoopDisks.h"
#include "TestSupport.h"
#include "Volumes.h"

namespace nox_test {

class FakeScsiDisks {
public:
    struct Disk {
        std::string name;   // "sda", "vda", "sr0", "loop0"
        const char* state;  // the SCSI state ("running", "offline"); null: no SCSI device
    };

    explicit FakeScsiDisks(const std::vector<Disk>& disks) {
        root_ = MakeTempFolder("scsi");
        sys_ = root_ + "/sys";
        Dirs(sys_ + "/block");
        Dirs(sys_ + "/class/block");
        unsigned n = 0;
        for (const Disk& d : disks) {
            std::string device, folder;
            if (d.state) {
                device = sys_ + "/devices/pci0000:00/0000:00:10.0/host0/target0:0:" + std::to_string(n) +
                         "/0:0:" + std::to_string(n) + ":0";
                Dirs(device);
                WriteHostFile(device + "/state", std::string(d.state) + "\n");
            } else {
                device = sys_ + "/devices/pci0000:00/0000:00:05.0/virtio" + std::to_string(n);
                Dirs(device);
            }
            folder = device + "/block/" + d.name;
            Dirs(folder + "/" + d.name + "1");
            WriteHostFile(folder + "/size", "16384\n");
            WriteHostFile(folder + "/dev", "8:" + std::to_string(16 * n) + "\n");
            WriteHostFile(folder + "/" + d.name + "1/partition", "1\n");
            (void)::symlink(("../../../" + BaseName(device)).c_str(), (folder + "/device").c_str());
            (void)::symlink(folder.c_str(), (sys_ + "/block/" + d.name).c_str());
            (void)::symlink(folder.c_str(), (sys_ + "/class/block/" + d.name).c_str());
            (void)::symlink((folder + "/" + d.name + "1").c_str(), (sys_ + "/class/block/" + d.name + "1").c_str());
            ++n;
        }
        plat::SetVolumeFactsRootsForTesting(root_ + "/no-mounts", sys_);
    }
    ~FakeScsiDisks() {
        plat::SetVolumeFactsRootsForTesting("", "");
        for (const std::string& file : immutable_) (void)RunTool({"chattr", "-i", file}, nullptr);
    }
    FakeScsiDisks(const FakeScsiDisks&) = delete;
    FakeScsiDisks& operator=(const FakeScsiDisks&) = delete;

    // The state file of a disk's SCSI device.
    std::string StateFile(const std::string& disk) const { return sys_ + "/class/block/" + disk + "/device/state"; }
    // The whole text of that file.
    std::string StateText(const std::string& disk) const { return ReadHostFile(StateFile(disk)); }

    // Makes a disk's state file one that cannot be written: immutable for
    // root, without write permission otherwise. False when neither works here.
    bool MakeStateUnwritable(const std::string& disk) {
        char resolved[4096];
        if (!::realpath(StateFile(disk).c_str(), resolved)) return false;
        if (::geteuid() != 0) return ::chmod(resolved, 0444) == 0;
        std::string out;
        if (FindTool("chattr").empty() || RunTool({"chattr", "+i", resolved}, &out) != 0) return false;
        immutable_.push_back(resolved);
        return true;
    }

private:
    static void Dirs(const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i)
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
    static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    std::string root_, sys_;
    std::vector<std::string> immutable_;
};

}  // namespace nox_test
