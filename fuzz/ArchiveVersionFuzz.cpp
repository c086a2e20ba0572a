// A version's metadata file ("<name>.<v>.NoxF") read the way a restore reads
// it from the local catalog: its header, standard information, the walk of
// its block records and each block's array or resident bytes.
#include "ArchiveFuzzCatalog.h"
#include "Store/MetaDataMngr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    archive::CFileInfo info = nox_fuzz::PlaceCatalogFile(".1.NoxF", data, size);
    archive::CMetaDataMngr metadata(&info);
    if (!metadata.OpenVersionForReading(1) || !metadata.ReadHeader()) return 0;
    StandardInfo standard{};
    if (!metadata.ReadStandardInfo(&standard)) return 0;
    if (!metadata.OpenVersionForReading(1) || !metadata.WalkBlocks()) return 0;
    uint64_t position = archive::kFirstBlockOffset;
    for (const archive::BlockListEntry& entry : metadata.BlockList()) {
        // Records follow each other and stay inside the file.
        if (entry.start != position || entry.endPosition <= entry.start || entry.endPosition > size) __builtin_trap();
        position = entry.endPosition;
        if (!metadata.ReadBlockData(entry)) break;
        if (entry.header.IsResident ? metadata.ResidentData().size() != entry.header.DataBlockSizeInBytes
                                    : metadata.BlockData().size() !=
                                          archive::BlockDataCount(entry.header.DataBlockSizeInBytes, info.BlockSize))
            __builtin_trap();
        metadata.ReleaseBlockData();
    }
    metadata.CloseRead();
    return 0;
}
