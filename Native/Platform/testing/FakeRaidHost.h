// A made-up host of three disks with software RAID volumes over them, for the
// block device and disk layers (BlockDevices.h, Disks.h) where the kernel has
// no RAID or device-mapper driver: a sysfs tree, device image files (sparse)
// and a mount table in a temporary folder.
//
//   sda (disk 0, MBR 0xAAAA0001), sdb (disk 1, MBR 0xBBBB0002),
//   sdc (disk 2, MBR 0xCCCC0003), 64 MiB each, partitions in sectors:
//     sd?1  sda1 2048+20480, sdb1 2048+40960, sdc1 2048+16384
//     sd?2  43008+16384 on each disk
//     sd?3  real partitions 3 at 59392+8192 on each disk
//   md0  linear (spanned): sda1, sdb1; data 1 MiB into each member
//        (9216 KiB + 19456 KiB); mounted on Root()/spanned
//   md1  raid0 (striped), 64 KiB chunks: sda2, sdb2, sdc2; 7168 KiB each
//   md2  raid5 (parity): sda3, sdb3, sdc3; 3072 KiB each
//   sdc1 a plain partition, not mounted
// Device files: the three disk images and empty files for sdc1 and md0..md2.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Disks.h"
#include "TestSupport.h"
#include "Volumes.h"

namespace nox_test {

class FakeRaidHost {
public:
    static constexpr uint64_t kDataOffset = 1 << 20;  // where RAID data starts in each member
    static constexpr uint32_t kSignatures[3] = {0xAAAA0001u, 0xBBBB0002u, 0xCCCC0003u};

    FakeRaidHost() {
        root_ = MakeTempFolder("raid");
        sys_ = root_ + "/sys";
        dev_ = root_ + "/dev";
        for (const std::string& d :
             {sys_ + "/block", sys_ + "/class/block", sys_ + "/dev/block", dev_, root_ + "/spanned"})
            Dirs(d);
        const char* names[3] = {"sda", "sdb", "sdc"};
        const uint64_t firstSizes[3] = {20480, 40960, 16384};
        for (int i = 0; i < 3; ++i) {
            const std::string name = names[i];
            const std::string disk =
                sys_ + "/devices/pci0000:00/0000:00:17.0/ata" + std::to_string(i + 1) + "/block/" + name;
            Dirs(disk + "/queue");
            File(disk + "/size", "131072");
            File(disk + "/removable", "0");
            File(disk + "/ro", "0");
            File(disk + "/queue/logical_block_size", "512");
            Dirs(disk + "/device");
            File(disk + "/device/vendor", "ATA     ");
            File(disk + "/device/model", "Fake Disk " + std::to_string(i));
            Link(disk, sys_ + "/block/" + name);
            Node(disk, name, 8, 16 * i);
            Part(disk, name + "1", 8, 16 * i + 1, 1, 2048, firstSizes[i]);
            Part(disk, name + "2", 8, 16 * i + 2, 2, 43008, 16384);
            Part(disk, name + "3", 8, 16 * i + 3, 3, 59392, 8192);
            DiskImage(dev_ + "/" + name, kSignatures[i],
                      {{2048, firstSizes[i], 0xfd}, {43008, 16384, 0xfd}, {59392, 8192, 0xfd}});
        }
        const std::string sdaFolder = Folder("sda"), sdbFolder = Folder("sdb"), sdcFolder = Folder("sdc");
        Raid("md0", 9, 0, "linear", 0, 28672 * 2,
             {{"sda1", sdaFolder + "/sda1", 9216}, {"sdb1", sdbFolder + "/sdb1", 19456}});
        Raid("md1", 9, 1, "raid0", 65536, 21504 * 2,
             {{"sda2", sdaFolder + "/sda2", 7168},
              {"sdb2", sdbFolder + "/sdb2", 7168},
              {"sdc2", sdcFolder + "/sdc2", 7168}});
        Raid("md2", 9, 2, "raid5", 65536, 6144 * 2,
             {{"sda3", sdaFolder + "/sda3", 3072},
              {"sdb3", sdbFolder + "/sdb3", 3072},
              {"sdc3", sdcFolder + "/sdc3", 3072}});
        // Device files of the volumes (the layer opens them; nothing is on them).
        for (const char* volume : {"sdc1", "md0", "md1", "md2"}) std::ofstream(dev_ + "/" + volume) << "";
        std::ofstream t(root_ + "/mounts");
        t << "22 1 8:1 / / rw - ext4 /dev/vdz rw\n"
          << "40 22 9:0 / " << root_ << "/spanned rw - ext4 /dev/md0 rw\n";
        t.close();
        plat::SetVolumeFactsRootsForTesting(root_ + "/mounts", sys_);
        plat::SetDeviceRootForTesting(dev_);
    }
    ~FakeRaidHost() {
        plat::SetVolumeFactsRootsForTesting("", "");
        plat::SetDeviceRootForTesting("");
    }
    FakeRaidHost(const FakeRaidHost&) = delete;
    FakeRaidHost& operator=(const FakeRaidHost&) = delete;

