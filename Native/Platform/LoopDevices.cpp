// LOOP_CTL_GET_FREE names a free device; LOOP_CONFIGURE attaches the file and
// sets its flags in one request (older kernels: LOOP_SET_FD, then
// LOOP_SET_STATUS64). Another process may take the same free device first:
// the request then fails with EBUSY and the next free one is tried.
//
// The kernel keeps the partition devices of a loop device that was let go
// without removing them, and a process that holds one of them open (a probe,
// a listing) keeps them from being removed. A free device that still lists
// partitions is removed as a whole where nothing holds it (the control
// device refuses that while any process has it or a partition open, so no
// other attacher's device is touched), and passed over where something does:
// its old partitions would stand in the way of the new image's.
#include "LoopDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "Errors.h"
#include "Partitions.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// "loop7" of "/dev/loop7"; empty when the path names no loop device.
std::string LoopName(const std::string& device) {
    const std::string prefix = "/dev/loop";
    if (device.rfind(prefix, 0) != 0 || device.size() == prefix.size()) return {};
    for (size_t i = prefix.size(); i < device.size(); ++i)
        if (device[i] < '0' || device[i] > '9') return {};
    return device.substr(5);
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool Retriable(int err) { return err == EBUSY || err == ENXIO || err == ENOENT || err == ENODEV; }

}  // namespace

DWORD AttachLoopDevice(const std::string& file, bool readOnly, std::string* device, uint64_t offset, uint64_t length) {
    device->clear();
    UniqueFd backing(::open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!backing) return Win32FromErrno(errno);
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return errno == ENOENT ? ERROR_NOT_SUPPORTED : Win32FromErrno(errno);
    // Free devices whose left partitions something holds, and the highest
    // number tried past them.
    std::vector<int> passedOver;
    int beyond = -1;
    for (int attempt = 0; attempt < 64; ++attempt) {
        int number = ::ioctl(control.Get(), LOOP_CTL_GET_FREE);
        if (number < 0) return Win32FromErrno(errno);
        if (std::find(passedOver.begin(), passedOver.end(), number) != passedOver.end()) {
            // The lowest free device is one of those: try the numbers after it.
            beyond = std::max(beyond, *std::max_element(passedOver.begin(), passedOver.end())) + 1;
            if (::ioctl(control.Get(), LOOP_CTL_ADD, beyond) < 0 && errno != EEXIST) return Win32FromErrno(errno);
            number = beyond;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        if (!PartitionDevicesOf(path).empty()) {
            if (::ioctl(control.Get(), LOOP_CTL_REMOVE, number) != 0) passedOver.push_back(number);
            continue;  // removed: the next free device comes without partitions
        }
        UniqueFd loop(::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (!loop) {
            if (Retriable(errno)) continue;  // removed or taken meanwhile
            return Win32FromErrno(errno);
        }
        struct loop_config config {};
        config.fd = static_cast<uint32_t>(backing.Get());
        config.info.lo_flags = readOnly ? LO_FLAGS_READ_ONLY : 0;
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = length;
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
        int rc = ::ioctl(loop.Get(), LOOP_CONFIGURE, &config);
        if (rc != 0 && (errno == EINVAL || errno == ENOTTY)) {
            rc = ::ioctl(loop.Get(), LOOP_SET_FD, backing.Get());
            if (rc == 0 && ::ioctl(loop.Get(), LOOP_SET_STATUS64, &config.info) != 0) {
                const int err = errno;
                ::ioctl(loop.Get(), LOOP_CLR_FD, 0);
                return Win32FromErrno(err);
            }
        }
        if (rc == 0) {
            *device = path;
            return ERROR_SUCCESS;
        }
        if (!Retriable(errno)) return Win32FromErrno(errno);
    }
    return ERROR_BUSY;
}

DWORD DetachLoopDevice(const std::string& device) {
    if (LoopName(device).empty()) return ERROR_INVALID_PARAMETER;
    UniqueFd loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!loop) return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno);
    if (::ioctl(loop.Get(), LOOP_CLR_FD, 0) != 0) {
        if (errno == ENXIO) return ERROR_SUCCESS;
        return errno == EBUSY ? ERROR_BUSY : Win32FromErrno(errno);
    }
    loop.Reset();
    // The kernel lets the file go when the last opener closes the device;
    // wait for that, so that the file is free when this returns.
    for (int i = 0; i < 200 && !LoopBackingFile(device).empty(); ++i) ::usleep(10000);
    return LoopBackingFile(device).empty() ? ERROR_SUCCESS : ERROR_BUSY;
}

std::string LoopBackingFile(const std::string& device) {
    const std::string name = LoopName(device);
    if (name.empty()) return {};
    return ReadLine("/sys/block/" + name + "/loop/backing_file");
}

std::vector<std::string> LoopDevicesOfFilesUnder(const std::string& prefix) {
    std::vector<std::string> found;
    DIR* dir = ::opendir("/sys/block");
    if (!dir) return found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        const std::string backing = ReadLine("/sys/block/" + name + "/loop/backing_file");
        if (!backing.empty() && backing.rfind(prefix, 0) == 0) found.push_back("/dev/" + name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace plat
