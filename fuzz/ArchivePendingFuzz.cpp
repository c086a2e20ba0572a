// The archive job's pending metadata upload list ("PendingArchMetadataFiles.dat")
// read the way a job's start reads it: the header, the slots its count and
// the file's length allow, and each pending slot's paths (none of which lie
// in this process's catalog, so nothing is sent).
#include "FuzzSupport.h"
#include "Store/PendingUploads.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    nox_fuzz::PlaceFile("list/PendingArchMetadataFiles.dat", data, size);
    archive::CMetadataUploadMgr* manager = archive::CMetadataUploadMgr::Create();
    if (!manager) return 0;
    (void)manager->Start(plat::FromUtf8(nox_fuzz::WorkFolder() + "/list"));
    (void)manager->HasPending(L"\\\\?\\C:\\Catalog\\node\\C\\f.bin");
    archive::CMetadataUploadMgr::Destroy();
    return 0;
}
