// Loop-device disks for tests that need real block devices: a sparse image
// file in a temporary folder, partitioned with sfdisk, attached read-write as a
// loop device, its partitions added with partx (some kernels never scan
// partition tables of loop devices). The destructor takes everything down
// again (partx -d, losetup -d) and removes the image, also when the test
// failed half-way; so does a failed Attach.
//
// Needs root and the tools losetup, partx, sfdisk (util-linux, fdisk): tests
// call LoopDisksUsable() first and skip with its reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nox_test {

// Runs a program (absolute path or a name found in /usr/sbin, /sbin, /usr/bin,
// /bin) with an argument vector, no shell; stdinText is fed to its standard
// input. Its exit code (128 + signal when killed, -1 when it could not start)
// and its standard output in *out; standard error in *err when given.
int RunTool(const std::vector<std::string>& argv, std::string* out, const std::string& stdinText = "",
            std::string* err = nullptr);
// The absolute path of a tool, empty when it is not installed.
std::string FindTool(const std::string& name);

// Empty when loop disks can be made here; else why not (for GTEST_SKIP).
std::string LoopDisksUsable();

class LoopDisk {
public:
    LoopDisk() = default;
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    // Makes a sparse image of sizeMiB, writes the sfdisk script to it (empty:
    // no partition table), attaches it and adds its partitions. False with the
    // reason in *error.
    bool Attach(uint64_t sizeMiB, const std::string& sfdiskScript, std::string* error);

    const std::string& Device() const { return device_; }   // "/dev/loop3"
    std::string Name() const { return device_.substr(5); }  // "loop3"
    std::string Partition(int number) const;                // "/dev/loop3p<number>"
    const std::string& Image() const { return image_; }

private:
    void Detach();
    std::string folder_;
    std::string image_;
    std::string device_;
};

// What blkid finds on a device by probing it (blkid -p -o export): tag ->
// value ("TYPE", "LABEL", "UUID", "PTTYPE", "PTUUID", ...); empty when blkid
// fails (exit code above 2; 2 is "nothing found").
std::map<std::string, std::string> BlkidProbe(const std::string& device);

// A digest (SHA-256, hex) of a whole device or file; empty when it cannot be read.
std::string DigestOfDevice(const std::string& path);

}  // namespace nox_test
