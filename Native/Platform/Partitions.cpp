// partx reads the partition table itself and adds each partition with the
// block layer's partition requests; it is found in the system's program
// folders and started with an argument vector, never through a shell.
#include "Partitions.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "BlockDevices.h"
#include "Errors.h"
#include "ProcessStart.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

std::string FindSystemProgram(const char* name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

DWORD RunPartx(const char* option, const std::string& device, DWORD* exitCode) {
    const std::string partx = FindSystemProgram("partx");
    if (partx.empty()) return ERROR_FILE_NOT_FOUND;
    ProcessStart start;
    start.program = FromUtf8(partx);
    start.args = {FromUtf8(option), FromUtf8(device)};
    DWORD pid = 0;
    if (DWORD rc = StartProcess(start, &pid)) return rc;
    return WaitProcess(pid, exitCode);
}

// "loop7" of "/dev/loop7".
std::string DeviceName(const std::string& device) { return device.rfind("/dev/", 0) == 0 ? device.substr(5) : device; }

}  // namespace

std::vector<std::string> PartitionDevicesOf(const std::string& device) {
    const std::string name = DeviceName(device);
    std::vector<std::pair<unsigned long, std::string>> parts;
    DIR* dir = ::opendir(("/sys/block/" + name).c_str());
    if (!dir) return {};
    while (const dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry.size() <= name.size() || entry.rfind(name, 0) != 0) continue;
        size_t digits = name.size();
        if (entry[digits] == 'p') ++digits;  // "loop7p1"; "sda1" has no 'p'
        if (digits >= entry.size() || entry.find_first_not_of("0123456789", digits) != std::string::npos) continue;
        parts.emplace_back(std::strtoul(entry.c_str() + digits, nullptr, 10), "/dev/" + entry);
    }
    ::closedir(dir);
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> out;
    for (auto& p : parts) out.push_back(std::move(p.second));
    return out;
}

DWORD AddPartitions(const std::string& device) {
    // Partition devices the kernel keeps after their loop device was let go
    // without removing them describe another image: a device number handed
    // out again would come with the old table's offsets. So whatever is there
    // goes first (also what a partition-scanning kernel added at the attach,
    // which then comes back from the same table).
    if (DWORD rc = DeletePartitions(device)) return rc;
    DWORD exitCode = 0;
    if (DWORD rc = RunPartx("-a", device, &exitCode)) return rc;
    if (exitCode == 0) return ERROR_SUCCESS;
    // partx refuses a disk without a table.
    unsigned char sector[512] = {};
    if (ReadDeviceBytes(DeviceName(device), 0, sector, sizeof sector) == ERROR_SUCCESS &&
        !(sector[510] == 0x55 && sector[511] == 0xAA) && PartitionDevicesOf(device).empty())
        return ERROR_SUCCESS;  // no MBR (nor the protective MBR of a GPT disk): nothing to add
    return ERROR_GEN_FAILURE;
}

DWORD DeletePartitions(const std::string& device) {
    // A probe of another process (a disk listing, the device manager's rules)
    // may hold a partition open for a moment: try again for up to two seconds.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (PartitionDevicesOf(device).empty()) return ERROR_SUCCESS;
        if (attempt > 0) ::usleep(20000);
        DWORD exitCode = 0;
        if (DWORD rc = RunPartx("-d", device, &exitCode)) return rc;
    }
    return PartitionDevicesOf(device).empty() ? ERROR_SUCCESS : ERROR_BUSY;
}

}  // namespace plat
