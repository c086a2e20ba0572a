// What the signature, discovery and device tests share: the installation of
// the share tests, and a made-up host with removable disks that can be plugged
// in, moved to another mount and pulled out again.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Destinations/DevSigFormat.h"
#include "Files.h"
#include "NetConnInfo.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Volumes.h"
#include "tests/ShareTestSupport.h"

namespace sig_test {

// The installation: logs at level 4 in <install>/Logs, "Configuration" for
// Bdi.ini, the folder named by the registry.
using share_test::InstallEnvironment;
using share_test::kProductKey;
using share_test::LogsContain;
using share_test::ReadHost;

// Every program that includes this file runs in that installation.
[[maybe_unused]] inline auto* const g_installEnvironment = ::testing::AddGlobalTestEnvironment(new InstallEnvironment);

inline std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

inline NET_CONN_INFO Rec(const std::wstring& path, const std::wstring& domain = L"", const std::wstring& user = L"",
                         const std::wstring& password = L"") {
    return share_test::Record(domain, user, password, path);
}

inline void WriteHost(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The header of a signature's bytes (all zero when they are too short).
inline QORGLINT_DEV_HEADER SigHeader(const std::string& sigBytes) {
    QORGLINT_DEV_HEADER h{};
    if (sigBytes.size() >= sizeof h) std::memcpy(&h, sigBytes.data(), sizeof h);
    return h;
}

// The header of the signature in a host folder.
inline QORGLINT_DEV_HEADER SigHeaderOf(const std::string& folder) {
    return SigHeader(ReadHost(folder + "/BackupDev.sig"));
}

// A host whose root file system is a fixed SATA disk, with USB sticks that
// tests mount on folders of their own. A stick keeps its content (a host
// folder) when it moves from one mount to another; each plug gives it a new
// device number, so its volume GUID changes as a volume's drive letter
// changes on Windows.
class RemovableHost {
public:
    RemovableHost() {
        root_ = nox_test::MakeTempFolder("removable");
        sys_ = root_ + "/sys";
        table_ = root_ + "/mountinfo";
        const std::string sda = sys_ + "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
        Disk(sda, "sda1", "0");
        Dir(sys_ + "/dev/block");
        Link(sda + "/sda1", sys_ + "/dev/block/8:1");
        const std::string fd = sys_ + "/devices/platform/floppy.0/block/fd0";
        Dir(fd);
        File(fd + "/removable", "1");
        Link(fd, sys_ + "/dev/block/2:0");
        Write();
    }
    ~RemovableHost() { plat::SetVolumeFactsRootsForTesting("", ""); }
    RemovableHost(const RemovableHost&) = delete;
    RemovableHost& operator=(const RemovableHost&) = delete;

    // Plugs a stick (its content folder is made on first use) and mounts it on
    // the host folder <root>/<mountName>, which then holds the stick's content;
    // a stick that is mounted elsewhere moves. Returns the mount point.
    std::string Plug(const std::string& stick, const std::string& mountName) {
        const unsigned minor = 1 + 16 * nextDisk_++;
        const std::string disk = "sd" + std::string(1, static_cast<char>('a' + (minor / 16)));
        const std::string dev = sys_ + "/devices/pci0000:00/0000:00:14.0/usb2/2-" + std::to_string(minor) + "/host" +
                                std::to_string(minor) + "/block/" + disk;
        Disk(dev, disk + "1", "1");
        Link(dev + "/" + disk + "1", sys_ + "/dev/block/8:" + std::to_string(minor));
        const std::string mountPoint = root_ + "/" + mountName;
        auto content = contents_.find(stick);
        if (content == contents_.end()) {
            Dir(mountPoint);
        } else {
            EXPECT_EQ(0, ::rename(content->second.c_str(), mountPoint.c_str()));
        }
        contents_[stick] = mountPoint;
        mounts_[stick] = Mount{mountPoint, 8, minor, "/dev/" + disk + "1"};
        Write();
        return mountPoint;
    }
    // Unmounts the stick; its content stays aside until it is plugged again.
    void Pull(const std::string& stick) {
        const std::string aside = root_ + "/aside-" + stick;
        EXPECT_EQ(0, ::rename(contents_[stick].c_str(), aside.c_str()));
        contents_[stick] = aside;
        mounts_.erase(stick);
        Write();
    }
    // Mounts a floppy on a folder of its own.
    std::string MountFloppy(const std::string& mountName) {
        const std::string mountPoint = root_ + "/" + mountName;
        Dir(mountPoint);
        mounts_["~floppy"] = Mount{mountPoint, 2, 0, "/dev/fd0"};
        Write();
        return mountPoint;
    }
    const std::string& Root() const { return root_; }

    static void Dir(const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
        }
    }

private:
    struct Mount {
        std::string point;
        unsigned major = 8;
        unsigned minor = 0;
        std::string source;
    };
    void Write() {
        std::ofstream t(table_);
        t << "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
        int id = 40;
        for (const auto& [name, m] : mounts_) {
            t << id++ << " 22 " << m.major << ":" << m.minor << " / " << m.point << " rw - vfat " << m.source
              << " rw\n";
        }
        t.close();
        plat::SetVolumeFactsRootsForTesting(table_, sys_);
    }
    static void File(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }
    static void Link(const std::string& target, const std::string& link) {
        ::unlink(link.c_str());
        (void)::symlink(target.c_str(), link.c_str());
    }
    static void Disk(const std::string& disk, const std::string& partition, const char* removable) {
        Dir(disk + "/" + partition);
        File(disk + "/removable", removable);
        File(disk + "/" + partition + "/partition", "1");
    }

    std::string root_, sys_, table_;
    unsigned nextDisk_ = 1;
    std::map<std::string, Mount> mounts_;
    std::map<std::string, std::string> contents_;  // stick -> the host folder of its content
};

// A test on the made-up host above, with a fresh root folder for its
// destination folders.
class SigHostTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = nox_test::MakeTempFolder("dest"); }
    // <root>/<name>, made with its parents.
    std::string Folder(const std::string& name) {
        const std::string p = root_ + "/" + name;
        RemovableHost::Dir(p);
        return p;
    }

    RemovableHost host_;  // "/" is a fixed disk: paths convert to their volume GUID form
    std::string root_;
};

}  // namespace sig_test
