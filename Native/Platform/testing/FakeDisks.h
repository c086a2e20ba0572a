// A made-up host of disks for the disks layer (Disks.h) and the volume facts
// (Volumes.h): a sysfs tree, device files and a mount table in a temporary
// folder.
//
//   sdx (disk 0, GPT): sdx1 EFI system partition (8:1) on /boot/efi and on
//                      Root()/esp; sdx2 data (8:2) on "/"; sdx3 recovery (8:3)
//                      on Root()/recovery
//   sdy (disk 1, MBR, signature 0x12345678): sdy1, type 7, active
//   sdz (disk 2, behind a USB bridge): sdz1 (8:33) on Root()/usb
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Disks.h"
#include "Errors.h"
#include "TestSupport.h"
#include "Text.h"
#include "Volumes.h"

namespace nox_test {

inline const GUID kEfiSystem = {0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
inline const GUID kBasicData = {0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
inline const GUID kRecovery = {0xde94bba4, 0x06d1, 0x4d40, {0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac}};
inline const GUID kDiskId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

inline bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Put64(std::vector<unsigned char>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutGuid(std::vector<unsigned char>& b, size_t at, const GUID& g) { std::memcpy(&b[at], &g, sizeof g); }

struct GptPart {
    GUID type;
    uint64_t first, last;
    const char16_t* name;
};

// A disk image of 8 MiB with a protective MBR and a GPT.
inline std::vector<unsigned char> GptImage(const std::vector<GptPart>& parts, uint32_t count = 128,
                                           uint64_t entriesLba = 2) {
    std::vector<unsigned char> img(8 << 20, 0);
    img[446 + 4] = 0xEE;
    img[510] = 0x55;
    img[511] = 0xAA;
    std::memcpy(&img[512], "EFI PART", 8);
    Put32(img, 512 + 12, 92);
    PutGuid(img, 512 + 56, kDiskId);
    Put64(img, 512 + 72, entriesLba);
    Put32(img, 512 + 80, count);
    Put32(img, 512 + 84, 128);
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t e = 1024 + i * 128;
        PutGuid(img, e, parts[i].type);
        PutGuid(img, e + 16, GUID{static_cast<uint32_t>(i + 1), 0, 0, {}});
        Put64(img, e + 32, parts[i].first);
        Put64(img, e + 40, parts[i].last);
        for (size_t k = 0; parts[i].name[k]; ++k) {
            img[e + 56 + 2 * k] = static_cast<unsigned char>(parts[i].name[k] & 0xFF);
            img[e + 57 + 2 * k] = static_cast<unsigned char>(parts[i].name[k] >> 8);
        }
    }
    return img;
}

// A host of two disks: sdx (GPT: EFI system, data, recovery) and sdy (MBR).
// "/" is on sdx2, the EFI system partition sdx1 is on /boot/efi and on a
// folder of the test; sdx3 on another.
class FakeDisks {
public:
    FakeDisks() {
        root_ = MakeTempFolder("disks");
        const std::string sys = root_ + "/sys", dev = root_ + "/dev";
        const std::string sdx = sys + "/devices/pci0000:00/ata1/block/sdx",
                          sdy = sys + "/devices/pci0000:00/ata2/block/sdy";
        const std::string sdz = sys + "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdz";
        for (const std::string& d : {sys + "/block", sys + "/class/block", sys + "/dev/block", dev, sdx + "/queue", sdy,
                                     sdz, root_ + "/esp", root_ + "/recovery", root_ + "/usb"})
            Mkdirs(d);
        File(sdx + "/queue/logical_block_size", "512");
        File(sdx + "/size", "16384");
        Part(sdx, "sdx1", 1, 2048, 2048);
        Part(sdx, "sdx2", 2, 4096, 8192);
        Part(sdx, "sdx3", 3, 12288, 2048);
        File(sdy + "/size", "16384");
        Part(sdy, "sdy1", 1, 63, 8000);
        File(sdz + "/size", "16384");
        File(sdz + "/removable", "0");
        Part(sdz, "sdz1", 1, 2048, 8192);
        ::symlink(sdz.c_str(), (sys + "/block/sdz").c_str());
        ::symlink(sdx.c_str(), (sys + "/block/sdx").c_str());
        ::symlink(sdy.c_str(), (sys + "/block/sdy").c_str());
        const struct {
            const char* name;
            const char* numbers;
            std::string folder;
        } links[] = {{"sdx1", "8:1", sdx + "/sdx1"},  {"sdx2", "8:2", sdx + "/sdx2"},  {"sdx3", "8:3", sdx + "/sdx3"},
                     {"sdy1", "8:17", sdy + "/sdy1"}, {"sdz1", "8:33", sdz + "/sdz1"}, {"sdx", "8:0", sdx}};
        for (const auto& l : links) {
            ::symlink(l.folder.c_str(), (sys + "/class/block/" + l.name).c_str());
            ::symlink(l.folder.c_str(), (sys + "/dev/block/" + l.numbers).c_str());
        }
        const std::vector<unsigned char> gpt = GptImage({{kEfiSystem, 2048, 4095, u"EFI system partition"},
                                                         {kBasicData, 4096, 12287, u"data"},
                                                         {kRecovery, 12288, 14335, u"Recovery"}});
        Write(dev + "/sdx", gpt);
        std::vector<unsigned char> mbr(8 << 20, 0);
        std::ofstream(dev + "/sdz") << "usb";
        Put32(mbr, 440, 0x12345678);
        mbr[446] = 0x80;
        mbr[446 + 4] = 0x07;
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        Write(dev + "/sdy", mbr);
        std::ofstream(dev + "/sdx1") << "esp";
        std::ofstream(dev + "/sdx3") << "recovery";
        std::ofstream t(root_ + "/mounts");
        t << "22 1 8:2 / / rw - ext4 /dev/sdx2 rw\n"
          << "23 22 8:1 / /boot/efi rw - vfat /dev/sdx1 rw\n"
          << "24 22 8:1 / " << root_ << "/esp rw - vfat /dev/sdx1 rw\n"
          << "25 22 8:3 / " << root_ << "/recovery rw - ntfs /dev/sdx3 rw\n"
          << "26 22 8:33 / " << root_ << "/usb rw - ext4 /dev/sdz1 rw\n";
        t.close();
        plat::SetVolumeFactsRootsForTesting(root_ + "/mounts", sys);
        plat::SetDeviceRootForTesting(dev);
    }
    ~FakeDisks() {
        plat::SetVolumeFactsRootsForTesting("", "");
        plat::SetDeviceRootForTesting("");
    }
    const std::string& Root() const { return root_; }
    std::wstring VolumeOf(const std::string& folder) const {
        std::wstring v;
        EXPECT_EQ(ERROR_SUCCESS, plat::GetVolumeGuidPathOfPath(plat::FromUtf8(folder), &v));
        return v;
    }
    void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    static void Mkdirs(const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i)
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
    static void File(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }
    static void Part(const std::string& disk, const std::string& name, int number, int start, int size) {
        Mkdirs(disk + "/" + name);
        File(disk + "/" + name + "/partition", std::to_string(number));
        File(disk + "/" + name + "/start", std::to_string(start));
        File(disk + "/" + name + "/size", std::to_string(size));
    }
    std::string root_;
};

}  // namespace nox_test
