#include "MachineIdentity.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>
#include <fstream>
#include <string>

#include "Crypto.h"
#include "DataRoot.h"
#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

bool ReadMachineId(std::string* id, std::string* file) {
    for (const char* path : kMachineIdFiles) {
        std::ifstream in(path);
        std::string line;
        if (in && std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) {
                *id = line;
                if (file) *file = path;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

DWORD GetSystemVolumeIdentity(SystemVolumeIdentity* identity) {
    if (!identity) return ERROR_INVALID_PARAMETER;
    std::string machineId;
    if (!ReadMachineId(&machineId, nullptr)) return ERROR_FILE_NOT_FOUND;
    struct statfs fs;
    if (::statfs(DataRoot().c_str(), &fs) != 0) return LastHostError();
    uint32_t fsid[2];
    static_assert(sizeof fs.f_fsid == sizeof fsid);
    std::memcpy(fsid, &fs.f_fsid, sizeof fsid);

    // A name-based (version 3) GUID of the machine id and the file system id.
    std::string name = "nox-system-volume:" + machineId + ":";
    name.append(reinterpret_cast<const char*>(fsid), sizeof fsid);
    uint8_t h[kMd5Size];
    Md5(name.data(), name.size(), h);
    h[6] = static_cast<uint8_t>((h[6] & 0x0F) | 0x30);
    h[8] = static_cast<uint8_t>((h[8] & 0x3F) | 0x80);
    identity->volumeGuidPath =
        Format(L"\\\\?\\Volume{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}\\", h[0], h[1],
               h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15]);
    identity->serialNumber = fsid[0] ^ fsid[1];
    return ERROR_SUCCESS;
}

DWORD GetOsInstallTime(int64_t* unixSeconds) {
    if (!unixSeconds) return ERROR_INVALID_PARAMETER;
    std::string id, file;
    if (!ReadMachineId(&id, &file)) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return LastHostError();
    *unixSeconds = static_cast<int64_t>(st.st_mtime);
    return ERROR_SUCCESS;
}

}  // namespace plat
