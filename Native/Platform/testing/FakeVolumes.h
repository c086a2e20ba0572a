// A made-up host for the volume facts (Volumes.h): a mount table and a sysfs
// tree in a temporary folder, with real folders as mount points, so tests can
// ask for USB, removable, remote and memory volumes on any machine.
//
// Mount points below Root():
//   usbdisk  ext4 on /dev/sdb1, a fixed disk behind a USB bridge (8:17)
//   stick    vfat on /dev/sdc1, a removable USB medium (8:33)
//   nas      nfs4 server:/export (0:50)
//   ram      tmpfs (0:51)
//   crypt    ext4 on a device-mapper device over /dev/sdb1 (253:0)
//   fw       ext4 on a disk behind an IEEE 1394 bus (8:65)
//   "with space"  xfs on an NVMe disk (259:1), with optional fields
// and "/" itself: ext4 on /dev/sda1, a SATA disk (8:1).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TestSupport.h"
#include "Volumes.h"

namespace nox_test {

class FakeVolumes {
public:
    FakeVolumes() {
        root_ = MakeTempFolder("volumes");
        sys_ = root_ + "/sys";
        const std::string mounts = root_ + "/mounts";
        for (const char* m : {"usbdisk", "stick", "nas", "ram", "crypt", "fw", "with space"}) Dir(root_ + "/" + m);

        const std::string pci = sys_ + "/devices/pci0000:00";
        const std::string sda = pci + "/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
        const std::string sdb = pci + "/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
        const std::string sdc = pci + "/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
        const std::string sde = pci + "/0000:00:1e.0/firewire/fw1/fw1.0/host8/target8:0:0/8:0:0:0/block/sde";
        const std::string nvme = pci + "/0000:00:1d.0/nvme/nvme0/nvme0n1";
        const std::string dm = sys_ + "/devices/virtual/block/dm-0";
        Disk(sda, "sda1", "0");
        Disk(sdb, "sdb1", "0");
        Disk(sdc, "sdc1", "1");
        Disk(sde, "sde1", "0");
        Disk(nvme, "nvme0n1p1", "0");
        Dir(dm + "/slaves");
        File(dm + "/removable", "0");
        Link(sdb + "/sdb1", dm + "/slaves/sdb1");
        Dir(sys_ + "/dev/block");
        Link(sda + "/sda1", sys_ + "/dev/block/8:1");
        Link(sdb + "/sdb1", sys_ + "/dev/block/8:17");
        Link(sdc + "/sdc1", sys_ + "/dev/block/8:33");
        Link(sde + "/sde1", sys_ + "/dev/block/8:65");
        Link(nvme + "/nvme0n1p1", sys_ + "/dev/block/259:1");
        Link(dm, sys_ + "/dev/block/253:0");

        std::ofstream t(mounts);
        t << "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
          << "30 22 8:17 / " << root_ << "/usbdisk rw - ext4 /dev/sdb1 rw\n"
          << "31 22 8:33 / " << root_ << "/stick rw - vfat /dev/sdc1 rw\n"
          << "32 22 0:50 / " << root_ << "/nas rw - nfs4 server:/export rw,vers=4.2\n"
          << "33 22 0:51 / " << root_ << "/ram rw - tmpfs tmpfs rw\n"
          << "34 22 253:0 / " << root_ << "/crypt rw - ext4 /dev/mapper/luks rw\n"
          << "35 22 8:65 / " << root_ << "/fw rw - ext4 /dev/sde1 rw\n"
          << "36 22 259:1 / " << root_ << "/with\\040space rw shared:1 master:2 - xfs /dev/nvme0n1p1 rw\n";
        t.close();
        plat::SetVolumeFactsRootsForTesting(mounts, sys_);
    }
    ~FakeVolumes() { plat::SetVolumeFactsRootsForTesting("", ""); }
    FakeVolumes(const FakeVolumes&) = delete;
    FakeVolumes& operator=(const FakeVolumes&) = delete;

    // The folder that holds the mount points.
    const std::string& Root() const { return root_; }
    std::string Mount(const std::string& name) const { return root_ + "/" + name; }

private:
    static void Dir(const std::string& path) {
        std::string p;
        for (size_t i = 1; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
        }
    }
    static void File(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }
    static void Link(const std::string& target, const std::string& link) {
        (void)::symlink(target.c_str(), link.c_str());
    }
    static void Disk(const std::string& disk, const std::string& partition, const char* removable) {
        Dir(disk + "/" + partition);
        File(disk + "/removable", removable);
        File(disk + "/" + partition + "/partition", "1");
    }

    std::string root_;
    std::string sys_;
};

}  // namespace nox_test
