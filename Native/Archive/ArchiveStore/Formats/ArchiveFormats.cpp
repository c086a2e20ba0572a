#include "Formats/ArchiveFormats.h"

namespace archive {

bool BlockRecordEnd(uint64_t start, const FMBlockHeader& header, uint32_t blockSize, uint64_t* end) {
    constexpr uint64_t kLimit = 0x7FFFFFFFull;  // positions are signed 32-bit
    uint64_t payload = 0;
    if (header.IsResident != 0) {
        payload = header.DataBlockSizeInBytes;
    } else {
        uint64_t count = BlockDataCount(header.DataBlockSizeInBytes, blockSize);
        if (blockSize == 0 || count > kLimit / 8) return false;
        payload = count * 8;
    }
    if (start > kLimit || payload > kLimit - start || sizeof(FMBlockHeader) > kLimit - start - payload) return false;
    *end = start + sizeof(FMBlockHeader) + payload;
    return true;
}

bool IsSupportedBlockSize(uint32_t blockSize) {
    if (blockSize == 0 || blockSize > 65536) return false;
    return (65536 % blockSize) == 0;
}

}  // namespace archive
