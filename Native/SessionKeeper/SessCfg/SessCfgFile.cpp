#include "SessCfgFile.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sesskeeper {

static_assert(std::endian::native == std::endian::little, "the file's integers are stored as the host lays them out");

std::string EncodeSessCfg(const std::vector<SessCfgEntry>& entries) {
    SessCfgHeader header{};
    header.Kind = kSessCfgKind;
    header.Count = static_cast<uint32_t>(entries.size());
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(SessCfgEntry));
    return bytes;
}

SessCfgForm DecodeSessCfg(const std::string& bytes, std::vector<SessCfgEntry>* entries) {
    entries->clear();
    if (bytes.size() < sizeof(SessCfgHeader)) return SessCfgForm::NoHeader;
    GUID kind;
    std::memcpy(&kind, bytes.data(), sizeof kind);
    if (kind != kSessCfgKind) return SessCfgForm::NotCfg;
    const size_t count = (bytes.size() - sizeof(SessCfgHeader)) / sizeof(SessCfgEntry);
    std::vector<SessCfgEntry> read(count);
    if (count) std::memcpy(read.data(), bytes.data() + sizeof(SessCfgHeader), count * sizeof(SessCfgEntry));
    std::stable_sort(read.begin(), read.end(),
                     [](const SessCfgEntry& a, const SessCfgEntry& b) { return a.Session > b.Session; });
    for (const SessCfgEntry& e : read)
        if (entries->empty() || entries->back().Session != e.Session) entries->push_back(e);
    return SessCfgForm::Valid;
}

bool InsertSessCfgEntry(std::vector<SessCfgEntry>& entries, SessCfgEntry entry) {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const SessCfgEntry& e) { return e.Session <= entry.Session; });
    if (it != entries.end() && it->Session == entry.Session) return false;
    entries.insert(it, entry);
    return true;
}

}  // namespace sesskeeper
