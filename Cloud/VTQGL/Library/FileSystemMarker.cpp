#include "Library/FileSystemMarker.h"

#include <cstring>

#include "Coding.h"
#include "Helpers.h"
#include "Text.h"

namespace {
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMagic1 = 0xBBDDAACCu;
constexpr uint32_t kMagic2 = 0xAACCDDBBu;
constexpr size_t kIdOffset = 8;
constexpr size_t kIdUnits = 38;  // 76 bytes
}  // namespace

std::wstring NewUuidText() {
    GUID id{};
    NewGuid(id);
    std::wstring text;
    GuidToWStr(id, text);
    // The braces of the registry form are not part of a UUID's text.
    if (text.size() == 38 && text.front() == L'{' && text.back() == L'}') text = text.substr(1, 36);
    return plat::ToLower(text);
}

void EncodeMarker(const std::wstring& id, uint8_t (&marker)[kFileSystemMarkerSize]) {
    std::memset(marker, 0, sizeof marker);
    plat::StoreLe<uint32_t>(marker, kVersion);
    plat::StoreLe<uint32_t>(marker + 4, kMagic1);
    std::string units = plat::ToUtf16LeBytes(id.substr(0, kIdUnits - 1));
    std::memcpy(marker + kIdOffset, units.data(), units.size());
    plat::StoreLe<uint32_t>(marker + 84, kMagic2);
}

int DecodeMarker(const uint8_t* bytes, uint64_t size, std::wstring* id) {
    id->clear();
    if (!bytes || size < kFileSystemMarkerSize) return kFileSystemMarkerDamaged;
    if (plat::LoadLe<uint32_t>(bytes) != kVersion || plat::LoadLe<uint32_t>(bytes + 4) != kMagic1 ||
        plat::LoadLe<uint32_t>(bytes + 84) != kMagic2)
        return kFileSystemMarkerDamaged;
    size_t units = 0;
    while (units < kIdUnits && (bytes[kIdOffset + 2 * units] | bytes[kIdOffset + 2 * units + 1]) != 0) ++units;
    std::wstring text = plat::FromUtf16LeBytes(bytes + kIdOffset, units * 2);
    // The id becomes a folder name below the error cache.
    if (text.empty() || text == L"." || text == L".." || text.find_first_of(L"\\/:") != std::wstring::npos)
        return kFileSystemMarkerDamaged;
    *id = text;
    return 0;
}
