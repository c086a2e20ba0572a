// The block digest map of one disk in one session: a SHA-256 digest of every
// chunk of the source disk as the session stored it. The job keeps one map per
// session it wrote completely; the newest map tells the next incremental which
// chunks changed, and every map lets a later read-back check its session
// without the source as it was then.
//
// File layout (little-endian), 40-byte header then the digests:
//   0  "NOXJDMAP"   8  u32 version (1)   12 u32 chunk size
//   16 u64 disk size   24 u32 session number   28 u32 disk number
//   32 u32 parent session (0: full)   36 u32 checksum of the digests (byte sum)
//   40 32 bytes per chunk, ceil(disk size / chunk size) of them
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace jobengine {

using Digest = std::array<BYTE, 32>;

// SHA-256 of the bytes.
Digest Sha256(const void* data, size_t length);
// SHA-256 of every chunk of data (chunkSize bytes each, the last one maybe
// shorter) into out[0], out[1], ...: the chunks are shared out among up to
// threads threads (the caller's among them), so the digests of a read buffer
// cost its reader about one chunk's time per thread.
void Sha256Chunks(const BYTE* data, size_t length, DWORD chunkSize, Digest* out, unsigned threads);
// Lower-case hex of the digest.
std::string DigestHex(const Digest& d);

// Streaming SHA-256 for whole-disk digests.
class CSha256 {
public:
    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;
    void Update(const void* data, size_t length);
    Digest Final();

private:
    void* m_ctx;
};

struct DigestMap {
    DWORD chunkSize = 0;
    uint64_t diskSize = 0;
    DWORD session = 0;
    DWORD disk = 0;
    DWORD parentSession = 0;
    std::vector<Digest> digests;

    uint64_t ChunkCount() const { return chunkSize ? (diskSize + chunkSize - 1) / chunkSize : 0; }
};

constexpr DWORD kDigestMapHeaderSize = 40;

// Writes the map as a whole (temporary file, flush, rename). 0 or the code.
DWORD SaveDigestMap(const std::wstring& path, const DigestMap& map);
// Reads a map; ERROR_FILE_CORRUPT for a file whose header, size or checksum
// does not fit (a damaged map is never used to skip chunks).
DWORD LoadDigestMap(const std::wstring& path, DigestMap* map);

}  // namespace jobengine