    const std::string& Root() const { return root_; }
    // Where the device files are: a test removes one to make its volume fail.
    const std::string& DevFolder() const { return dev_; }

private:
    struct Member {
        std::string name;
        std::string folder;
        uint64_t sizeKiB;
    };
    struct Entry {
        uint64_t start, size;
        unsigned char type;
    };
    static void Dirs(const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i)
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
    static void File(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }
    static void Link(const std::string& target, const std::string& link) {
        (void)::symlink(target.c_str(), link.c_str());
    }
    std::string Folder(const std::string& disk) const {
        char buf[4096];
        return ::realpath((sys_ + "/block/" + disk).c_str(), buf) ? std::string(buf) : std::string();
    }
    void Node(const std::string& folder, const std::string& name, unsigned major, unsigned minor) {
        const std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
        File(folder + "/dev", numbers);
        Dirs(folder + "/holders");
        Dirs(folder + "/slaves");
        Link(folder, sys_ + "/class/block/" + name);
        Link(folder, sys_ + "/dev/block/" + numbers);
    }
    void Part(const std::string& disk, const std::string& name, unsigned major, unsigned minor, int number,
              uint64_t start, uint64_t size) {
        const std::string folder = disk + "/" + name;
        Dirs(folder);
        File(folder + "/partition", std::to_string(number));
        File(folder + "/start", std::to_string(start));
        File(folder + "/size", std::to_string(size));
        Node(folder, name, major, minor);
    }
    // A sparse image: an MBR with the signature and entries, the rest holes.
    static void DiskImage(const std::string& path, uint32_t signature, const std::vector<Entry>& entries) {
        unsigned char mbr[512] = {};
        for (int i = 0; i < 4; ++i) mbr[440 + i] = static_cast<unsigned char>(signature >> (8 * i));
        for (size_t e = 0; e < entries.size(); ++e) {
            unsigned char* p = mbr + 446 + 16 * e;
            p[4] = entries[e].type;
            for (int i = 0; i < 4; ++i) {
                p[8 + i] = static_cast<unsigned char>(entries[e].start >> (8 * i));
                p[12 + i] = static_cast<unsigned char>(entries[e].size >> (8 * i));
            }
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (::pwrite(fd, mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr) || ::ftruncate(fd, 64 << 20) != 0)
            ADD_FAILURE() << "cannot write " << path;
        ::close(fd);
    }
    void Raid(const std::string& name, unsigned major, unsigned minor, const std::string& level, uint64_t chunk,
              uint64_t sectors, const std::vector<Member>& members) {
        const std::string folder = sys_ + "/devices/virtual/block/" + name;
        Dirs(folder + "/md");
        File(folder + "/size", std::to_string(sectors));
        File(folder + "/removable", "0");
        File(folder + "/md/level", level);
        File(folder + "/md/chunk_size", std::to_string(chunk));
        File(folder + "/md/raid_disks", std::to_string(members.size()));
        Link(folder, sys_ + "/block/" + name);
        Node(folder, name, major, minor);
        for (size_t i = 0; i < members.size(); ++i) {
            const std::string rdev = folder + "/md/dev-" + members[i].name;
            Dirs(rdev);
            File(rdev + "/slot", std::to_string(i));
            File(rdev + "/offset", std::to_string(kDataOffset / 512));
            File(rdev + "/size", std::to_string(members[i].sizeKiB));
            Link(members[i].folder, rdev + "/block");
            Link(folder, members[i].folder + "/holders/" + name);
            Link(members[i].folder, folder + "/slaves/" + members[i].name);
        }
    }

    std::string root_, sys_, dev_;
};

}  // namespace nox_test
