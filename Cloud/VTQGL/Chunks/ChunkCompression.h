// zlib for cloud chunks: a compressed chunk object holds the zlib stream
// (header and Adler-32 trailer, as compress2 writes it) of the chunk's valid
// bytes, before encryption. Library code 411 marks every failure.
#pragma once

#include <cstdint>
#include <memory>

struct ChunkJob;

constexpr int kCompressionFailed = 411;

uint32_t GetCompressBound(uint32_t length);
// compress2 at level; on failure *destinationLength becomes 0. zlib code.
int CompressData(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* destinationLength,
                 int level);
// uncompress with the caller's capacity; the produced length is stored back
// in every case. zlib code, or 555 when an exception was raised inside.
int UncompressData(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* destinationLength);

// The chunk-level calls: 0, or -1 with the job's Error 411 (logged).
int CompressChunk(ChunkJob* job, const uint8_t* source, uint32_t length, int level, std::unique_ptr<uint8_t[]>& out,
                  uint32_t* outLength);
// *length: capacity in (the chunk's DataLength), produced bytes out.
int UncompressChunk(ChunkJob* job, const uint8_t* source, uint32_t length, uint8_t* destination, uint32_t* capacity);
