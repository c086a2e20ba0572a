/*
 * Drops the oldest versions by comparing neighbours: a cluster that version v uses and v + 1 does
 * not use at the same place is freed in the bitmap. ProcessMerge repeats this from StartingVersion
 * upwards, advancing the counter after each finished pair. The changes stay in memory until the
 * caller writes the master.
 */
#include <memory>

#include "Log/ArchiveLog.h"
#include "Store/MasterMetaDataMngr.h"
#include "Store/MetaDataMngr.h"

namespace archive {
namespace {

// One version opened and walked for the merge.
std::unique_ptr<CMetaDataMngr> PrepareVersion(CFileInfo* info, uint32_t v) {
    ArchLog(kLogDetail, L"Preparing version <%d>\n", static_cast<int>(v));
    auto m = std::make_unique<CMetaDataMngr>(info);
    // The order matters: ReadHeader sets the block size with which WalkBlocks finds the end of
    // each record.
    if (!m->OpenVersionForReading(v) || !m->ReadHeader() || !m->WalkBlocks()) return nullptr;
    return m;
}

// Clears the clusters version `older` uses and `newer` does not use at the same index.
bool FreeUnshared(CMetaDataMngr& older, CMetaDataMngr& newer, CBlockAllocMgr* bitmap) {
    const uint32_t per = bitmap->ClustersPerChunk();
    for (const BlockListEntry& e : older.BlockList()) {
        ArchLog(kLogDetail, L"Block Header Type : %d\n", e.header.BlockType);
        // Resident data lie in the version file itself, so there are no clusters to free.
        if (e.header.IsResident || e.header.DataBlockSizeInBytes == 0) {
            ArchLog(kLogDetail, L"INFO: skip this block as it doesn't have any blocks\n");
            continue;
        }
        if (!older.ReadBlockData(e)) return false;
        std::vector<uint64_t> a = older.BlockData();
        // Stays empty when the newer version lacks the block; then all the older block's clusters
        // are freed.
        std::vector<uint64_t> b;
        for (const BlockListEntry& n : newer.BlockList()) {
            if (n.header.BlockType == e.header.BlockType && !n.header.IsResident &&
                std::char_traits<char16_t>::compare(n.header.BlockName, e.header.BlockName, 260) == 0) {
                if (!newer.ReadBlockData(n)) return false;
                b = newer.BlockData();
                break;
            }
        }
        for (size_t j = 0; j < a.size(); ++j) {
            // With a = {5, 6, 7} and b = {5, 9}, cluster 5 is kept and 6 and 7 are cleared.
            if (j < b.size() && b[j] == a[j]) continue;
            // An entry of 0 names no cluster, and one beyond the bitmap's last chunk is skipped.
            if (a[j] != 0 && per != 0 && a[j] / per < bitmap->ChunkCount()) bitmap->ClearCluster(a[j]);
        }
        older.ReleaseBlockData();
        newer.ReleaseBlockData();
    }
    return true;
}

}  // namespace

void CMasterMetaDataMngr::ProcessMerge(CBlockAllocMgr* bitmap, uint32_t keep, std::vector<uint32_t>* dropped) {
    dropped->clear();
    if (keep == 0) return;  // no number to keep: nothing is dropped
    // Versions 3 to 7 with keep 3 give n = 2, so 3 and 4 are dropped. Signed 64-bit arithmetic
    // lets n go below zero when fewer versions exist than are to be kept.
    const int64_t n = static_cast<int64_t>(m_info.IncrementalVersion) - m_info.StartingVersion + 1 - keep;
    if (n <= 0) return;
    // The merge reads with a file information of its own, so the job's
    // current version and block size stay as they are.
    CFileInfo info = *m_fileInfo;
    std::unique_ptr<CMetaDataMngr> older;
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t v = m_info.StartingVersion;
        ArchLog(kLogDetail, L"INFO: ProcessMerge <%d> - <%d>\n", static_cast<int>(v), static_cast<int>(v + 1));
        if (!older) older = PrepareVersion(&info, v);
        std::unique_ptr<CMetaDataMngr> newer = older ? PrepareVersion(&info, v + 1) : nullptr;
        // The versions dropped so far stay dropped, and the counter points at the first one that
        // could not be merged.
        if (!older || !newer) break;
        if (!FreeUnshared(*older, *newer, bitmap)) break;
        older->CloseRead();
        dropped->push_back(v);
        ++m_info.StartingVersion;
        // The newer version is the older one of the next pair, so it is not opened and walked
        // twice.
        older = std::move(newer);
    }
    m_fileInfo->StartingVersion = m_info.StartingVersion;
}

}  // namespace archive
