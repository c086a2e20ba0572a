// A master metadata file ("<name>.NoxM") read the way a purge and the next
// archive read it from the local catalog: its header and version counters,
// then its chunk bitmap for each block size the bitmap can describe.
#include "ArchiveFuzzCatalog.h"
#include "Formats/ArchiveFormats.h"
#include "Store/ChunkBitmap.h"
#include "Store/MasterMetaDataMngr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    archive::CFileInfo info = nox_fuzz::PlaceCatalogFile(".NoxM", data, size);
    archive::CMasterMetaDataMngr master(&info);
    if (!master.StartForPurge()) return 0;
    if (info.StartingVersion == 0 || info.StartingVersion > info.IncrementalVersion) __builtin_trap();
    for (uint32_t blockSize : {512u, 4096u, 65536u}) {
        archive::CBlockAllocMgr bitmap;
        if (!bitmap.Init(master.Image(), false, archive::kChunkSize, blockSize)) continue;
        const uint32_t per = archive::kChunkSize / blockSize;
        for (uint32_t c = 0; c < bitmap.ChunkCount(); ++c) (void)bitmap.IsClusterSet(uint64_t{c} * per + per - 1);
        (void)bitmap.FindFreeChunk(per);
        // A bitmap that loads is written back in no more bytes than the file holds.
        if (bitmap.CommitBytes().size() > size - archive::kBitmapOffset) __builtin_trap();
    }
    return 0;
}
