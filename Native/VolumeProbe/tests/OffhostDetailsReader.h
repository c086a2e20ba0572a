// A reader of "offhost-details.bin" written from the format's description
// alone (offsets and sizes spelled out here), so that the writer's record
// declarations are checked against it rather than against themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace offhost_reader {

struct Extent {
    uint32_t signature = 0;
    int64_t physicalOffset = 0;
    int64_t length = 0;
    int64_t logicalOffset = 0;
    uint32_t sectorSize = 0;
    uint32_t diskNumber = 0;
    uint32_t busType = 0;
    uint32_t raid = 0;
    bool reservedZero = false;
};

struct Volume {
    std::u16string name;
    std::u16string firstPath;
    uint32_t flags = 0;
    uint32_t type = 0;
    int64_t length = 0;
    uint32_t clusterSize = 0;
    uint32_t systemVolume = 0;
    uint32_t bootVolume = 0;
    uint64_t usedBytes = 0;
    std::vector<std::u16string> mountPoints;
    std::vector<Extent> extents;
    bool fieldsZeroPadded = false;  // every string field is NUL-terminated and zero after it
};

struct File {
    std::vector<Volume> volumes;
    std::u16string computerName;
    std::u16string osName;
    std::u16string cpuName;
    uint32_t is64Bit = 0;
    uint32_t sqlWriter = 0;
    uint32_t exchange = 0;
    uint32_t dynamicDisk = 0;
    size_t itemsRead = 0;   // whole items read before the end of the bytes
    bool complete = false;  // every item present and nothing after them
};

// Reads as many whole items as the bytes hold; false when they are not one
// well-formed file (a count, a string without terminator, bytes left over).
bool Parse(const std::string& bytes, File* file);

}  // namespace offhost_reader
