// The chunk bitmap of an archived file's data file (CBlockAllocMgr): one bit
// per cluster of `BlockSize` bytes, counted in 16-bit groups per 1 MiB chunk,
// with each chunk's free count kept so that finding a free chunk is one
// comparison per chunk. It lives inside the master metadata file from offset
// 1,044 (BitmapHeader, then W 32-bit words per chunk, only the low 16 bits
// used; cluster p of a chunk is bit 15 - p % 16 of word p / 16).
//
// Chunk 0 is never allocated and always kept all set, so cluster 0 never
// holds data and 0 in a block data array means "no data".
//
// The bitmap is loaded from the master file's image and handed back as bytes
// at commit; the master manager writes the master file whole.
// REQUIRES: external synchronization (one write job's thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace archive {

struct ChunkBits {
    uint32_t number = 0;
    uint32_t freeCount = 0;
    std::vector<uint16_t> words;
    void Recount();
};

class CBlockAllocMgr {
public:
    CBlockAllocMgr() = default;
    virtual ~CBlockAllocMgr() = default;
    CBlockAllocMgr(const CBlockAllocMgr&) = delete;
    CBlockAllocMgr& operator=(const CBlockAllocMgr&) = delete;

    // Starts the bitmap (newFile: chunk 0 alone) or loads it from the master
    // file's bytes. False when the sizes are not supported, the stored header
    // does not match them, its chunk count is 0 or does not fit the image.
    BOOL Init(const std::string& masterImage, bool newFile, uint32_t chunkSize, uint32_t clusterSize);

    // The lowest chunk c >= 1 with at least `clusters` free clusters; 0 when none.
    uint32_t FindFreeChunk(uint32_t clusters) const;
    BOOL CreateNewChunk(uint32_t* number);
    void MarkChunkUsed(uint32_t chunk);
    void ClearChunk(uint32_t chunk);
    void SetCluster(uint64_t cluster);
    void ClearCluster(uint64_t cluster);
    bool IsClusterSet(uint64_t cluster) const;

    uint32_t ChunkCount() const { return static_cast<uint32_t>(m_chunks.size()); }
    uint32_t ChunkSize() const { return m_chunkSize; }
    uint32_t ClusterSize() const { return m_clusterSize; }
    uint32_t ClustersPerChunk() const { return m_clusterSize == 0 ? 0 : m_chunkSize / m_clusterSize; }
    uint32_t FreeCount(uint32_t chunk) const { return chunk < m_chunks.size() ? m_chunks[chunk].freeCount : 0; }

    // The bitmap region's bytes (header and every chunk, chunk 0 all set).
    std::string CommitBytes() const;
    void Release() { m_chunks.clear(); }

private:
    uint32_t m_chunkSize = 0;
    uint32_t m_clusterSize = 0;
    std::vector<ChunkBits> m_chunks;  // m_pArrOfPtrsToChunkBitmaps
};

}  // namespace archive
