// A file metadata object ("<name>.meta") as the store holds it, opened the
// way the metadata object opens a downloaded image: the body of its stored
// version, then every chunk's name and the sizes it answers.
#include <memory>

#include "CloudFileParams.h"
#include "CloudFuzzHome.h"
#include "Metadata/INodeMetadataChild.h"
#include "Serialize/Serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::FreshCloudHome();
    uint32_t version = 0;
    if (GetUINT32(&version, data, size) != 4) return 0;
    CloudSessionContext context;
    std::unique_ptr<CINodeMetadataChild_V1> body;
    if (version == 1) body = std::make_unique<CINodeMetadataChild_V1>(context);
    if (version == 2) body = std::make_unique<CINodeMetadataChild_V2>(context);
    if (version == 3) body = std::make_unique<CINodeMetadataChild_V3>(context);
    if (!body) return 0;
    body->CreateHeaders();
    CloudFileParams params{};
    if (body->OpenINodeMetadata(L"f", L"f.meta", data, size, 0, &params) == 0) {
        // An opened image describes a file that its chunks hold.
        if (params.ChunkSize == 0) __builtin_trap();
        for (uint32_t chunk = 0; chunk < 4; ++chunk)
            if (body->HasEntry(chunk)) (void)body->GetChunkObjectName(chunk, body->GetEntry(chunk).ObjectName);
        size_t again = 0;
        if (body->GetSerializedSize(&again) != 0) __builtin_trap();
    }
    body->FreeHeaders();
    return 0;
}
