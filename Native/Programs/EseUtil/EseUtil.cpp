// The database utility's stand-in. "esentutl /mk <checkpoint file>" dumps the
// checkpoint file: its lines "Checkpoint: (0x<generation>,<sector>,<byte>)"
// and "LastFullBackupCheckpoint: (...)" among others.
//
// A checkpoint file of this stand-in is text of "name=value" lines, of which
// "generation" (decimal; the current log generation), "sector" and "byte"
// (the position in that log) are read; a file without a generation is not a
// checkpoint file. Files larger than 64 KiB are refused unread.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Xml.h"

namespace {

bool ReadValue(const std::string& text, const std::string& name, unsigned long long* value) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = plat::TrimBlanks(text.substr(at, end - at));
        at = end + 1;
        if (line.compare(0, name.size() + 1, name + "=") != 0) continue;
        char* stop = nullptr;
        *value = std::strtoull(line.c_str() + name.size() + 1, &stop, 10);
        return stop != line.c_str() + name.size() + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("\nDatabase utility (stand-in)\n\n");
    if (argc != 3 || std::string(argv[1]) != "/mk") {
        std::printf("Usage: esentutl /mk <checkpoint file>\n");
        return 1;
    }
    const std::wstring path = plat::FromUtf8(argv[2]);
    std::printf("Checkpoint file: %s\n\n", argv[2]);
    std::string text;
    const DWORD rc = plat::xml::ReadBounded(path, 64 << 10, &text);
    unsigned long long generation = 0, sector = 0, byte = 0;
    if (rc || !ReadValue(text, "generation", &generation)) {
        std::printf("Operation terminated with an error: the file is no checkpoint file.\n");
        return 1;
    }
    ReadValue(text, "sector", &sector);
    ReadValue(text, "byte", &byte);
    std::printf("      LastFullBackupCheckpoint: (0x0,0,0)\n");
    std::printf("      Checkpoint: (0x%llX,%llu,%llu)\n", generation, sector, byte);
    std::printf("      FullBackup: (0x0,0,0)\n\n");
    std::printf("Operation completed successfully in 0.0 seconds.\n");
    return 0;
}
