// The disk readers' part of the disk targets.
#pragma once

#include <string>

namespace nox_fuzz {

// The session file name a disk's bytes would have: the native image when
// they begin with its magic, else a VHD.
std::string DiskName(const std::string& bytes);
// Opens the disk (with its chain) as the readers do and reads a few blocks.
void ReadFirstBlocks(const std::string& hostPath);

}  // namespace nox_fuzz
