// Shared helpers of the VHD tests: destinations on mapped drive letters,
// deterministic disk contents, file access by host path, and a capture of the
// activity entries the disks write.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Files.h"
#include "Log/EventMessage.h"
#include "Log/LogStream.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/DiffVHD.h"
#include "Vhd/DynamicVHD.h"
#include "Vhd/VHDImage.h"
#include "Vhd/VhdHelpers.h"

namespace vhdtest {

constexpr uint64_t kMiB = 1ull << 20;
constexpr DWORD kBlock = VHD_DEFAULT_BLOCK_SIZE;

// Maps drive letter to a fresh host folder; answers the host folder.
inline std::string MapDrive(wchar_t letter, const std::string& prefix = "drive") {
    const std::string host = nox_test::MakeTempFolder(prefix);
    plat::PathMap::SetDrive(letter, host);
    return host;
}

inline std::string HostPath(const std::wstring& winPath) {
    std::string host;
    EXPECT_EQ(ERROR_SUCCESS, plat::MapPath(winPath, &host));
    return host;
}

inline void MakeFolderOf(const std::wstring& path) {
    ASSERT_EQ(ERROR_SUCCESS, plat::CreateDirectoryTree(plat::ParentPath(path)));
}

// A fixed-disk geometry of 255 heads and 63 sectors a track whose CHS product
// is the size's sector count (or close to it). The image tests use it too.
inline DISK_GEOMETRY Geometry(uint64_t size) {
    DISK_GEOMETRY g{};
    g.Cylinders = static_cast<int64_t>(size / 512 / 63 / 255);
    g.MediaType = 12;
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    return g;
}

// A request for a disk of the size with that geometry.
inline IMAGE_CREATE_REQUEST Request(uint64_t size, const wchar_t* parent = nullptr) {
    IMAGE_CREATE_REQUEST r{};
    r.Geometry = Geometry(size);
    r.Size = size;
    r.ParentPath = parent;
    return r;
}

inline VHD_CREATE_PARAMS Params(uint64_t size, const std::wstring& parent = std::wstring()) {
    VHD_CREATE_PARAMS p;
    std::memset(&p, 0, sizeof(p));
    const IMAGE_CREATE_REQUEST r = Request(size);
    p.Geometry = r.Geometry;
    p.DiskSize = size;
    std::wmemcpy(p.szParentDiskFileName, parent.c_str(), std::min<size_t>(parent.size(), MAX_PATH - 1));
    return p;
}

// Bytes that tell every sector and generation apart.
inline void Fill(std::vector<uint8_t>& buf, uint64_t offset, uint32_t seed) {
    for (size_t i = 0; i < buf.size(); i += 4) {
        const uint32_t v = static_cast<uint32_t>((offset + i) / 4) * 2654435761u ^ seed;
        std::memcpy(&buf[i], &v, std::min<size_t>(4, buf.size() - i));
    }
}
inline std::vector<uint8_t> Pattern(size_t len, uint64_t offset, uint32_t seed) {
    std::vector<uint8_t> b(len);
    Fill(b, offset, seed);
    return b;
}

// Writes len bytes of pattern seed at offset through the disk.
inline DWORD WriteAt(CVirtualHardDisk& disk, uint64_t offset, size_t len, uint32_t seed,
                     std::vector<uint8_t>* model = nullptr) {
    const std::vector<uint8_t> data = Pattern(len, offset, seed);
    DWORD rc = disk.Seek(static_cast<LONGLONG>(offset), nullptr, FILE_BEGIN);
    if (rc) return rc;
    DWORD done = 0;
    rc = disk.Write(data.data(), static_cast<DWORD>(len), &done);
    if (rc == 0 && model) std::memcpy(model->data() + offset, data.data(), done);
    return rc;
}

inline std::vector<uint8_t> ReadAll(CVirtualHardDisk& disk, uint64_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_EQ(0u, disk.Seek(0, nullptr, FILE_BEGIN));
    uint64_t pos = 0;
    while (pos < size) {
        const DWORD len = static_cast<DWORD>(std::min<uint64_t>(size - pos, 3 * kMiB));
        DWORD done = 0;
        EXPECT_EQ(0u, disk.Read(out.data() + pos, len, &done));
        EXPECT_EQ(len, done);
        if (done == 0) break;
        pos += done;
    }
    return out;
}

inline std::vector<uint8_t> ReadImage(CVHDImage& image, uint64_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(image.Seek(0, nullptr, FILE_BEGIN));
    uint64_t pos = 0;
    while (pos < size) {
        const DWORD len = static_cast<DWORD>(std::min<uint64_t>(size - pos, 3 * kMiB));
        DWORD done = 0;
        EXPECT_TRUE(image.Read(out.data() + pos, len, &done)) << image.GetErrorCode();
        EXPECT_EQ(len, done);
        if (done == 0) break;
        pos += done;
    }
    return out;
}

inline std::string ReadHostFile(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteHostFile(const std::string& host, const void* data, size_t len) {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
}

inline uint64_t HostFileSize(const std::wstring& winPath) {
    uint64_t size = 0;
    EXPECT_EQ(ERROR_SUCCESS, plat::GetFileSize64(winPath, &size));
    return size;
}

// Bytes the host file system gave the file, holes taking none.
inline uint64_t HostAllocatedBytes(const std::wstring& winPath) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(HostPath(winPath).c_str(), &st));
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

inline uint32_t Be32(const std::string& file, size_t offset) {
    uint32_t v;
    std::memcpy(&v, file.data() + offset, 4);
    return __builtin_bswap32(v);
}
inline uint64_t Be64(const std::string& file, size_t offset) {
    uint64_t v;
    std::memcpy(&v, file.data() + offset, 8);
    return __builtin_bswap64(v);
}

// Activity entries that reach the Log library's writer.
struct ActivityEntry {
    DWORD severity;
    DWORD messageId;
    std::wstring firstArg;
    DWORD secondArg;
};
class ActivityCapture {
public:
    ActivityCapture() {
        Entries().clear();
        previous_ = SetJobLogActivityEx(&Writer);
    }
    ~ActivityCapture() { SetJobLogActivityEx(previous_); }
    static std::vector<ActivityEntry>& Entries() {
        static std::vector<ActivityEntry> entries;
        return entries;
    }

private:
    static DWORD Writer(const wchar_t*, DWORD severity, DWORD, DWORD messageId, va_list args) {
        ActivityEntry e{severity, messageId, {}, 0};
        const wchar_t* path = va_arg(args, const wchar_t*);
        if (path) e.firstArg = path;
        if (messageId == 4114) e.secondArg = va_arg(args, DWORD);
        Entries().push_back(e);
        return 1;
    }
    PFN_JOB_ACTIVITY previous_;
};

// Skips the test when an outside tool is missing.
inline bool HaveTool(const char* path) { return plat::PathExists(plat::FromUtf8(path)); }

}  // namespace vhdtest
