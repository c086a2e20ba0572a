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
    CGLLog* log = CGLLog::Instance();
    log->Log(L"Compression is failed" + std::to_wstring(rc));
    log->Log(L"Compression is failed. Input buffer Size" + std::to_wstring(length));
    job->Error = kCompressionFailed;
    return -1;
}

int UncompressChunk(ChunkJob* job, const uint8_t* source, uint32_t length, uint8_t* destination, uint32_t* capacity) {
    uint32_t produced = *capacity;
    *capacity = 0;
    int rc = UncompressData(source, length, destination, &produced);
    if (rc == Z_OK) {
        *capacity = produced;
        return 0;
    }
    CGLLog* log = CGLLog::Instance();
    log->Log(L"Uncompression is failed" + std::to_wstring(rc));
    log->Log(L"Uncompression is failed. InputSize Size" + std::to_wstring(length));
    *capacity = produced;
    job->Error = kCompressionFailed;
    return -1;
}
