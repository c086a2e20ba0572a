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
    Wait();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ending = true;
    }
    m_work.notify_all();
    for (auto& t : m_helpers) t.join();
}

void CChunkDigester::Start(const BYTE* data, size_t length, DWORD chunkSize, Digest* out) {
    Wait();
    if (chunkSize == 0 || length == 0) return;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // A helper that woke late for the batch before may still be looking at it.
        m_left.wait(guard, [&] { return m_inside == 0; });
        m_data = data;
        m_length = length;
        m_chunkSize = chunkSize;
        m_out = out;
        m_count = (length + chunkSize - 1) / chunkSize;
        m_next.store(0, std::memory_order_relaxed);
        ++m_batch;
    }
    m_busy = true;
    m_work.notify_all();
}

void CChunkDigester::Wait() {
    if (!m_busy) return;
    TakeChunks();
    // Every chunk is taken: the helpers still on theirs finish them.
    std::unique_lock<std::mutex> guard(m_lock);
    m_left.wait(guard, [&] { return m_inside == 0; });
    m_busy = false;
}

void CChunkDigester::TakeChunks() {
    for (size_t i; (i = m_next.fetch_add(1, std::memory_order_relaxed)) < m_count;) {
        const size_t at = i * m_chunkSize;
        m_out[i] = Sha256(m_data + at, std::min<size_t>(m_chunkSize, m_length - at));
    }
}

void CChunkDigester::Helper() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_work.wait(guard, [&] { return m_ending || m_batch != seen; });
            if (m_ending) return;
            seen = m_batch;
            ++m_inside;
        }
        TakeChunks();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            --m_inside;
        }
        m_left.notify_all();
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
    if (count != (bytes.size() - kDigestMapHeaderSize) / sizeof(Digest) ||
        (bytes.size() - kDigestMapHeaderSize) % sizeof(Digest) != 0)
        return ERROR_FILE_CORRUPT;
    m.digests.resize(count);
    if (count) std::memcpy(m.digests.data(), bytes.data() + kDigestMapHeaderSize, count * sizeof(Digest));
    if (DigestSum(m.digests) != Get<DWORD>(bytes, 36)) return ERROR_FILE_CORRUPT;
    *map = std::move(m);
    return ERROR_SUCCESS;
}

}  // namespace jobengine
