// The file-system type comes from libblkid (BlockDevices.h). A read-only
// kernel mount of a journaled file system is told not to replay its journal
// (ext3/ext4 "noload", XFS "norecovery"): replaying would write to the
// device, which a read-only mount of stored data must never do, and a
// read-only device refuses it anyway.
#include "FsMounts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "BlockDevices.h"
#include "Errors.h"
#include "ProcessStart.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

bool KernelKnows(const std::string& type) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("nodev", 0) == 0) continue;
        const auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.substr(start) == type) return true;
    }
    return false;
}

std::string FindProgram(const char* name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The source of the last mount at folder; false when none.
bool FindMount(const std::string& folder, std::string* source) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        if (UnescapeOctal(point) != folder) continue;
        const auto dash = line.find(" - ");
        std::string type, src;
        if (dash != std::string::npos) {
            std::istringstream rest(line.substr(dash + 3));
            rest >> type >> src;
        }
        *source = UnescapeOctal(src);
        found = true;
    }
    return found;
}

}  // namespace

DWORD MountFileSystem(const std::string& device, const std::string& folder, bool readOnly, std::string* fsType) {
    if (fsType) fsType->clear();
    if (device.rfind("/dev/", 0) != 0) return ERROR_INVALID_PARAMETER;
    FileSystemFacts facts;
    if (DWORD rc = ProbeFileSystem(device.substr(5), &facts)) return rc;
    if (facts.type.empty()) return ERROR_UNRECOGNIZED_VOLUME;
    if (fsType) *fsType = facts.type;
    if (KernelKnows(facts.type)) {
        std::string data;
        if (readOnly && (facts.type == "ext3" || facts.type == "ext4")) data = "noload";
        if (readOnly && facts.type == "xfs") data = "norecovery";
        const unsigned long flags = MS_NODEV | MS_NOSUID | MS_NOEXEC | (readOnly ? MS_RDONLY : 0);
        if (::mount(device.c_str(), folder.c_str(), facts.type.c_str(), flags, data.empty() ? nullptr : data.c_str()) ==
            0)
            return ERROR_SUCCESS;
        return Win32FromErrno(errno);
    }
    std::string driver;
    if (facts.type == "ntfs") driver = FindProgram("ntfs-3g");
    if (facts.type == "vfat") driver = FindProgram("fusefat");
    if (driver.empty()) return ERROR_NOT_SUPPORTED;
    ProcessStart start;
    start.program = FromUtf8(driver);
    start.args = {L"-o", readOnly ? L"ro,nodev,nosuid,noexec" : L"nodev,nosuid,noexec", FromUtf8(device),
                  FromUtf8(folder)};
    DWORD pid = 0, exitCode = 0;
    if (DWORD rc = StartProcess(start, &pid)) return rc;
    if (DWORD rc = WaitProcess(pid, &exitCode)) return rc;
    // The driver's first process ends once its file system is mounted.
    return exitCode == 0 && IsMountPoint(folder) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

DWORD UnmountFileSystem(const std::string& folder) {
    if (::umount2(folder.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) return ERROR_SUCCESS;
    return errno == EBUSY ? ERROR_BUSY : Win32FromErrno(errno);
}

bool IsMountPoint(const std::string& folder) {
    std::string source;
    return FindMount(folder, &source);
}

std::string MountSourceOf(const std::string& folder) {
    std::string source;
    FindMount(folder, &source);
    return source;
}

}  // namespace plat
