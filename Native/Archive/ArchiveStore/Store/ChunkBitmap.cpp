#include "Store/ChunkBitmap.h"

#include <bit>
#include <cstring>

#include "Coding.h"
#include "Formats/ArchiveFormats.h"
#include "Log/ArchiveLog.h"

namespace archive {

void ChunkBits::Recount() {
    uint32_t used = 0;
    for (uint16_t w : words) used += static_cast<uint32_t>(std::popcount(w));
    freeCount = static_cast<uint32_t>(words.size() * 16) - used;
}

BOOL CBlockAllocMgr::Init(const std::string& image, bool newFile, uint32_t chunkSize, uint32_t clusterSize) {
    m_chunks.clear();
    m_chunkSize = chunkSize;
    m_clusterSize = clusterSize;
    if (chunkSize != kChunkSize || !IsSupportedBlockSize(clusterSize)) {
        ArchLog(kLogError, L"Block size <%u> is not supported by the block bitmap\n", clusterSize);
        return FALSE;
    }
    const uint32_t words = ClustersPerChunk() / 16;
    uint32_t count = 1;
    if (!newFile) {
        if (image.size() < kBitmapOffset + sizeof(BitmapHeader)) {
            ArchLog(kLogError, L"Failed to READ the header for the block bitmap file ... init failed\n");
            return FALSE;
        }
        BitmapHeader h;
        std::memcpy(&h, image.data() + kBitmapOffset, sizeof h);
        if (h.Signature != kBitmapSignature || h.ChunkSize != chunkSize || h.ClusterSize != clusterSize) {
            ArchLog(kLogError,
                    L"Header read from the block bitmap file doesn't match. Signature <%u> Chunksize <%u> Clustersize "
                    L"<%u>\n",
                    h.Signature, h.ChunkSize, h.ClusterSize);
            return FALSE;
        }
        // A count of 0 is never written: such a header is damaged. The count
        // must also fit the bytes there are.
        const uint64_t need = kBitmapChunksOffset + uint64_t{h.ChunkCount} * words * 4;
        if (h.ChunkCount == 0 || need > image.size()) {
            ArchLog(kLogError, L"LoadChunkBitmapObjectsFromFile failed: chunk count <%u> does not fit the file\n",
                    h.ChunkCount);
            return FALSE;
        }
        count = h.ChunkCount;
        ArchLog(kLogDetail, L"Header matches for the block bitmap file ... file seems to have <%d> chunks\n", count);
    }
    m_chunks.resize(count);
    for (uint32_t c = 0; c < count; ++c) {
        ChunkBits& chunk = m_chunks[c];
        chunk.number = c;
        chunk.words.assign(words, 0);
        if (c == 0) {
            std::fill(chunk.words.begin(), chunk.words.end(), 0xFFFF);  // never read, always all set
        } else if (!newFile) {
            const char* p = image.data() + kBitmapChunksOffset + uint64_t{c} * words * 4;
            for (uint32_t w = 0; w < words; ++w)
                chunk.words[w] = static_cast<uint16_t>(plat::LoadLe<uint32_t>(p + 4 * w));
        }
        chunk.Recount();
    }
    return TRUE;
}

uint32_t CBlockAllocMgr::FindFreeChunk(uint32_t clusters) const {
    for (size_t c = 1; c < m_chunks.size(); ++c)
        if (m_chunks[c].freeCount >= clusters) return static_cast<uint32_t>(c);
    return 0;
}

BOOL CBlockAllocMgr::CreateNewChunk(uint32_t* number) {
    if (m_chunks.size() >= 0xFFFFFFFFull / ClustersPerChunk()) {
        ArchLog(kLogError, L"CreateNewChunk : Failed to allocate memory chunkbitmap object\n");
        return FALSE;
    }
    ChunkBits chunk;
    chunk.number = static_cast<uint32_t>(m_chunks.size());
    chunk.words.assign(ClustersPerChunk() / 16, 0);
    chunk.Recount();
    m_chunks.push_back(std::move(chunk));
    *number = m_chunks.back().number;
    return TRUE;
}

void CBlockAllocMgr::MarkChunkUsed(uint32_t chunk) {
    if (chunk >= m_chunks.size()) return;
    std::fill(m_chunks[chunk].words.begin(), m_chunks[chunk].words.end(), 0xFFFF);
    m_chunks[chunk].Recount();
}

void CBlockAllocMgr::ClearChunk(uint32_t chunk) {
    if (chunk >= m_chunks.size()) return;
    std::fill(m_chunks[chunk].words.begin(), m_chunks[chunk].words.end(), 0);
    m_chunks[chunk].Recount();
}

void CBlockAllocMgr::SetCluster(uint64_t cluster) {
    const uint32_t per = ClustersPerChunk();
    if (per == 0 || cluster / per >= m_chunks.size()) return;
    ChunkBits& chunk = m_chunks[cluster / per];
    uint32_t p = static_cast<uint32_t>(cluster % per);
    chunk.words[p / 16] |= static_cast<uint16_t>(1u << (15 - p % 16));
    chunk.Recount();
}

void CBlockAllocMgr::ClearCluster(uint64_t cluster) {
    const uint32_t per = ClustersPerChunk();
    if (per == 0 || cluster / per >= m_chunks.size()) return;
    ChunkBits& chunk = m_chunks[cluster / per];
    uint32_t p = static_cast<uint32_t>(cluster % per);
    chunk.words[p / 16] &= static_cast<uint16_t>(~(1u << (15 - p % 16)));
    chunk.Recount();
}

bool CBlockAllocMgr::IsClusterSet(uint64_t cluster) const {
    const uint32_t per = ClustersPerChunk();
    if (per == 0 || cluster / per >= m_chunks.size()) return false;
    const ChunkBits& chunk = m_chunks[cluster / per];
    uint32_t p = static_cast<uint32_t>(cluster % per);
    return (chunk.words[p / 16] >> (15 - p % 16)) & 1u;
}

std::string CBlockAllocMgr::CommitBytes() const {
    BitmapHeader h{kBitmapSignature, m_chunkSize, m_clusterSize, ChunkCount()};
    std::string out(sizeof h, '\0');
    std::memcpy(out.data(), &h, sizeof h);
    for (const ChunkBits& chunk : m_chunks) {
        for (uint16_t w : chunk.words) {
            char b[4];
            plat::StoreLe<uint32_t>(b, w);
            out.append(b, 4);
        }
    }
    return out;
}

}  // namespace archive
