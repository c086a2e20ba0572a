// A sample disk as users back them up: a GPT disk image with an ext4 volume
// and a FAT volume that hold known files, made without mounting anything by
// the host's tools (mkfs.ext4 writing at an offset and copying in a folder,
// mkfs.vfat at an offset, mtools' mmd and mcopy, sfdisk for the table last,
// so that no tool wipes what another wrote), each started by absolute path
// with an argument vector.
//
// Layout of a disk of n MiB: partition 1 (ext4, Linux data) from 1 MiB over
// half the rest, partition 2 (FAT, basic data) after it up to 1 MiB before
// the end; the partitions' own GUIDs are kExt4VolumeGuid and kFatVolumeGuid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace jobengine {

constexpr const wchar_t* kExt4VolumeGuid = L"{6d2b1c3e-0f4a-4c1b-9a57-1e719d89a647}";
constexpr const wchar_t* kFatVolumeGuid = L"{1f0c2a7e-5b3d-4e60-8c21-4a9e0b6d7c13}";

struct DiskFile {
    std::string path;  // relative, "/" between folders ("docs/big.bin")
    std::string bytes;
};

// The files of a sample disk's generation: a text naming it, a large file of
// bytes that follow from the seed and generation, and from generation 2 on a
// file that only later generations have.
std::vector<DiskFile> SampleDiskFiles(uint32_t seed, uint32_t generation);

// Writes the disk (sizeMiB at least 16) at path, ext4Files on the ext4 volume
// and fatFiles on the FAT volume. 0, or the code with *error naming the step
// (ERROR_FILE_NOT_FOUND when a tool is not installed).
DWORD MakePartitionedDisk(const std::wstring& path, uint64_t sizeMiB, const std::vector<DiskFile>& ext4Files,
                          const std::vector<DiskFile>& fatFiles, std::string* error);

}  // namespace jobengine
