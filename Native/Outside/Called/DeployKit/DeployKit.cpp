/*
 * Appends one line per task to a file in the data root and answers whether a marker file is
 * present there. The two exports share no state in memory; what outlives a call lies in files of
 * the "DeployKit" folder.
 */
#include "DeployKit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <string>

#include "Crypto.h"
#include "DataRoot.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Text.h"
#include "UniqueFd.h"

namespace {

constexpr plat::ExportShell kDeployKitExports{nullptr, false, ERROR_GEN_FAILURE};

}  // namespace

extern "C" int Deploy2Remote(const wchar_t* task, DeployProgress progress) {
    return plat::GuardExport<int>(kDeployKitExports, static_cast<int>(ERROR_GEN_FAILURE), [&]() -> int {
        if (!task) return static_cast<int>(ERROR_INVALID_PARAMETER);
        const std::string bytes = plat::ToUtf16LeBytes(task);
        uint8_t digest[plat::kMd5Size];
        plat::Md5(bytes.data(), bytes.size(), digest);
        // The length counts wchar_t units while the digest covers the UTF-16LE bytes, so the task
        // L"abc" is recorded with a leading 3, not 6.
        const std::string line =
            std::to_string(std::wcslen(task)) + " " + plat::ToUtf8(plat::HexLower(digest, sizeof digest)) + "\n";
        const std::string path = plat::DataRootFolder("DeployKit") + "/tasks";
        plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return static_cast<int>(ERROR_ACCESS_DENIED);
        // A short write counts as a failure too, and the progress call is then skipped.
        if (::write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return static_cast<int>(ERROR_WRITE_FAULT);
        if (progress) (void)progress(100, L"deployment task accepted");
        return 0;
    });
}

#ifndef NOX_DEPLOYKIT_WITHOUT_QUERY
extern "C" int IsDeploying() {
    return plat::GuardExport<int>(kDeployKitExports, 0, [&]() -> int {
        struct stat st {};
        // Any failure of stat, not just an absent file, gives 0.
        return ::stat((plat::DataRootFolder("DeployKit") + "/deploying").c_str(), &st) == 0 ? 1 : 0;
    });
}
#endif
