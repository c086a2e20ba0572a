#include "Context/JobContext.h"

#include <memory>
#include <vector>

#include "CoreApiMain.h"
#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Frame/InstallPath.h"
#include "ProcessWatch.h"
#include "Script/JobScriptFile.h"
#include "Text.h"

namespace coreapi {

DWORD JobFoldersRoot(std::wstring* root, DWORD capacity) {
    std::wstring install;
    const DWORD rc = ReadInstallFolder(&install, capacity);
    if (rc) return rc;
    *root = install + L"\\BIN\\temp\\";
    return 0;
}

std::wstring JobFolderOf(const std::wstring& root, uint32_t jobId) {
    return plat::Format(L"%sJob%d", root.c_str(), jobId);
}

BOOL DeleteRecursiveDirectory(const wchar_t* folder) {
    if (!folder) return FALSE;
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries)) return FALSE;
    for (const plat::DirEntry& e : entries) {
        const std::wstring path = std::wstring(folder) + L"\\" + e.name;
        if (e.info.IsDirectory())
            DeleteRecursiveDirectory(path.c_str());
        else
            (void)plat::Fs().Delete(path);  // the folder's removal below fails if a file stays
    }
    return plat::Fs().RemoveDirectory(folder) == 0;
}

int SaveJobContext(const JobContext* context, const _QXJOBSCRIPT* record) {
    static const wchar_t* const fn = L"SaveJobContext";
    CModuleLog& log = ApiLog();
    std::wstring root;
    if (JobFoldersRoot(&root)) {
        log.Log(kLogError, 0, L"%s::QxGetInstallPath() failed.", fn);
        return -1;
    }
    DWORD rc = plat::CreateDirectoryTree(root, 0700);
    if (rc && rc != ERROR_ALREADY_EXISTS) {
        log.Log(kLogError, rc, L"%s::CreateDirectory() failed. Path=%s", fn, root.c_str());
        return -1;
    }
    const std::wstring folder = JobFolderOf(root, context->ulJobId);
    rc = plat::Fs().CreateDirectory(folder, 0700);
    if (rc) {
        log.Log(kLogError, rc, L"%s::CreateDirectory() failed. Path=%s", fn, folder.c_str());
    } else {
        const std::wstring file = folder + L"\\JobContext.bin";
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
        mode.share = FILE_SHARE_READ;
        mode.permissions = 0600;
        std::unique_ptr<plat::IFile> f;
        rc = plat::Fs().Open(file, mode, &f);
        if (rc) {
            log.Log(kLogError, rc, L"%s::CreateFileW() failed. File=%s", fn, file.c_str());
        } else {
            rc = plat::WriteAll(*f, 0, context, sizeof(JobContext));
            f.reset();
            if (rc) {
                log.Log(kLogError, rc, L"%s::WriteFile() failed. File=%s, bytesToWrite=%d, bytesWritten=%d", fn,
                        file.c_str(), static_cast<int>(sizeof(JobContext)), 0);
            } else if (record) {
                const std::wstring plain = folder + L"\\JobScript.xml";
                if (ConvertJobscriptToPlainXml(plain.c_str(), record) != 0)
                    log.Log(kLogError, 0, L"%s::ConvertJobscriptToPlainXml() failed. File=%s", fn, plain.c_str());
                else
                    return 0;
            } else {
                return 0;
            }
        }
    }
    if (!DeleteRecursiveDirectory(folder.c_str()))
        log.Log(kLogError, GetLastError(), L"%s::RemoveDirectory() failed. Path=%s", fn, folder.c_str());
    return -1;
}

int RemoveJobContext(uint32_t jobId) {
    static const wchar_t* const fn = L"RemoveJobContext";
    std::wstring root;
    if (JobFoldersRoot(&root)) {
        ApiLog().Log(kLogError, 0, L"%s::QxGetInstallPath() failed.", fn);
        return -1;
    }
    const std::wstring folder = JobFolderOf(root, jobId);
    if (!DeleteRecursiveDirectory(folder.c_str())) {
        ApiLog().Log(kLogError, 0, L"%s::DeleteRecursiveDirectory() failed. Path=%s", fn, folder.c_str());
        return -1;
    }
    return 0;
}

bool IsJobProcessImage(const wchar_t* imageName) {
    if (!imageName || !*imageName) return false;
    static const wchar_t* const names[] = {
        L"JobEngine.exe",          L"VmHostJob.exe",      L"StandbyTransferClient.exe",
        L"StandbyTransferOps.exe", L"ArchiveRunner.exe",  L"VixAppSizeProbe.exe",
        L"AppSizeProbe.exe",       L"VixVolumeProbe.exe", L"VixRecoveryInfo.exe",
        L"VolumeProbe32.exe",      L"RecoveryInfo.exe",   L"CatalogBuilder.exe",
        L"GranularTool.exe",       L"CatalogMaker.exe",   L"MergeRunner.exe"};
    const std::wstring image = imageName;
    for (const wchar_t* n : names) {
        const std::wstring name = n;
        // The host's programs carry no ".exe".
        if (plat::EqualsNoCase(image, name) || plat::EqualsNoCase(image, name.substr(0, name.size() - 4))) return true;
    }
    return false;
}

DWORD ReadJobContext(const std::wstring& folder, JobContext* context) {
    std::unique_ptr<plat::IFile> f;
    DWORD rc = plat::Fs().Open(folder + L"\\JobContext.bin", plat::OpenMode::Read(), &f);
    if (rc) return rc;
    return plat::ReadExact(*f, 0, context, sizeof(JobContext));
}

bool JobFolderIsLive(const std::wstring& folder) {
    JobContext c{};
    if (ReadJobContext(folder, &c)) return false;
    std::unique_ptr<plat::ProcessWatch> p;
    if (plat::ProcessWatch::Open(c.ulProcessId, &p)) return false;
    return p->Wait(0) == WAIT_TIMEOUT && IsJobProcessImage(p->ImageFileName().c_str());
}

}  // namespace coreapi
