// One cloud file written through CloudGate's exported functions, 1 MiB per
// CloudWriteFile, no compression or encryption, into an account of the
// file-share plug-in (a local folder) or of the test plug-in in null mode
// (sizes kept, bytes dropped). Driven by run_cloudgate_write_bench.py, which
// times dd on the same bytes beside it.
//
//   CloudGateWriteBench --input FILE --home FOLDER (--share FOLDER | --null)
//
// Prints one JSON line: the seconds from the file's create to its close.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CloudGateExports.h"
#include "CloudWriteRound.h"
#include "TestConnectorControl.h"
#include "Text.h"

namespace {

using bench::Fail;

std::string ProgramFolder() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = 0;
    return std::filesystem::path(buffer).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, home, share;
    bool null = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--input" && i + 1 < argc)
            input = argv[++i];
        else if (a == "--home" && i + 1 < argc)
            home = argv[++i];
        else if (a == "--share" && i + 1 < argc)
            share = argv[++i];
        else if (a == "--null")
            null = true;
    }
    if (input.empty() || home.empty() || (share.empty() && !null)) {
        std::fprintf(stderr, "usage: CloudGateWriteBench --input FILE --home FOLDER (--share FOLDER | --null)\n");
        return 2;
    }
    std::ifstream in(input, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::create_directories(home);
    for (const char* plugin : {"libShareConnector.so", "libTestConnector.so"}) {
        std::filesystem::path link =
            std::filesystem::path(home) / (std::string(plugin) == "libTestConnector.so" ? "libS3Connector.so" : plugin);
        std::error_code ignored;
        std::filesystem::remove(link, ignored);
        std::filesystem::create_symlink(ProgramFolder() + "/" + plugin, link);
    }
    if (null) testconnector::SetNullMode(true);

    int32_t handle = 0;
    int rc = InitVTQ(&handle, plat::FromUtf8(home).c_str());
    if (rc != 0) return Fail("InitVTQ", rc);
    CloudProviderInfo info;
    std::memset(static_cast<void*>(&info), 0, sizeof info);
    info.VendorType = null ? 0 : 4;
    if (!null) plat::ToU16Field(plat::FromUtf8(share), info.CertificatePath, 1024);
    const std::wstring token = null ? L"bench-null" : L"bench-share";
    rc = AddCloudProvider(0, nullptr, &info, 0, L"bench", token.c_str());
    if (rc != 0 && rc != 403) return Fail("AddCloudProvider", rc);
    return bench::TimedFileWrite(token, data);
}
