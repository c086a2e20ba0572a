// What the CloudGate write benchmarks share: the one timed file of a round,
// written through the exported functions 1 MiB per CloudWriteFile into the
// account the benchmark added under token, and their failure line.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CloudGateExports.h"

namespace bench {

// Says which call failed with which code; the exit code of a failed round.
inline int Fail(const char* what, int code) {
    std::fprintf(stderr, "%s: %d\n", what, code);
    return 1;
}

// Writes data as one file below "\\bench" of the account, then deletes it and
// ends CloudGate (InitVTQ was called). Prints one JSON line: the seconds from
// the file's create to its close. The exit code of the round.
inline int TimedFileWrite(const std::wstring& token, const std::vector<char>& data) {
    GUID session{};
    int rc = BeginCloudSession(0, token.c_str(), &session);
    if (rc != 0) return Fail("BeginCloudSession", rc);
    const CloudSessionParams synchronous{0, 1, 1};
    CloudSetVTQParams(0, &session, &synchronous);
    rc = CloudCreateDirectory(0, &session, L"\\\\bench");
    if (rc != 0 && rc != 100) return Fail("CloudCreateDirectory", rc);
    const std::wstring path = L"\\\\bench\\file" + std::to_wstring(getpid());

    CloudFileParams params;
    std::memset(&params, 0, sizeof params);
    params.ChunkSize = 1 << 20;
    int32_t file = 0;
    const auto start = std::chrono::steady_clock::now();
    rc = CloudCreateFile(0, &session, path.c_str(), &params, &file);
    if (rc != 0) return Fail("CloudCreateFile", rc);
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
        uint64_t done = 0;
        const uint64_t n = std::min<uint64_t>(1 << 20, data.size() - at);
        rc = CloudWriteFile(0, &session, file, data.data() + at, n, nullptr, &done);
        if (rc != 0) return Fail("CloudWriteFile", rc);
    }
    rc = CloudCloseFile(0, &session, file);
    if (rc != 0) return Fail("CloudCloseFile", rc);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CloudDeleteFileEx(0, &session, path.c_str(), 0);
    EndCloudSession(0, &session);
    DeInitVTQ(0);
    std::printf("{\"write_s\": %.6f}\n", seconds);
    return 0;
}

}  // namespace bench
