// A directory object image ("<path>.dir") as the store holds it, read the way
// an open reads it: whole, its count against its length, every entry sound.
#include "Directory/DirectoryObject.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDirectoryObject directory(nullptr, nullptr, nullptr, nullptr, nullptr);
    const uint32_t used = directory.DeSerializeFromBuffer(data, size);
    if (used > size) __builtin_trap();
    if (size >= 8 && used == size && directory.EntriesAreSound()) {
        CloudFindData entry;
        for (uint32_t i = 0; directory.GetEntryAt(i, &entry) == 0; ++i) {
            if (entry.name.empty()) __builtin_trap();
        }
        // What a sound image holds is written back whole, and reads back the same.
        std::vector<uint8_t> image(directory.GetSerializedSize());
        if (directory.SerializeToBuffer(image.data()) != image.size()) __builtin_trap();
        CDirectoryObject again(nullptr, nullptr, nullptr, nullptr, nullptr);
        if (again.DeSerializeFromBuffer(image.data(), image.size()) != image.size() || !again.EntriesAreSound())
            __builtin_trap();
    }
    return 0;
}
