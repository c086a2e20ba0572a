// Made-up hosts for the disk and volume facts: FakeDisks with a loop disk
// (a virtual disk) and a floppy drive added, and helpers to name volumes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "BlockDevices.h"
#include "FakeDisks.h"
#include "Text.h"

namespace coreapi_test {

inline const GUID kLdmData = {0xaf9b60a0, 0x1431, 0x4f62, {0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad}};
constexpr uint32_t kLoopSignature = 0xCAFE0001u;

inline void Dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}
inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }

// The volume GUID path ("\\?\Volume{...}\") of a block volume by its device name.
inline std::wstring VolumeOfDevice(const std::string& device) {
    std::vector<plat::BlockVolume> volumes;
    EXPECT_EQ(ERROR_SUCCESS, plat::ListBlockVolumes(&volumes));
    for (const plat::BlockVolume& v : volumes)
        if (v.device == device) return L"\\\\?\\Volume" + v.guid + L"\\";
    ADD_FAILURE() << "no volume " << device;
    return L"";
}

// FakeDisks with a fourth disk: loop0, attached from an image file (a
// virtual disk), MBR with one partition; and a floppy drive fd0 mounted on
// Root()/floppy.
class Host : public nox_test::FakeDisks {
public:
    Host() {
        const std::string sys = Root() + "/sys", dev = Root() + "/dev";
        const std::string loop = sys + "/devices/virtual/block/loop0";
        Dirs(loop + "/loop0p1");
        WriteText(loop + "/size", "16384");
        WriteText(loop + "/removable", "0");
        WriteText(loop + "/loop0p1/partition", "1");
        WriteText(loop + "/loop0p1/start", "2048");
        WriteText(loop + "/loop0p1/size", "4096");
        ::symlink(loop.c_str(), (sys + "/block/loop0").c_str());
        ::symlink((loop + "/loop0p1").c_str(), (sys + "/class/block/loop0p1").c_str());
        std::vector<unsigned char> mbr(1 << 20, 0);
        nox_test::Put32(mbr, 440, kLoopSignature);
        mbr[446 + 4] = 0x83;
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        Write(dev + "/loop0", mbr);
        // Device files of the volumes that FakeDisks leaves without one.
        for (const char* volume : {"loop0p1", "sdx2", "sdy1", "sdz1"}) std::ofstream(dev + "/" + volume) << "";
        // Device numbers of the disks, by which their bus is found.
        for (const auto& [disk, numbers] :
             {std::pair<std::string, std::string>{"sdx", "8:0"}, {"sdy", "8:16"}, {"sdz", "8:32"}, {"loop0", "7:0"}}) {
            char folder[4096];
            if (!::realpath((sys + "/block/" + disk).c_str(), folder)) continue;
            WriteText(std::string(folder) + "/dev", numbers);
            ::symlink(folder, (sys + "/dev/block/" + numbers).c_str());
        }
        const std::string fd = sys + "/devices/platform/floppy.0/block/fd0";
        Dirs(fd);
        WriteText(fd + "/removable", "1");
        WriteText(fd + "/size", "2880");
        ::symlink(fd.c_str(), (sys + "/dev/block/2:0").c_str());
        Dirs(Root() + "/floppy");
        std::ofstream(Root() + "/mounts", std::ios::app)
            << "27 22 2:0 / " << Root() << "/floppy rw - vfat /dev/fd0 rw\n";
    }
    std::string Sys() const { return Root() + "/sys"; }
    std::string Dev() const { return Root() + "/dev"; }
};

}  // namespace coreapi_test
