#include "Chunks/ChunkCompression.h"

#include <zlib.h>

#include <string>

#include "Chunks/ChunkJob.h"
#include "Log/GLLog.h"

uint32_t GetCompressBound(uint32_t length) { return static_cast<uint32_t>(compressBound(length)); }

int CompressData(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* destinationLength,
                 int level) {
    uLongf length = *destinationLength;
    int rc = compress2(destination, &length, source, sourceLength, level);
    *destinationLength = rc == Z_OK ? static_cast<uint32_t>(length) : 0;
    return rc;
}

int UncompressData(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* destinationLength) {
    try {
        uLongf length = *destinationLength;
        int rc = uncompress(destination, &length, source, sourceLength);
        *destinationLength = static_cast<uint32_t>(length);
        return rc;
    } catch (...) {
        return 555;
    }
}

namespace {

// A failed pass of the codec: logged with the codec's code and the input's
// size, the job's error set: -1.
int CompressionFailed(ChunkJob* job, const std::wstring& failed, const wchar_t* sizeLabel, int rc, uint32_t length) {
    CGLLog* log = CGLLog::Instance();
    log->Log(failed + std::to_wstring(rc));
    log->Log(failed + sizeLabel + std::to_wstring(length));
    job->Error = kCompressionFailed;
    return -1;
}

}  // namespace

int CompressChunk(ChunkJob* job, const uint8_t* source, uint32_t length, int level, std::unique_ptr<uint8_t[]>& out,
                  uint32_t* outLength) {
    const uint32_t bound = GetCompressBound(length);
    *outLength = 0;
    out.reset(new uint8_t[bound]);
    uint32_t produced = bound;
    int rc = CompressData(source, length, out.get(), &produced, level);
    if (rc == Z_OK) {
        *outLength = produced;
        return 0;
    }
    return CompressionFailed(job, L"Compression is failed", L". Input buffer Size", rc, length);
}

int UncompressChunk(ChunkJob* job, const uint8_t* source, uint32_t length, uint8_t* destination, uint32_t* capacity) {
    uint32_t produced = *capacity;
    *capacity = 0;
    int rc = UncompressData(source, length, destination, &produced);
    if (rc == Z_OK) {
        *capacity = produced;
        return 0;
    }
    *capacity = produced;
    return CompressionFailed(job, L"Uncompression is failed", L". InputSize Size", rc, length);
}
