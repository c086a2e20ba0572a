/*
 * Turns raw input bytes into files in one temporary folder per process, created on the first
 * WorkFolder() call. A target clears the folder, may split its input, then places the parts.
 * Clearing leaves the sibling "-root" folder alone, so what the engine keeps there lasts from one
 * input to the next.
 */
#include "FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace nox_fuzz {

const std::string& WorkFolder() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "nox-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("NOX_DATA_ROOT", (pattern + "-root").c_str(), 1);
        fs::create_directories(pattern + "-root");
        // The atexit handler can't capture, so it needs a static copy. Being constructed before
        // the handler is registered, the string is destroyed only after the handler has run.
        static const std::string removeAtExit = pattern;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(removeAtExit, ec);
            fs::remove_all(removeAtExit + "-root", ec);
        });
        return pattern;
    }();
    return folder;
}

std::string PlaceFile(const std::string& relative, const uint8_t* data, size_t size) {
    const fs::path path = fs::path(WorkFolder()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path.string();
}

void ClearWorkFolder() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(WorkFolder(), ec)) fs::remove_all(e.path(), ec);
}

std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t parts) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() + 1 < parts) {
        uint32_t len = 0;
        if (size - at < 4) break;
        std::memcpy(&len, data + at, 4);
        at += 4;
        // The length's 4 bytes are already consumed here, so 05 00 00 00 'a' split in two gives
        // "a" and an empty part.
        if (len > size - at) break;
        out.emplace_back(reinterpret_cast<const char*>(data + at), len);
        at += len;
    }
    out.emplace_back(reinterpret_cast<const char*>(data + at), size - at);
    while (out.size() < parts) out.emplace_back();
    return out;
}

}  // namespace nox_fuzz
