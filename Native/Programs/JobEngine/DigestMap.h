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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WinTypes.h"

namespace jobengine {

using Digest = std::array<BYTE, 32>;

// SHA-256 of the bytes.
Digest Sha256(const void* data, size_t length);

// The SHA-256 digests of the chunks of read buffer after read buffer
// (chunkSize bytes each, the last one maybe shorter, into out[0], out[1],
// ...), on helper threads kept for the digester's life. Start hands a
// buffer's chunks out and returns at once with the batch's number, so that
// the caller can read further buffers and write earlier ones meanwhile;
// several batches may be in flight, and their chunks are taken oldest first.
// WaitFor takes chunks on the calling thread too and returns once that batch
// and every batch before it are in. A buffer and its out stay untouched by
// the caller (but for reads) until its batch is waited for. One caller
// thread; a digester whose helpers cannot start takes every chunk in WaitFor.
class CChunkDigester {
public:
    // threads counts the caller's thread: threads - 1 helpers (none for 0 or 1).
    explicit CChunkDigester(unsigned threads);
    ~CChunkDigester();
    CChunkDigester(const CChunkDigester&) = delete;
    CChunkDigester& operator=(const CChunkDigester&) = delete;

    // The batch's number: 1 for the first one, then one more each.
    uint64_t Start(const BYTE* data, size_t length, DWORD chunkSize, Digest* out);
    void WaitFor(uint64_t batch);
    // Every batch started.
    void Wait();

private:
    struct Chunk {
        const BYTE* data;
        size_t length;
        Digest* out;
        uint64_t batch;
    };
    // A run taken at once: chunks of one batch, up to about 64 KiB.
    static constexpr size_t kRunChunks = 128;
    static constexpr size_t kRunBytes = 64 * 1024;

    void Helper();
    // Takes and digests the oldest chunks of a batch up to last (a run), and
    // counts them in (the lock is held on entry and exit, not while it
    // digests); false if there is none.
    bool TakeChunk(std::unique_lock<std::mutex>& guard, uint64_t last);
    // Batches finish out of order; each is in once those before it are.
    // Moves m_firstOpen past the oldest batches whose chunks are all in (the
    // lock held); whether it moved.
    bool CloseFinishedBatches();

    std::mutex m_lock;
    std::condition_variable m_work;  // chunks were handed out, or the digester ends
    std::condition_variable m_done;  // a batch is in
    std::vector<std::thread> m_helpers;
    bool m_ending = false;
    std::deque<Chunk> m_chunks;  // handed out, not yet taken, oldest first
    std::deque<size_t> m_left;   // chunks not yet in of batch m_firstOpen + i
    uint64_t m_firstOpen = 1;    // the oldest batch not yet in; the next is m_firstOpen + m_left.size()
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
