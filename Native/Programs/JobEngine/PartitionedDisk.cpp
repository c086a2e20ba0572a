/*
 * Builds a GPT disk image in a plain file by running the host's file system tools on byte ranges
 * of it. MakePartitionedDisk computes the two ranges, creates a file of zeros, then has the ext4
 * volume made and filled in one step and the FAT volume made first and filled file by file.
 * WriteFolder lays out the ext4 files on the host beforehand, and Run starts each tool and turns
 * its failure into a code and a text. The partition table is written last, and the first step that
 * fails ends the work.
 */
#include "PartitionedDisk.h"

#include <unistd.h>

#include <filesystem>
#include <set>

#include "Errors.h"
#include "Files.h"
#include "ProcessStart.h"
#include "Text.h"

namespace jobengine {

namespace {

constexpr uint64_t kMiB = 1u << 20;

// A tool of the host by absolute path; empty when it is not installed.
std::string ToolPath(const char* name) {
    // The first folder with an executable of that name wins; PATH is not consulted.
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs a tool to its end; 0, or the code with *error holding its output.
DWORD Run(const char* tool, const std::vector<std::string>& args, std::string* error, const std::string& input = {}) {
    const std::string path = ToolPath(tool);
    // The comma expression sets the text and then yields the code, so both are given in one
    // return; the same form is used throughout this code.
    if (path.empty()) return *error = std::string(tool) + " is not installed", ERROR_FILE_NOT_FOUND;
    plat::ProcessStart start;
    start.program = plat::FromUtf8(path);
    for (const std::string& a : args) start.args.push_back(plat::FromUtf8(a));
    start.feedStdin = true;
    start.stdinBytes = input;
    std::string output;
    DWORD exitCode = 0;
    // A tool that could not be run gives the code of the attempt; one that ran and exited with
    // nonzero gives ERROR_GEN_FAILURE and its own output as the text.
    if (DWORD rc = plat::RunCapturingOutput(start, &output, &exitCode, 64 * 1024))
        return *error = std::string("starting ") + tool + " failed", rc;
    if (exitCode != 0) return *error = std::string(tool) + " failed: " + output, ERROR_GEN_FAILURE;
    return ERROR_SUCCESS;
}

// The files under a host folder, for mkfs.ext4 to copy in.
DWORD WriteFolder(const std::string& folder, const std::vector<DiskFile>& files, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return *error = "creating " + folder + " failed", ERROR_CANNOT_MAKE;
    for (const DiskFile& f : files) {
        const std::string path = folder + "/" + f.path;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (DWORD rc = plat::WriteFileAtomic(plat::FromUtf8(path), f.bytes))
            return *error = "writing " + path + " failed", rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::vector<DiskFile> SampleDiskFiles(uint32_t seed, uint32_t generation) {
    std::vector<DiskFile> files;
    files.push_back({"hello.txt", plat::FormatA("sample disk %u, generation %u\n", seed, generation)});
    // The size grows by 4096 bytes a generation: 204096 for generation 1, 208192 for generation 2.
    std::string big(200000 + 4096 * static_cast<size_t>(generation), '\0');
    // Only the low 8 bits are kept. With seed 1 and generation 1, byte 0 is 2, byte 1 is 33 and
    // byte 777 is 26 (24090 mod 256). The i / 777 term keeps the content from repeating every 256
    // bytes, and a new generation changes every byte the two versions share.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + seed + generation + i / 777);
    files.push_back({"docs/big.bin", std::move(big)});
    if (generation > 1)
        files.push_back({"docs/new.txt", plat::FormatA("only from generation 2 on (%u)\n", generation)});
    return files;
}

DWORD MakePartitionedDisk(const std::wstring& path, uint64_t sizeMiB, const std::vector<DiskFile>& ext4Files,
                          const std::vector<DiskFile>& fatFiles, std::string* error) {
    if (sizeMiB < 16) return *error = "a partitioned disk needs 16 MiB at least", ERROR_INVALID_PARAMETER;
    std::string image;
    if (DWORD rc = plat::MapPath(path, &image)) return *error = "the disk's path cannot be mapped", rc;
    // The first and last MiB stay free for the GPT and its backup copy. For 64 MiB, ext4 takes 31
    // MiB from 1 MiB and FAT 31 MiB from 32 MiB. For 17 MiB the halving rounds down, so ext4 gets
    // 7 MiB and FAT 8.
    const uint64_t extStart = kMiB, extLength = (sizeMiB - 2) / 2 * kMiB;
    const uint64_t fatStart = extStart + extLength, fatLength = sizeMiB * kMiB - kMiB - fatStart;

    // A new file of the disk's size, all zeros.
    std::error_code ec;
    std::filesystem::remove(image, ec);
    if (DWORD rc = plat::WriteFileAtomic(path, std::string())) return *error = "creating the disk failed", rc;
    std::filesystem::resize_file(image, sizeMiB * kMiB, ec);
    if (ec) return *error = "sizing the disk failed", ERROR_DISK_FULL;

    const std::string content = image + ".content";
    // Leftovers of an earlier run would otherwise be copied into the new volume.
    std::filesystem::remove_all(content, ec);
    DWORD rc = WriteFolder(content, ext4Files, error);
    // The offset is in bytes and the size in KiB, so 31 MiB is passed as 31744k.
    if (rc == 0)
        rc = Run("mkfs.ext4",
                 {"-q", "-F", "-d", content, "-E", plat::FormatA("offset=%llu", (unsigned long long)extStart), image,
                  plat::FormatA("%lluk", (unsigned long long)(extLength / 1024))},
                 error);
    // Removed before rc is looked at, so the folder goes on failure too.
    std::filesystem::remove_all(content, ec);
    if (rc) return rc;
    // Here the offset counts 512-byte sectors and the size 1024-byte blocks: a start of 32 MiB is
    // 65536, a length of 31 MiB is 31744.
    if ((rc = Run("mkfs.vfat",
                  {plat::FormatA("--offset=%llu", (unsigned long long)(fatStart / 512)), image,
                   plat::FormatA("%llu", (unsigned long long)(fatLength / 1024))},
                  error)))
        return rc;
    // mtools takes a byte offset after "@@" and so reaches the FAT volume inside the image.
    const std::string fat = image + plat::FormatA("@@%llu", (unsigned long long)fatStart);
    std::set<std::string> folders;
    for (const DiskFile& f : fatFiles) {
        // Each parent folder is made before its child: "a/b/c.txt" gives "a", then "a/b". The set
        // keeps a folder shared by several files from being made twice, which mmd would refuse.
        for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
            const std::string folder = f.path.substr(0, slash);
            if (folders.insert(folder).second && (rc = Run("mmd", {"-i", fat, "::/" + folder}, error))) return rc;
        }
        // mcopy reads the file from the host: one file at a time beside the disk.
        const std::string one = image + ".file";
        if ((rc = plat::WriteFileAtomic(plat::FromUtf8(one), f.bytes)))
            return *error = "writing " + one + " failed", rc;
        rc = Run("mcopy", {"-o", "-i", fat, one, "::/" + f.path}, error);
        std::filesystem::remove(one, ec);
        if (rc) return rc;
    }
    // The table last: the file systems' tools may clear the disk's first sectors.
    const std::string table = plat::FormatA(
        "label: gpt\n"
        "start=%llu, size=%llu, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=%s\n"
        "start=%llu, size=%llu, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=%s\n",
        (unsigned long long)(extStart / 512), (unsigned long long)(extLength / 512),
        plat::ToUtf8(std::wstring(kExt4VolumeGuid).substr(1, 36)).c_str(), (unsigned long long)(fatStart / 512),
        (unsigned long long)(fatLength / 512), plat::ToUtf8(std::wstring(kFatVolumeGuid).substr(1, 36)).c_str());
    // sfdisk reads the table from its standard input, in 512-byte sectors: for 64 MiB, start 2048
    // and size 63488, then start 65536 and size 63488. The "never" options keep it from erasing
    // the signatures of the file systems already in place.
    return Run("sfdisk", {"-q", "--wipe", "never", "--wipe-partitions", "never", image}, error, table);
}

}  // namespace jobengine
