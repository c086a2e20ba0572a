/*
 * Chooses a session file name from a disk's leading bytes and samples blocks from a disk already
 * placed on the host, giving up quietly when it can't be opened.
 */
#include "DiskReading.h"

#include <cstring>
#include <vector>

#include "Image/VHDImage2.h"
#include "Text.h"

namespace nox_fuzz {

std::string DiskName(const std::string& bytes) {
    const bool native = bytes.size() >= 8 && std::memcmp(bytes.data(), "ZQ.VDISK", 8) == 0;
    return native ? "disk0000000001.Nox" : "disk0000000001.VHD";
}

void ReadFirstBlocks(const std::string& hostPath) {
    DWORD error = 0;
    CDiskImage* image = OpenVDisk(plat::FromUtf8(hostPath), &error, nullptr, 0, nullptr, 0, nullptr);
    if (!image) return;
    std::vector<char> buffer(65536);
    // Offsets step by 7 * 65536 = 458752 bytes, so the last one, i = 15, is 6881280. A failed seek
    // or read ends the sampling but still reaches the release below.
    for (int i = 0; i < 16; ++i) {
        ULONGLONG at = 0;
        // Blocks spread over the first megabytes, where a small disk keeps its data.
        if (!image->Seek(static_cast<LONGLONG>(i) * 65536 * 7, &at, 0)) break;
        DWORD got = 0;
        if (!image->Read(buffer.data(), static_cast<DWORD>(buffer.size()), &got)) break;
    }
    ReleaseVDisk(image);
}

}  // namespace nox_fuzz
