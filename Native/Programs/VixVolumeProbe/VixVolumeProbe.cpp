// The volume probe of an ESX guest, as CoreApi starts it:
//   VixVolumeProbe TEXT1 ... TEXT7 RESULT_FILE /VolumeInfo -unique GUID
// It writes the guest's volumes, mount points, disk extents and facts to the
// result file in the volume details format. The guest is described by the
// file that TEXT1 names, one "key=value" a line:
//   computer=GUEST01          os=<operating system name>   arch=AMD64
//   is64=1  sql=1  exchange=6  dynamic=0
//   volume=<volume name>|<mount point>;<mount point>|<bus type>,<bus type>
//   sleep=<seconds>           (waits that long first: a probe that hangs)
//   truncate=<bytes>          (cuts the result file: a probe that fails half-way)
// Exit code 0 when the file was written, 1 when not, 2 on a bad command line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Coding.h"
#include "Files.h"
#include "Text.h"

namespace {

struct Volume {
    std::wstring name;
    std::vector<std::wstring> mountPoints;
    std::vector<uint32_t> busTypes;
};

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::wstring::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

void PutText(std::string* out, const std::wstring& text, size_t chars) {
    std::string bytes = plat::ToUtf16LeBytes(text).substr(0, (chars - 1) * 2);
    bytes.resize(chars * 2, '\0');
    *out += bytes;
}

void PutU32(std::string* out, uint32_t v) {
    char b[4];
    plat::StoreLe<uint32_t>(b, v);
    out->append(b, 4);
}

uint32_t Number(const std::wstring& text) { return static_cast<uint32_t>(std::wcstoul(text.c_str(), nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 12 || std::strcmp(argv[9], "/VolumeInfo") != 0 || std::strcmp(argv[10], "-unique") != 0) {
        (void)std::fprintf(stderr, "usage: VixVolumeProbe TEXT1 ... TEXT7 RESULT_FILE /VolumeInfo -unique GUID\n");
        return 2;
    }
    std::string description;
    if (plat::ReadWholeFile(plat::FromUtf8(argv[1]), &description) != 0 || description.size() > (1 << 20)) return 1;
    std::wstring computer = L"GUEST", os, arch = L"AMD64";
    uint32_t is64 = 1, sql = 0, exchange = 0, dynamic = 0, sleep = 0;
    uint32_t truncate = 0;
    // The description's keys: its texts, then its numbers.
    const std::pair<const wchar_t*, std::wstring*> texts[] = {{L"computer", &computer}, {L"os", &os}, {L"arch", &arch}};
    const std::pair<const wchar_t*, uint32_t*> numbers[] = {{L"is64", &is64},         {L"sql", &sql},
                                                            {L"exchange", &exchange}, {L"dynamic", &dynamic},
                                                            {L"sleep", &sleep},       {L"truncate", &truncate}};
    std::vector<Volume> volumes;
    for (const std::wstring& line : Split(plat::FromUtf8(description), L'\n')) {
        const size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) continue;
        const std::wstring key = line.substr(0, eq), value = line.substr(eq + 1);
        for (const auto& [name, field] : texts)
            if (key == name) *field = value;
        for (const auto& [name, field] : numbers)
            if (key == name) *field = Number(value);
        if (key == L"volume") {
            const std::vector<std::wstring> parts = Split(value, L'|');
            Volume v;
            v.name = parts[0];
            if (parts.size() > 1 && !parts[1].empty()) v.mountPoints = Split(parts[1], L';');
            if (parts.size() > 2 && !parts[2].empty())
                for (const std::wstring& b : Split(parts[2], L',')) v.busTypes.push_back(Number(b));
            volumes.push_back(v);
        }
    }
    if (sleep) std::this_thread::sleep_for(std::chrono::seconds(sleep));

    std::string out;
    PutU32(&out, static_cast<uint32_t>(volumes.size()));
    for (const Volume& v : volumes) {
        std::string record(692, '\0');
        const std::string name = plat::ToUtf16LeBytes(v.name).substr(0, 63 * 2);
        std::memcpy(record.data(), name.data(), name.size());
        if (!v.mountPoints.empty()) {
            const std::string first = plat::ToUtf16LeBytes(v.mountPoints[0]).substr(0, 259 * 2);
            std::memcpy(record.data() + 128, first.data(), first.size());
        }
        plat::StoreLe<uint32_t>(record.data() + 652, 1);  // a simple volume
        plat::StoreLe<uint32_t>(record.data() + 668, static_cast<uint32_t>(v.busTypes.size()));
        plat::StoreLe<uint32_t>(record.data() + 672, static_cast<uint32_t>(v.mountPoints.size()));
        out += record;
        for (const std::wstring& m : v.mountPoints) PutText(&out, m, 260);
        for (uint32_t bus : v.busTypes) {
            std::string extent(568, '\0');
            plat::StoreLe<uint32_t>(extent.data() + 552, 512);
            plat::StoreLe<uint32_t>(extent.data() + 560, bus);
            out += extent;
        }
    }
    PutText(&out, computer, 64);
    PutText(&out, os, 260);
    PutText(&out, arch, 260);
    PutU32(&out, is64);
    PutU32(&out, sql);
    PutU32(&out, exchange);
    PutU32(&out, dynamic);
    if (truncate && truncate < out.size()) out.resize(truncate);
    return plat::WriteFileAtomic(plat::FromUtf8(argv[8]), out) == 0 ? 0 : 1;
}
