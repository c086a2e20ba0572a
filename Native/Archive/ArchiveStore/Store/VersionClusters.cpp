#include "Store/VersionClusters.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Files.h"
#include "Log/ArchiveLog.h"
#include "Store/MetaDataMngr.h"

namespace archive {
namespace {

// Every data cluster of one version with its place: the stream's ordinal in
// the version (its first record of that type and name) and the block index.
constexpr uint64_t kIndexMask = (uint64_t{1} << 40) - 1;

struct Clusters {
    uint32_t blockSize = 0;
    std::vector<std::pair<uint8_t, std::u16string>> streams;
    std::vector<std::pair<uint64_t, uint64_t>> places;  // cluster, ordinal << 40 | index
};

uint32_t StreamOrdinal(Clusters& c, const FMBlockHeader& h) {
    const char16_t* name = h.BlockName;
    std::u16string key(name, std::find(name, name + 260, u'\0'));
    const uint8_t type = h.BlockType;
    for (size_t i = 0; i < c.streams.size(); ++i)
        if (c.streams[i].first == type && c.streams[i].second == key) return static_cast<uint32_t>(i);
    c.streams.emplace_back(type, std::move(key));
    return static_cast<uint32_t>(c.streams.size() - 1);
}

bool ReadClusters(const CFileInfo& file, uint32_t version, Clusters* out) {
    CFileInfo info = file;
    CMetaDataMngr m(&info);
    if (!m.OpenVersionForReading(version) || !m.ReadHeader() || !m.WalkBlocks()) return false;
    out->blockSize = info.BlockSize;
    for (const BlockListEntry& e : m.BlockList()) {
        if (e.header.IsResident || e.header.DataBlockSizeInBytes == 0) continue;
        const uint64_t ordinal = StreamOrdinal(*out, e.header);
        if (!m.ReadBlockData(e)) return false;
        const std::vector<uint64_t>& array = m.BlockData();
        for (size_t j = 0; j < array.size(); ++j)
            if (array[j] != 0) out->places.emplace_back(array[j], ordinal << 40 | j);
        m.ReleaseBlockData();
    }
    m.CloseRead();
    std::sort(out->places.begin(), out->places.end());
    return true;
}

}  // namespace

bool CheckVersionClusters(const CFileInfo& file, uint32_t version, uint32_t newest, const CBlockAllocMgr& bitmap) {
    Clusters own;
    if (!ReadClusters(file, version, &own)) {
        ArchLog(kLogError, L"FAILED: version %u of %s cannot be read\n", version, file.sourcePath.c_str());
        return false;
    }
    const uint32_t per = bitmap.ClustersPerChunk();
    if (per == 0 || own.blockSize != bitmap.ClusterSize()) {
        ArchLog(kLogError, L"FAILED: version %u of %s has block size %u, the master's bitmap %u\n", version,
                file.sourcePath.c_str(), own.blockSize, bitmap.ClusterSize());
        return false;
    }
    for (size_t i = 0; i < own.places.size(); ++i) {
        const uint64_t c = own.places[i].first;
        const wchar_t* wrong = nullptr;
        if (c / per == 0 || c / per >= bitmap.ChunkCount()) {
            wrong = L"lies outside the data chunks";
        } else if (!bitmap.IsClusterSet(c)) {
            wrong = L"is free in the master's bitmap";
        } else if (i > 0 && own.places[i - 1].first == c) {
            wrong = L"is named twice";
        }
        if (wrong != nullptr) {
            ArchLog(kLogError, L"FAILED: cluster %I64u of version %u of %s %s: its metadata are damaged\n", c, version,
                    file.sourcePath.c_str(), wrong);
            return false;
        }
    }
    for (uint32_t w : {version - 1, version + 1}) {
        if (w < file.StartingVersion || w > newest || w == 0 || !plat::PathExists(file.LocalVersionPath(w))) continue;
        Clusters other;
        if (!ReadClusters(file, w, &other) || other.blockSize != own.blockSize) {
            ArchLog(kLogInfo, L"WARN: version %u of %s is left out of the check of version %u\n", w,
                    file.sourcePath.c_str(), version);
            continue;
        }
        // Both lists are sorted by cluster: one pass finds the shared ones.
        size_t a = 0;
        for (const auto& [cluster, place] : other.places) {
            while (a < own.places.size() && own.places[a].first < cluster) ++a;
            if (a == own.places.size()) break;
            if (own.places[a].first != cluster) continue;
            const auto& stream = other.streams[place >> 40];
            const auto& mine = own.streams[own.places[a].second >> 40];
            if (stream == mine && (place & kIndexMask) == (own.places[a].second & kIndexMask)) continue;
            ArchLog(kLogError,
                    L"FAILED: cluster %I64u is named by versions %u and %u of %s at different places: the metadata of "
                    L"one of them are damaged\n",
                    cluster, version, w, file.sourcePath.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace archive
