// Write throughput of the native image: one source file written as a virtual
// disk into a new native image through the write path a backup uses (Create,
// sequential Write of 2 MiB pieces, Close), timed from the create to the end
// of the close, which makes the image durable.
//
//   NativeImageBench <source file> <image path> <compression level> [buffered|unbuffered]
//
// Level 0 stores blocks as they are, 9 compresses them with zlib on the
// worker pool (CompressingThreadsCount workers, one per processor unless
// BlockStore.ini says otherwise), 1 uses the LZ coder. Without the last
// argument the destination type decides the buffering, as in a backup; with
// it the image file is opened with system buffering or unbuffered through the
// write-back file cache. Prints one JSON object: bytes written, seconds, image
// file length. run_image_bench.py runs it beside dd and pigz.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Text.h"
#include "Vhd/VhdEnvironment.h"

namespace {

constexpr size_t kPiece = 2u << 20;

int Fail(const char* what, unsigned long code) {
    std::fprintf(stderr, "NativeImageBench: %s failed, code 0x%lx\n", what, code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s <source file> <image path> <level> [buffered|unbuffered]\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const std::wstring image = plat::FromUtf8(argv[2]);
    const DWORD level = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    VhdOpenSettings settings;
    if (argc == 5) {
        settings.buffering = std::strcmp(argv[4], "buffered") == 0 ? TRUE : FALSE;
        SetVhdOpenSettingsForTesting(&settings);
    }

    std::ifstream in(source, std::ios::binary | std::ios::ate);
    if (!in) return Fail("opening the source", 0);
    const ULONGLONG size = static_cast<ULONGLONG>(in.tellg()) / 512 * 512;
    in.seekg(0);
    std::vector<char> piece(kPiece);

    const auto start = std::chrono::steady_clock::now();
    CDynamicVHD2 disk;
    VHD2_CREATE_PARAMS params{};
    params.DiskSize = size;
    params.Geometry.BytesPerSector = 512;
    params.dwCompressLevel = level;
    DWORD rc = disk.Create(image.c_str(), VHD2_MODE_CREATE, &params, nullptr);
    if (rc != 0) {
        disk.Close();
        return Fail("Create", rc);
    }
    // As a backup does once its image exists (the create clears the step):
    // the file grows ahead of the data in steps of PreAllocate% of the size.
    disk.SetExpectedDataSize(size);
    for (ULONGLONG done = 0; done < size;) {
        const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kPiece, size - done));
        if (!in.read(piece.data(), n)) {
            disk.Close();
            return Fail("reading the source", 0);
        }
        DWORD written = 0;
        rc = disk.Write(piece.data(), n, &written);
        if (rc != 0 || written != n) {
            disk.Close();
            return Fail("Write", rc);
        }
        done += n;
    }
    rc = disk.Close();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) return Fail("Close", rc);

    plat::FileInfo info;
    const DWORD stat = plat::Fs().GetInfo(image, &info);
    if (stat != 0) return Fail("measuring the image", stat);
    std::printf("{\"level\": %lu, \"bytes\": %llu, \"seconds\": %.6f, \"image_bytes\": %llu}\n",
                static_cast<unsigned long>(level), static_cast<unsigned long long>(size), seconds,
                static_cast<unsigned long long>(info.size));
    return 0;
}
