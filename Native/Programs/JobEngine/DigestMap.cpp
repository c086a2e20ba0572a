/*
 * Computes SHA-256 digests of disk chunks on several threads and keeps them in a checked map file.
 * Start queues a buffer's chunks and records their number in m_left; helpers and a caller in
 * WaitFor both pull runs through TakeChunk, digest them unlocked and count them off. Batches close
 * strictly in order, which lets one number, m_firstOpen, tell what is finished. m_lock guards the
 * queue, the counts and the end flag. SaveDigestMap and LoadDigestMap use the same fixed offsets,
 * so a change to one needs the other.
 */
#include "DigestMap.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "Errors.h"
#include "Files.h"

namespace jobengine {

namespace {

constexpr char kMagic[8] = {'N', 'O', 'X', 'J', 'D', 'M', 'A', 'P'};
constexpr DWORD kVersion = 1;
// Chunk sizes a map may declare: a sector up to 64 MiB.
constexpr DWORD kMinChunk = 512;
constexpr DWORD kMaxChunk = 64u << 20;

DWORD DigestSum(const std::vector<Digest>& digests) {
    DWORD sum = 0;
    for (const Digest& d : digests)
        for (BYTE b : d) sum += b;
    return sum;
}

template <typename T>
void Put(std::string& s, size_t off, T v) {
    std::memcpy(s.data() + off, &v, sizeof(T));
}
template <typename T>
T Get(const std::string& s, size_t off) {
    T v;
    std::memcpy(&v, s.data() + off, sizeof(T));
    return v;
}

}  // namespace

Digest Sha256(const void* data, size_t length) {
    CSha256 h;
    h.Update(data, length);
    return h.Final();
}

CChunkDigester::CChunkDigester(unsigned threads) {
    for (unsigned k = 1; k < threads; ++k) {
        try {
            m_helpers.emplace_back(&CChunkDigester::Helper, this);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the caller takes what is left
        }
    }
}

CChunkDigester::~CChunkDigester() {
    // Helpers quit on m_ending even with chunks queued, so every batch must be in first.
    Wait();
    {
        // Set under the lock so that a helper between testing its condition and going to sleep
        // can't miss the wake-up.
        std::lock_guard<std::mutex> guard(m_lock);
        m_ending = true;
    }
    m_work.notify_all();
    for (auto& t : m_helpers) t.join();
}

uint64_t CChunkDigester::Start(const BYTE* data, size_t length, DWORD chunkSize, Digest* out) {
    // Rounds up: 10,000 bytes in 4096-byte chunks make 3, the last of 1808. A chunk size of 0
    // gives an empty batch.
    const size_t count = chunkSize ? (length + chunkSize - 1) / chunkSize : 0;
    uint64_t batch;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        batch = m_firstOpen + m_left.size();
        for (size_t i = 0; i < count; ++i) {
            const size_t at = i * chunkSize;
            m_chunks.push_back(Chunk{data + at, std::min<size_t>(chunkSize, length - at), out + i, batch});
        }
        m_left.push_back(count);
        // A batch of no chunks is in at once, once those before it are.
        CloseFinishedBatches();
    }
    if (count) m_work.notify_all();
    return batch;
}

void CChunkDigester::Wait() {
    uint64_t newest;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With nothing open this is the number before m_firstOpen, so WaitFor returns at once.
        newest = m_firstOpen + m_left.size() - 1;
    }
    WaitFor(newest);
}

bool CChunkDigester::CloseFinishedBatches() {
    bool closed = false;
    // A finished batch behind an open one keeps its 0 entry: {3, 0, 2} closes nothing, and once
    // the 3 reaches 0 two batches close together.
    for (; !m_left.empty() && m_left.front() == 0; closed = true) {
        m_left.pop_front();
        ++m_firstOpen;
    }
    return closed;
}

// batch must be a number Start has returned; for a later one the loop would not end.
void CChunkDigester::WaitFor(uint64_t batch) {
    std::unique_lock<std::mutex> guard(m_lock);
    while (m_firstOpen <= batch) {
        // Lend a hand while chunks of these batches wait; else a helper is
        // still on the last of them.
        if (!TakeChunk(guard, batch)) m_done.wait(guard);
    }
}

