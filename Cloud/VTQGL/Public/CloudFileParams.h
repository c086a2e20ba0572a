// CloudFileParams: the file record that callers of the cloud file API fill
// when they create, open or position a cloud file and that CloudGate fills
// with a file's sizes and options. Part of the library's binary interface:
// fields in declaration order with natural alignment, 4,176 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Option bits of a new file (in) and HeaderFlags of an open one (out).
constexpr uint32_t kCloudFileCompress = 0x1;
constexpr uint32_t kCloudFileEncrypt = 0x2;
constexpr uint32_t kCloudFileBestCompression = 0x4;

constexpr size_t kCloudFilePasswordUnits = 1024;

struct CloudFileParams {
    char16_t reserved1[1024];  // not read or written by CloudGate
    int32_t fileAccessMode;    // in: create and open mode
    int64_t ChunkSize;         // in: chunk size of a new file; out: the file's chunk size
    int64_t distanceToMove;    // in: distance of a file-pointer move
    int64_t reserved2;
    int32_t MoveMethod;  // in: 0 start of file, 1 current position, 2 end of file
    int32_t reserved3;
    int64_t reserved4;
    uint64_t FileSize;                                     // out
    uint64_t FileSizeOnCloud;                              // out
    uint32_t Option;                                       // in for a new file, out after an open
    char16_t EncryptionPassword[kCloudFilePasswordUnits];  // NUL-terminated UTF-16
    int32_t AlgType;
    int32_t CryptoApiType;
};

static_assert(sizeof(CloudFileParams) == 4176);
static_assert(offsetof(CloudFileParams, fileAccessMode) == 2048);
static_assert(offsetof(CloudFileParams, ChunkSize) == 2056);
static_assert(offsetof(CloudFileParams, distanceToMove) == 2064);
static_assert(offsetof(CloudFileParams, MoveMethod) == 2080);
static_assert(offsetof(CloudFileParams, FileSize) == 2096);
static_assert(offsetof(CloudFileParams, FileSizeOnCloud) == 2104);
static_assert(offsetof(CloudFileParams, Option) == 2112);
static_assert(offsetof(CloudFileParams, EncryptionPassword) == 2116);
static_assert(offsetof(CloudFileParams, AlgType) == 4164);
static_assert(offsetof(CloudFileParams, CryptoApiType) == 4168);
