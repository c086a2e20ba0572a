#include "Store/VersionClusters.h"

#include <vector>

#include "Files.h"
#include "Log/ArchiveLog.h"
#include "Store/MetaDataMngr.h"

namespace archive {
namespace {

// One bit per cluster of the data file: the clusters a version names.
class ClusterSet {
public:
    explicit ClusterSet(uint64_t clusters) : m_bits((clusters + 63) / 64, 0) {}
    // False when the cluster was in the set already.
    bool Add(uint64_t c) {
        uint64_t& word = m_bits[c / 64];
        const uint64_t bit = uint64_t{1} << (c % 64);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    bool Has(uint64_t c) const { return c / 64 < m_bits.size() && (m_bits[c / 64] >> (c % 64) & 1u) != 0; }

private:
    std::vector<uint64_t> m_bits;
};

bool NamesStream(const BlockListEntry& e) { return !e.header.IsResident && e.header.DataBlockSizeInBytes != 0; }

// As the next version finds the record it copies its clusters from: by type and name.
bool SameStream(const FMBlockHeader& a, const FMBlockHeader& b) {
    if (a.BlockType != b.BlockType) return false;
    for (size_t i = 0; i < 260; ++i) {
        if (a.BlockName[i] != b.BlockName[i]) return false;
        if (a.BlockName[i] == 0) return true;
    }
    return true;
}

bool OpenVersion(CMetaDataMngr& m, uint32_t version) {
    return m.OpenVersionForReading(version) && m.ReadHeader() && m.WalkBlocks();
}

// Every cluster of the open version into `set`; false, logged, at the first
// one outside the data chunks, free in the bitmap or named a second time.
bool CollectOwn(CMetaDataMngr& m, const CFileInfo& file, uint32_t version, const CBlockAllocMgr& bitmap,
                ClusterSet* set) {
    const uint32_t per = bitmap.ClustersPerChunk();
    for (const BlockListEntry& e : m.BlockList()) {
        if (!NamesStream(e)) continue;
        if (!m.ReadBlockData(e)) return false;
        for (const uint64_t c : m.BlockData()) {
            if (c == 0) continue;
            const wchar_t* wrong = nullptr;
            if (c / per == 0 || c / per >= bitmap.ChunkCount()) {
                wrong = L"lies outside the data chunks";
            } else if (!bitmap.IsClusterSet(c)) {
                wrong = L"is free in the master's bitmap";
            } else if (!set->Add(c)) {
                wrong = L"is named twice";
            }
            if (wrong != nullptr) {
                ArchLog(kLogError, L"FAILED: cluster %I64u of version %u of %s %s: its metadata are damaged\n", c,
                        version, file.sourcePath.c_str(), wrong);
                return false;
            }
        }
        m.ReleaseBlockData();
    }
    return true;
}

// False, logged, when the other version names a cluster of the version at
// another place: another stream, or another block index of the same one.
bool SharedAtTheSamePlaces(CMetaDataMngr& own, CMetaDataMngr& other, const CFileInfo& file, uint32_t version,
                           uint32_t otherVersion, const ClusterSet& set) {
    for (const BlockListEntry& n : other.BlockList()) {
        if (!NamesStream(n)) continue;
        if (!other.ReadBlockData(n)) return true;  // the other version's own damage: its restore says so
        const std::vector<uint64_t> theirs = other.BlockData();
        other.ReleaseBlockData();
        std::vector<uint64_t> mine;
        for (const BlockListEntry& e : own.BlockList()) {
            if (!NamesStream(e) || !SameStream(e.header, n.header)) continue;
            if (!own.ReadBlockData(e)) return false;
            mine = own.BlockData();
            own.ReleaseBlockData();
            break;
        }
        for (size_t j = 0; j < theirs.size(); ++j) {
            const uint64_t c = theirs[j];
            if (c == 0 || !set.Has(c) || (j < mine.size() && mine[j] == c)) continue;
            ArchLog(kLogError,
                    L"FAILED: cluster %I64u is named by versions %u and %u of %s at different places: the metadata "
                    L"of one of them are damaged\n",
                    c, version, otherVersion, file.sourcePath.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool CheckVersionClusters(const CFileInfo& file, uint32_t version, uint32_t newest, const CBlockAllocMgr& bitmap) {
    CFileInfo info = file;
    CMetaDataMngr own(&info);
    if (!OpenVersion(own, version)) {
        ArchLog(kLogError, L"FAILED: version %u of %s cannot be read\n", version, file.sourcePath.c_str());
        return false;
    }
    if (bitmap.ClustersPerChunk() == 0 || info.BlockSize != bitmap.ClusterSize()) {
        ArchLog(kLogError, L"FAILED: version %u of %s has block size %u, the master's bitmap %u\n", version,
                file.sourcePath.c_str(), info.BlockSize, bitmap.ClusterSize());
        return false;
    }
    ClusterSet set(uint64_t{bitmap.ChunkCount()} * bitmap.ClustersPerChunk());
    if (!CollectOwn(own, file, version, bitmap, &set)) return false;
    // The kept versions on either side, as far as their local copies reach
    // (a damaged newest counter names versions that were never written).
    const auto compare = [&](uint32_t w) {
        CFileInfo otherInfo = file;
        CMetaDataMngr other(&otherInfo);
        if (!OpenVersion(other, w) || otherInfo.BlockSize != info.BlockSize) {
            ArchLog(kLogInfo, L"WARN: version %u of %s is left out of the check of version %u\n", w,
                    file.sourcePath.c_str(), version);
            return true;
        }
        return SharedAtTheSamePlaces(own, other, file, version, w, set);
    };
    for (uint32_t w = version - 1; w >= file.StartingVersion && w != 0 && plat::PathExists(file.LocalVersionPath(w));
         --w)
        if (!compare(w)) return false;
    for (uint32_t w = version + 1; w <= newest && w != 0 && plat::PathExists(file.LocalVersionPath(w)); ++w)
        if (!compare(w)) return false;
    return true;
}

}  // namespace archive
