// What the fuzz targets share: a private folder per process where each input
// is written as the stored file it stands for, so the readers meet it the way
// they meet a destination's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nox_fuzz {

// The process's working folder (a fresh one under the temporary folder,
// removed at exit); also points the engine's data root there.
const std::string& WorkFolder();
// Writes bytes to WorkFolder()/relative (folders made as needed); the host path.
std::string PlaceFile(const std::string& relative, const uint8_t* data, size_t size);
// Empties WorkFolder() for the next input.
void ClearWorkFolder();
// Splits an input into parts: each but the last is preceded by a
// little-endian u32 length; a length beyond the input ends the split.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t parts);

}  // namespace nox_fuzz