bool CChunkDigester::TakeChunk(std::unique_lock<std::mutex>& guard, uint64_t last) {
    if (m_chunks.empty() || m_chunks.front().batch > last) return false;
    // Small chunks go in runs of one batch, so that the lock is not taken
    // for every few hundred bytes digested.
    Chunk run[kRunChunks];
    size_t count = 0, bytes = 0;
    const uint64_t batch = m_chunks.front().batch;
    // The byte limit is tested before a chunk is added, so one chunk is taken however large it is.
    // 512-byte chunks reach both limits at 128; 40,000-byte chunks go two at a time.
    while (count < kRunChunks && bytes < kRunBytes && !m_chunks.empty() && m_chunks.front().batch == batch) {
        run[count] = m_chunks.front();
        bytes += run[count++].length;
        m_chunks.pop_front();
    }
    guard.unlock();
    for (size_t i = 0; i < count; ++i) *run[i].out = Sha256(run[i].data, run[i].length);
    guard.lock();
    // The index is worked out after relocking, since other threads may have moved m_firstOpen
    // meanwhile. This batch can't have closed, as its count still includes the run.
    m_left[batch - m_firstOpen] -= count;
    if (CloseFinishedBatches()) m_done.notify_all();
    return true;
}

void CChunkDigester::Helper() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_work.wait(guard, [&] { return m_ending || !m_chunks.empty(); });
        if (m_ending) return;
        TakeChunk(guard, UINT64_MAX);
    }
}

std::string DigestHex(const Digest& d) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (BYTE b : d) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

CSha256::CSha256() : m_ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
}
CSha256::~CSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }
void CSha256::Update(const void* data, size_t length) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, length);
}
Digest CSha256::Final() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), d.data(), &n);
    // Starts a new digest, so the object can be used again after Final.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
    return d;
}

DWORD SaveDigestMap(const std::wstring& path, const DigestMap& map) {
    if (map.digests.size() != map.ChunkCount()) return ERROR_INVALID_PARAMETER;
    std::string bytes(kDigestMapHeaderSize + map.digests.size() * sizeof(Digest), '\0');
    std::memcpy(bytes.data(), kMagic, sizeof(kMagic));
    Put(bytes, 8, kVersion);
    Put(bytes, 12, map.chunkSize);
    Put(bytes, 16, map.diskSize);
    Put(bytes, 24, map.session);
    Put(bytes, 28, map.disk);
    Put(bytes, 32, map.parentSession);
    Put(bytes, 36, DigestSum(map.digests));
    if (!map.digests.empty())
        std::memcpy(bytes.data() + kDigestMapHeaderSize, map.digests.data(), map.digests.size() * sizeof(Digest));
    return plat::WriteFileAtomicBytes(path, bytes.data(), bytes.size());
}

DWORD LoadDigestMap(const std::wstring& path, DigestMap* map) {
    std::string bytes;
    DWORD rc = plat::ReadWholeFile(path, &bytes);
    if (rc) return rc;
    // The size test comes first so that the magic and header reads stay inside the bytes.
    if (bytes.size() < kDigestMapHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0 ||
        Get<DWORD>(bytes, 8) != kVersion)
        return ERROR_FILE_CORRUPT;
    DigestMap m;
    m.chunkSize = Get<DWORD>(bytes, 12);
    m.diskSize = Get<uint64_t>(bytes, 16);
    m.session = Get<DWORD>(bytes, 24);
    m.disk = Get<DWORD>(bytes, 28);
    m.parentSession = Get<DWORD>(bytes, 32);
    if (m.chunkSize < kMinChunk || m.chunkSize > kMaxChunk || m.chunkSize % 512 != 0) return ERROR_FILE_CORRUPT;
    const uint64_t count = m.ChunkCount();
    // The count must match the file before the resize, so a damaged disk size can't cause a huge
    // allocation. A 10 MiB disk in 1 MiB chunks needs 40 + 10 * 32 = 360 bytes.
    if (count != (bytes.size() - kDigestMapHeaderSize) / sizeof(Digest) ||
        (bytes.size() - kDigestMapHeaderSize) % sizeof(Digest) != 0)
        return ERROR_FILE_CORRUPT;
    m.digests.resize(count);
    if (count) std::memcpy(m.digests.data(), bytes.data() + kDigestMapHeaderSize, count * sizeof(Digest));
    // *map is assigned only after this last check, so a failed load leaves the caller's map as it
    // was.
    if (DigestSum(m.digests) != Get<DWORD>(bytes, 36)) return ERROR_FILE_CORRUPT;
    *map = std::move(m);
    return ERROR_SUCCESS;
}

}  // namespace jobengine
