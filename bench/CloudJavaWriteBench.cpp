// One cloud file written through CloudGate's exported functions, 1 MiB per
// CloudWriteFile, no compression or encryption, into an account of the S3 or
// Azure plug-in on a storage peer: plug-in, JNI bridge and provider library
// in CloudGate's Java VM. Driven by run_cloud_java_bench.py, which times the
// provider library alone and a raw HTTP PUT loop beside it. The account's
// secret comes on standard input.
//
//   CloudJavaWriteBench --input FILE --home FOLDER --vendor 0|1 --endpoint URL --user NAME --container NAME
//
// Prints one JSON line: the seconds from the file's create to its close.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CloudGateExports.h"
#include "CloudWriteRound.h"
#include "Text.h"

namespace {

using bench::Fail;

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The plug-ins linked into the home and the Java sections of VTQConfig.ini.
bool PrepareHome(const std::string& home) {
    for (const std::string& f : {home, home + "/VTQ", home + "/VTQ/Config"}) mkdir(f.c_str(), 0700);
    std::ofstream ini(home + "/VTQ/Config/VTQConfig.ini");
    ini << "[JAVA_HOME]\nJavaHomePath=" NOX_JAVA_HOME "\n";
    const char* sections[][2] = {{"COMMON_CONFIG", NOX_JAVA_COMMON_JAR},
                                 {"AMAZONS3_CONFIG", NOX_JAVA_S3_JAR},
                                 {"AZURE_CONFIG", NOX_JAVA_AZURE_JAR}};
    for (auto& s : sections)
        ini << "[" << s[0] << "]\nHOMEPATH=" << FolderOf(s[1]) << "\nJAR_FILES=" << NameOf(s[1]) << ";\n";
    if (!ini) return false;
    for (const char* path : {NOX_S3_PLUGIN, NOX_AZURE_PLUGIN})
        if (symlink(path, (home + "/" + NameOf(path)).c_str()) != 0 && errno != EEXIST) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, home, endpoint, user, container;
    int vendor = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--input")
            input = v;
        else if (a == "--home")
            home = v;
        else if (a == "--vendor")
            vendor = std::stoi(v);
        else if (a == "--endpoint")
            endpoint = v;
        else if (a == "--user")
            user = v;
        else if (a == "--container")
            container = v;
    }
    if (input.empty() || home.empty() || endpoint.empty() || (vendor != 0 && vendor != 1)) {
        std::fprintf(stderr,
                     "usage: CloudJavaWriteBench --input FILE --home FOLDER --vendor 0|1 --endpoint URL "
                     "--user NAME --container NAME (secret on standard input)\n");
        return 2;
    }
    std::string secret;
    std::getline(std::cin, secret);
    std::ifstream in(input, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!PrepareHome(home)) return Fail("home", errno);

    int32_t handle = 0;
    int rc = InitVTQ(&handle, plat::FromUtf8(home).c_str());
    if (rc != 0) return Fail("InitVTQ", rc);
    CloudProviderInfo info;
    std::memset(static_cast<void*>(&info), 0, sizeof info);
    info.VendorType = vendor;
    info.ProviderFlags = 1;
    plat::ToU16Field(plat::FromUtf8(endpoint), info.VendorURL, 256);
    plat::ToU16Field(plat::FromUtf8(user), info.UserName, 256);
    plat::ToU16Field(plat::FromUtf8(secret), info.UserPassword, 256);
    plat::ToU16Field(plat::FromUtf8(container), info.ContainerName, 256);
    std::fill(secret.begin(), secret.end(), '\0');
    const std::wstring token = L"bench-java";
    rc = AddCloudProvider(0, nullptr, &info, 1, L"bench", token.c_str());
    std::memset(info.UserPassword, 0, sizeof info.UserPassword);
    if (rc != 0 && rc != 403) return Fail("AddCloudProvider", rc);
    return bench::TimedFileWrite(token, data);
}
