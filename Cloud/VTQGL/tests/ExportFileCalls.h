// Whole files and directory listings through the library's exported file
// calls, for the tests that drive sessions on an account of any plug-in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CloudGateExports.h"
#include "Text.h"

// File parameters of a new file with this chunk size, the rest zero.
inline CloudFileParams NewFile(int64_t chunkSize) {
    CloudFileParams p;
    std::memset(&p, 0, sizeof p);
    p.ChunkSize = chunkSize;
    return p;
}

// n bytes of a pattern the seed varies.
inline std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return s;
}

// Writes a whole file through the exports: 0 or the first failing code.
inline int32_t WriteWhole(const GUID& s, const std::wstring& path, const std::string& bytes) {
    CloudFileParams p = NewFile(64 * 1024);
    int32_t file = 0;
    int32_t rc = CloudCreateFile(0, &s, path.c_str(), &p, &file);
    if (rc != 0) return rc;
    uint64_t done = 0;
    rc = CloudWriteFile(0, &s, file, bytes.data(), bytes.size(), nullptr, &done);
    int32_t closed = CloudCloseFile(0, &s, file);
    return rc != 0 ? rc : closed;
}

// Reads a whole file: 0 or the first failing code (4 for a short read).
inline int32_t ReadWhole(const GUID& s, const std::wstring& path, std::string* bytes) {
    CloudFileParams p = NewFile(0);
    p.fileAccessMode = 1;
    int32_t file = 0;
    int32_t rc = CloudOpenFile(0, &s, path.c_str(), &p, &file);
    if (rc != 0) return rc;
    bytes->assign(p.FileSize, '\0');
    uint64_t done = 0;
    rc = CloudReadFile(0, &s, file, bytes->data(), bytes->size(), &done);
    if (rc == 0 && done != bytes->size()) rc = 4;
    int32_t closed = CloudCloseFile(0, &s, file);
    return rc != 0 ? rc : closed;
}

// The names a find of the pattern answers, sorted; directories end in "\".
inline std::vector<std::wstring> List(const GUID& s, const std::wstring& pattern) {
    std::vector<std::wstring> names;
    GUID find{};
    CloudFindEntry entry;
    if (CloudFindFirstFile(0, &s, pattern.c_str(), &find, &entry) != 0) return names;
    do {
        names.push_back(plat::FromU16Field(entry.FileName, 1024) + (entry.kind == 0 ? L"\\" : L""));
    } while (CloudFindNextFile(0, &s, &find, &entry) == 0);
    EXPECT_EQ(0, CloudFindCloseFile(0, &s, &find));
    std::sort(names.begin(), names.end());
    return names;
}

// The tree the road tests start from: both sessions set to upload directories
// as they close (as the archive store has them), then through the first the
// folders "\\top" and "\\top\sub", a.bin of 300,000 bytes in top and b.bin of
// 10 in sub. The bytes written are left in *a and *b.
inline void MakeTopTree(const GUID& s1, const GUID& s2, std::string* a, std::string* b) {
    const CloudSessionParams synchronous{0, 1, 1};
    EXPECT_EQ(0, CloudSetVTQParams(0, &s1, &synchronous));
    EXPECT_EQ(0, CloudSetVTQParams(0, &s2, &synchronous));
    EXPECT_EQ(0, CloudCreateDirectory(0, &s1, L"\\\\top"));
    EXPECT_EQ(0, CloudCreateDirectory(0, &s1, L"\\\\top\\sub"));
    *a = Bytes(300000, 1);
    *b = Bytes(10, 2);
    EXPECT_EQ(0, WriteWhole(s1, L"\\\\top\\a.bin", *a));
    EXPECT_EQ(0, WriteWhole(s1, L"\\\\top\\sub\\b.bin", *b));
}

// The tree MakeTopTree made, seen through the second session: a.bin read back
// equal and top listed; then top's statistics through the first (returned for
// the caller's own checks).
inline CloudDirStatistics ExpectTopTree(const GUID& s1, const GUID& s2, const std::string& a, const std::string& b) {
    std::string back;
    EXPECT_EQ(0, ReadWhole(s2, L"\\\\top\\a.bin", &back));
    EXPECT_TRUE(a == back) << "a.bin read back differs";
    EXPECT_EQ((std::vector<std::wstring>{L"a.bin", L"sub\\"}), List(s2, L"\\\\top\\"));
    CloudDirStatistics stats{};
    EXPECT_EQ(0, CloudDirectoryStatistics(0, &s1, L"\\\\top", 1, &stats));
    EXPECT_EQ(2u, stats.Files);
    EXPECT_EQ(a.size() + b.size(), stats.FileSize);
    return stats;
}
