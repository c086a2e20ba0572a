#include "DiskStates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "BlockDevices.h"
#include "Errors.h"
#include "SysfsFiles.h"
#include "UniqueFd.h"
#include "Volumes.h"

#pragma GCC visibility pop

namespace plat {

using namespace sysfs;

namespace {

// The kernel takes a new state only with the line's end behind its name.
constexpr std::string_view kRunningLine = "running\n";

// The state file of a disk's SCSI device.
DWORD StateFileOf(const std::string& diskName, std::string* path) {
    if (!IsDeviceName(diskName)) return ERROR_INVALID_NAME;
    const std::string file = VolumeFactsSysRoot() + "/class/block/" + diskName + "/device/state";
    if (!Exists(file)) return ERROR_FILE_NOT_FOUND;
    *path = file;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD GetDiskDeviceState(const std::string& diskName, std::string* state) {
    if (!state) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (const DWORD rc = StateFileOf(diskName, &path)) return rc;
    *state = ReadTrimmed(path);
    return ERROR_SUCCESS;
}

std::vector<std::string> OfflineDiskNames() {
    std::vector<std::string> offline;
    for (const std::string& name : WholeDiskNames()) {
        std::string state;
        if (GetDiskDeviceState(name, &state) == ERROR_SUCCESS && state == "offline") offline.push_back(name);
    }
    return offline;
}

DWORD SetDiskDeviceRunning(const std::string& diskName) {
    std::string path;
    if (const DWORD rc = StateFileOf(diskName, &path)) return rc;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : LastHostError();
    ssize_t n;
    do {
        n = ::write(fd.Get(), kRunningLine.data(), kRunningLine.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastHostError();
    // An attribute file takes its text in one write or not at all.
    if (static_cast<size_t>(n) != kRunningLine.size()) return ERROR_WRITE_FAULT;
    if (fd.Close() != 0 && errno != EINTR) return LastHostError();
    return ERROR_SUCCESS;
}

}  // namespace plat
