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
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WinTypes.h"

namespace jobengine {

using Digest = std::array<BYTE, 32>;

// SHA-256 of the bytes.
Digest Sha256(const void* data, size_t length);

// The SHA-256 digests of the chunks of one read buffer after another
// (chunkSize bytes each, the last one maybe shorter, into out[0], out[1],
// ...), on helper threads kept for the digester's life. Start hands the
// chunks out and returns at once, so the caller can write the buffer
// meanwhile; Wait takes a share of what is left on the calling thread and
// returns once every digest is in out. The buffer and out stay untouched by
// the caller (but for reads) until Wait has returned. One caller thread; a
// digester whose helpers cannot start takes every chunk in Wait.
class CChunkDigester {
public:
    // threads counts the caller's thread: threads - 1 helpers (none for 0 or 1).
    explicit CChunkDigester(unsigned threads);
    ~CChunkDigester();
    CChunkDigester(const CChunkDigester&) = delete;
    CChunkDigester& operator=(const CChunkDigester&) = delete;

    // Waits for the buffer before, then starts this one.
    void Start(const BYTE* data, size_t length, DWORD chunkSize, Digest* out);
    void Wait();

private:
    void Helper();
    // Digests chunks until none is left to take.
    void TakeChunks();

    std::mutex m_lock;
    std::condition_variable m_work;  // a batch started, or the digester ends
    std::condition_variable m_left;  // a helper left its batch
    std::vector<std::thread> m_helpers;
    uint64_t m_batch = 0;   // counts the batches started
    unsigned m_inside = 0;  // helpers taking chunks of a batch
    bool m_ending = false;
    bool m_busy = false;  // a batch is started and not yet waited for (the caller's own)
    // The batch: set under the lock while no helper is inside, read-only
    // while it runs.
    const BYTE* m_data = nullptr;
    size_t m_length = 0;
    DWORD m_chunkSize = 0;
    Digest* m_out = nullptr;
    size_t m_count = 0;
    std::atomic<size_t> m_next{0};  // the next chunk to take
};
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
