#include "MessageTexts.h"

#include "ExportGuard.h"
#include "TextTable.h"

namespace {

using text_table::Text;

constexpr Text kTexts[] = {
    {5121, L"Another job is already running. Wait until it ends, then start the job again."},
    {5122, L"The backup destination cannot be reached."},
    {5123, L"The backup destination has not enough free space."},
    {5128, L"The session is locked by another job."},
    {5129, L"The session cannot be found on the backup destination."},
    {5130, L"The job script cannot be read."},
    // The update manager's activity messages; inserts as their senders pass them.
    {512, L"The update file %1 is missing."},
    {514, L"The update file %1 is corrupted."},
    {515, L"The signature of the update file %1 is missing or not trusted."},
    {516, L"The update manager's environment check failed."},
    {517, L"There is not enough free disk space to download the update."},
    {518, L"The configured updates path %1 is not a valid folder."},
    {520, L"The update manager could not allocate memory."},
    {524, L"The update status file could not be written."},
    {537, L"The update download failed for an unexpected reason."},
    {538, L"Update %1!d! is already installed."},
    {540, L"The check for updates ended."},
    {545, L"None of the configured download servers is available."},
    {546, L"The latest available update %1 of %2 is already downloaded."},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD MessageTextsLoadString(DWORD id, wchar_t* buffer,
                                                                               DWORD capacity) {
    return plat::GuardCode(plat::kSilentExports, [&] { return text_table::LoadText(kTexts, id, buffer, capacity); });
}
