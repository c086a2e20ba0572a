// Cloud file throughput: one file written and read back through the chunk
// pipeline (CINodeMetadata) and the test plug-in's in-memory store, for one
// option set. Driven by run_cloud_chunk_bench.py, which also times the peer
// tools on the same data.
//
//   CloudChunkBench --input FILE --option N [--chunk BYTES] [--call-mib N]
//
// --option: 0 plain, 1 compressed (level 1), 5 best compression (level 9),
// 2 encrypted, 3 compressed and encrypted. Prints one JSON line: seconds of
// the write (with the save of the metadata) and of the read, and the bytes
// stored. The data read back is compared with the input.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "CloudFileParams.h"
#include "CloudObject/CloudObject.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Metadata/INodeMetadata.h"
#include "Text.h"
#include "Throttle/BandwidthThrottle.h"

namespace {

// steady_clock is never set back or forward, so a change of the system time during a run can't
// distort a result.
double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// readlink writes no terminating zero, so the string is built from the returned length. For
// /opt/b/CloudChunkBench the result is /opt/b, without a slash at the end.
std::string ProgramFolder() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    uint32_t option = 0;
    int64_t chunk = 1 << 20;
    uint64_t callBytes = 16ull << 20;
    // Options are read in pairs: a last key without a value is not looked at, and an unknown key
    // is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--input")
            input = value;
        else if (key == "--option")
            option = static_cast<uint32_t>(std::stoul(value));
        else if (key == "--chunk")
            chunk = std::stoll(value);
        else if (key == "--call-mib")
            callBytes = std::stoull(value) << 20;
    }
    std::ifstream in(input, std::ios::binary);
    // The whole input is in memory before the clock starts, so reading the disk is not timed. The
    // same bytes serve as the reference for the comparison at the end.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened also ends here, since it yields no bytes.
    if (data.empty()) {
        std::fprintf(stderr, "no input\n");
        return 2;
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/cloudbench.XXXXXX";
    if (!mkdtemp(folder)) return 2;
    const std::string home = folder;
    std::string plugin = ProgramFolder() + "/libTestConnector.so";
    // The test plug-in is linked under the S3 plug-in's file name, to go with the Amazon S3 vendor
    // the cloud object is initialised for below.
    if (symlink(plugin.c_str(), (home + "/libS3Connector.so").c_str()) != 0) return 2;
    SetHomeFolder(plat::FromUtf8(home));
    CCloudGlobals::GetInstance()->CreateFolders(CGLLog::Instance());

    CCloudObject object;
    if (object.InitWithDocument(kVendorAmazonS3, L"<doc/>") != 0) return 3;
    CCloudErrorManagement_V2 errors;
    errors.SetProviderToken(L"bench");
    errors.SetCacheFolder(L"bench");
    CBandwidthThrottle throttle;
    throttle.Init(CGLLog::Instance());
    CloudSessionContext context;
    // The context holds plain pointers to locals of main. Both metadata objects live in inner
    // blocks, so they are gone before these locals are closed or destroyed.
    context.cloudObject = &object;
    context.errorCache = &errors;
    context.log = CGLLog::Instance();
    context.throttle = &throttle;

    CloudFileParams params;
    std::memset(&params, 0, sizeof params);
    params.ChunkSize = chunk;
    params.Option = option;
    // Password and algorithm are filled in for every option, the plain one too, so runs differ in
    // Option alone.
    plat::ToU16Field(L"bench password", params.EncryptionPassword, kCloudFilePasswordUnits);
    params.AlgType = 3;
    params.CryptoApiType = 1;

    auto start = std::chrono::steady_clock::now();
    {
        // The block destroys the writing object before the clock is read, so its clean-up counts
        // as write time, and the reader below starts with an object of its own.
        CINodeMetadata meta(context);
        if (meta.CreateINodeMetadata(L"file", 0, &params) != 0) return 4;
        for (uint64_t at = 0; at < data.size(); at += callBytes) {
            // The last call takes what is left: 40 MiB with the default 16 MiB per call gives
            // calls of 16, 16 and 8 MiB.
            const uint64_t n = std::min<uint64_t>(callBytes, data.size() - at);
            uint64_t done = 0;
            std::list<std::wstring> names;
            if (meta.WriteChunks(reinterpret_cast<const uint8_t*>(data.data()) + at, at, n, &done, &names, nullptr))
                return 5;
        }
        if (meta.SaveINodeMetadata() != 0) return 6;
    }
    const double writeSeconds = Seconds(start);

    // The buffer is allocated and zeroed before the clock restarts, which keeps that cost out of
    // the read time.
    std::string back(data.size(), '\0');
    start = std::chrono::steady_clock::now();
    uint64_t stored = 0;
    {
        CINodeMetadata meta(context);
        // The open call gets a copy through a non-const pointer, so params keeps the values used
        // for the write.
        CloudFileParams open = params;
        if (meta.OpenINodeMetadata(L"file", 1, &open) != 0) return 7;
        for (uint64_t at = 0; at < back.size(); at += callBytes) {
            const uint64_t n = std::min<uint64_t>(callBytes, back.size() - at);
            uint64_t done = 0;
            // A short read counts as a failure, even when the call itself returns 0.
            if (meta.ReadChunks(reinterpret_cast<uint8_t*>(back.data()) + at, at, n, &done, nullptr) || done != n)
                return 8;
        }
        stored = meta.GetFileSizeOnCloud();
        meta.SaveINodeMetadata();
    }
    const double readSeconds = Seconds(start);
    // Compared after the clock has stopped; a difference ends the run with code 9 and prints no
    // result.
    if (back != data) return 9;
    std::printf("{\"write_s\": %.6f, \"read_s\": %.6f, \"stored\": %llu}\n", writeSeconds, readSeconds,
                static_cast<unsigned long long>(stored));
    errors.Close();
    object.ReleasePlugin();
    std::error_code ignored;
    // The error_code overload doesn't throw, so a folder that can't be removed leaves the exit
    // code at 0.
    std::filesystem::remove_all(home, ignored);
    return 0;
}
