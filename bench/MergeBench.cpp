// Merge throughput: an incremental session merged into its full parent
// through MergeSessions, and the sample data that run_merge_bench.py hands to
// the peer tools.
//
//   MergeBench make <folder> <disk MiB> <changed MiB> <format 0 native | 1 VHD>
//       <folder>/dest: a destination with a full session of the whole disk
//       and an incremental one that rewrites <changed MiB> of it (whole 64 KiB
//       blocks spread over the disk, a mix of random and text-like data);
//       <folder>/base.raw and changed.raw: the disk before and after;
//       <folder>/changes.bin: the changed bytes back to back.
//   MergeBench merge <destination> <merge type>
//       Merges sessions 1 and 2 and prints one JSON object: seconds, result.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "Session/QxSession.h"
#include "Session/SessionExports.h"
#include "SessionMerge/MergeHelper.h"
#include "Store/DescFile.h"
#include "Text.h"

namespace {

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kMiB = 1ull << 20;

// One 64 KiB block of sample data: random (incompressible) or text-like.
void FillBlock(std::mt19937_64& rng, uint8_t* out) {
    if (rng() % 2 == 0) {
        for (uint64_t i = 0; i < kBlock; i += 8) {
            const uint64_t v = rng();
            std::memcpy(out + i, &v, 8);
        }
        return;
    }
    static const char kWords[] = "merge session block chain disk image record table index parent child ";
    for (uint64_t i = 0; i < kBlock; ++i) out[i] = static_cast<uint8_t>(kWords[(i + rng() % 3) % (sizeof(kWords) - 1)]);
}

// Streams one session: the disk's blocks of `blocks` (block numbers) taken
// from image, written through NewSession and Write in 2 MiB pieces.
int WriteSession(const std::wstring& root, DWORD format, DWORD parent, uint64_t size, const std::vector<uint8_t>& image,
                 const std::vector<uint64_t>& blocks) {
    std::vector<BYTE> stream;
    IQxSession* session = nullptr;
    if (const DWORD rc = NewSession(root.c_str(), &session, nullptr, format); rc != 0 || !session) {
        std::fprintf(stderr, "NewSession failed (%lu, last error %lu)\n", static_cast<unsigned long>(rc),
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const auto flush = [&](bool last) -> bool {
        if (!last && stream.size() < 2 * kMiB) return true;
        const bool ok = stream.empty() || session->Write(stream.data(), static_cast<DWORD>(stream.size())) == 0;
        stream.clear();
        return ok;
    };
    {
        CBackupStreamBuilder b(&stream);
        b.InitBackup(u"VStore");
        const std::vector<uint8_t> header(512, 0x11);
        b.CreateBlock(1, DESC_SECTION_SESSION_HEADER);
        b.BlockData(1, 0, header.data(), static_cast<DWORD>(header.size()));
        // The size is what counts; a fixed disk of 512-byte sectors.
        DISK_GEOMETRY geometry{};
        geometry.MediaType = 12;
        geometry.BytesPerSector = 512;
        b.CreateDisk(1, 1, parent, geometry, size, format == 0 ? 1 : 0);
    }
    for (uint64_t block : blocks) {
        CBackupStreamBuilder b(&stream);
        b.DiskData(1, block * kBlock, image.data() + block * kBlock, static_cast<DWORD>(kBlock));
        if (!flush(false)) return 1;
    }
    {
        CBackupStreamBuilder b(&stream);
        b.SetBackupSize(1, blocks.size() * kBlock);
        b.CloseDisk(1);
        b.CreateBlock(101, DESC_SECTION_VHD, 1);
        b.EndOfStream();
    }
    if (!flush(true)) return 1;
    return session->Release() ? 0 : 1;
}

bool WriteFile(const std::string& path, const void* data, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    return static_cast<bool>(out);
}

int Make(const std::string& folder, uint64_t diskMiB, uint64_t changedMiB, DWORD format) {
    const uint64_t size = diskMiB * kMiB;
    const uint64_t count = size / kBlock;
    std::mt19937_64 rng(20240601);
    std::vector<uint8_t> image(size);
    std::vector<uint64_t> all(count);
    for (uint64_t b = 0; b < count; ++b) {
        FillBlock(rng, image.data() + b * kBlock);
        all[b] = b;
    }
    const std::wstring root = plat::FromUtf8(folder + "/dest");
    if (plat::CreateDirectoryTree(root) != ERROR_SUCCESS) return 1;
    // A folder becomes a backup destination (a chain of its own) before its
    // first session, as a backup job makes it one.
    if (const DWORD rc = QxInitBackupDestForBackend(root.c_str(), L"", L"", L"")) {
        std::fprintf(stderr, "preparing the destination failed (code 0x%08lX)\n", static_cast<unsigned long>(rc));
        return 1;
    }
    if (!WriteFile(folder + "/base.raw", image.data(), image.size())) return 1;
    if (WriteSession(root, format, 0, size, image, all)) return 1;
    // The changed blocks: spread evenly over the disk.
    const uint64_t changed = std::min<uint64_t>(count, changedMiB * kMiB / kBlock);
    std::vector<uint64_t> blocks;
    std::vector<uint8_t> changes;
    changes.reserve(changed * kBlock);
    for (uint64_t i = 0; i < changed; ++i) {
        const uint64_t b = i * count / changed;
        FillBlock(rng, image.data() + b * kBlock);
        blocks.push_back(b);
        changes.insert(changes.end(), image.begin() + b * kBlock, image.begin() + (b + 1) * kBlock);
    }
    if (WriteSession(root, format, 1, size, image, blocks)) return 1;
    if (!WriteFile(folder + "/changed.raw", image.data(), image.size())) return 1;
    if (!WriteFile(folder + "/changes.bin", changes.data(), changes.size())) return 1;
    std::printf("{\"disk_bytes\": %llu, \"changed_bytes\": %llu}\n", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(changes.size()));
    return 0;
}

int Merge(const std::string& dest, DWORD type) {
    const auto start = std::chrono::steady_clock::now();
    const DWORD rc = MergeSessions(plat::FromUtf8(dest), 1, 2, nullptr, nullptr, type);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"seconds\": %.6f, \"result\": %lu}\n", seconds, static_cast<unsigned long>(rc));
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "make") == 0)
        return Make(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                    static_cast<DWORD>(std::strtoul(argv[5], nullptr, 10)));
    if (argc == 4 && std::strcmp(argv[1], "merge") == 0)
        return Merge(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    std::fprintf(stderr,
                 "usage: %s make <folder> <disk MiB> <changed MiB> <format>\n"
                 "       %s merge <destination> <merge type>\n",
                 argv[0], argv[0]);
    return 2;
}
