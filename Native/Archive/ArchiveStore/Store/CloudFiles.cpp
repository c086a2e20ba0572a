#include "Store/CloudFiles.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "CloudGateExports.h"
#include "Files.h"
#include "Log/Activity.h"
#include "Log/ArchiveLog.h"
#include "Paths/ArchivePaths.h"
#include "Session/CloudSession.h"

namespace archive {
namespace {
constexpr size_t kTransferUnit = 1048576;
}

BOOL CloudFileExists(const std::wstring& cloudPath) {
    CCloudSession* s = GetSession();
    CloudFileParams p = NewFileParams(1);
    int32_t rc = CloudFileInfo(s->libraryId, &s->sessionId, cloudPath.c_str(), &p);
    return (rc == 7 || rc == 8 || rc == 202) ? FALSE : TRUE;
}

BOOL CloudDownload(const std::wstring& localPath, const std::wstring& cloudPath, int32_t* openError) {
    CCloudSession* s = GetSession();
    const std::wstring temp = localPath + L".nox-dl.tmp";
    std::unique_ptr<plat::IFile> local;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    mode.share = 0;
    if (plat::Fs().Open(temp, mode, &local) != ERROR_SUCCESS) return FALSE;
    CloudFileParams p = NewFileParams(1);
    ApplyEncryption(*s, &p);
    int32_t handle = 0;
    int32_t rc = CloudOpenFile(s->libraryId, &s->sessionId, cloudPath.c_str(), &p, &handle);
    if (openError) *openError = rc;
    if (rc != 0) {
        local.reset();
        (void)plat::Fs().Delete(temp);
        return FALSE;
    }
    std::vector<char> buffer(kTransferUnit);
    uint64_t offset = 0;
    bool ok = true;
    for (;;) {
        uint64_t got = 0;
        rc = CloudReadFile(s->libraryId, &s->sessionId, handle, buffer.data(), buffer.size(), &got);
        if (rc != 0) {
            if (rc == 406) ReportActivity(kSeverityError, 7736);
            ReportCloudError(rc, cloudPath);
            ok = false;
            break;
        }
        if (got == 0) break;
        if (got > buffer.size() || plat::WriteAll(*local, offset, buffer.data(), got) != ERROR_SUCCESS) {
            ok = false;
            break;
        }
        offset += got;
    }
    if (ok && local->Sync() != ERROR_SUCCESS) ok = false;
    local.reset();
    if (CloudCloseFile(s->libraryId, &s->sessionId, handle) != 0) ok = false;
    if (ok && plat::Fs().Rename(temp, localPath, true) != ERROR_SUCCESS) ok = false;
    if (!ok) (void)plat::Fs().Delete(temp);
    return ok ? TRUE : FALSE;
}

uint32_t UploadMetaDataFileToCloud(const std::wstring& localPath, const std::wstring& cloudDirectory, int* localFault) {
    CCloudSession* s = GetSession();
    int ignored = 0;
    if (localFault == nullptr) localFault = &ignored;
    std::unique_ptr<plat::IFile> local;
    DWORD err = plat::Fs().Open(localPath, plat::OpenMode::Read(), &local);
    if (err != ERROR_SUCCESS) {
        *localFault = 1;
        ArchLog(kLogError, L"UploadMetaDataFileToCloud ::CreateFile fails %d\n", static_cast<int>(err));
        return err;
    }
    std::wstring cloudPath = cloudDirectory + L"\\" + FileNameOf(localPath);
    CloudFileParams p = NewFileParams(0);
    p.Option = kCloudFileCompress;
    ApplyEncryption(*s, &p);
    int32_t handle = 0;
    int32_t rc = CloudCreateFile(s->libraryId, &s->sessionId, cloudPath.c_str(), &p, &handle);
    if (rc != 0) {
        ArchLog(kLogError, L"UploadMetaDataFileToCloud:: CloudCreateFile fails\n");
        std::wstring source;
        (void)SourcePathOfCloudPath(cloudPath, &source);
        ReportCloudError(rc, source);
        return static_cast<uint32_t>(rc);
    }
    // A metadata file is small: a buffer of its size (the unit at most) takes the same pieces.
    uint64_t localSize = kTransferUnit;
    if (local->GetSize(&localSize) != ERROR_SUCCESS) localSize = kTransferUnit;
    std::vector<char> buffer(static_cast<size_t>(std::clamp<uint64_t>(localSize, 1, kTransferUnit)));
    uint64_t offset = 0;
    DWORD readError = 0;
    int32_t writeError = 0;
    for (;;) {
        size_t got = 0;
        readError = local->ReadAt(offset, buffer.data(), buffer.size(), &got);
        if (readError != ERROR_SUCCESS || got == 0) break;
        uint64_t written = 0;
        writeError = CloudWriteFile(s->libraryId, &s->sessionId, handle, buffer.data(), got, nullptr, &written);
        if (writeError == 0 && written != got) writeError = 410;
        if (writeError != 0) {
            if (writeError == 406) ReportActivity(kSeverityError, 7735);
            break;
        }
        offset += got;
    }
    rc = CloudCloseFile(s->libraryId, &s->sessionId, handle);
    if (rc != 0) {
        ArchLog(kLogError, L"UploadMetaDataFileToCloud:: CloudCloseFile fails\n");
        std::wstring source;
        (void)SourcePathOfCloudPath(cloudPath, &source);
        ReportCloudError(rc, source);
        return static_cast<uint32_t>(rc);
    }
    if (readError != ERROR_SUCCESS) {
        *localFault = 1;
        return readError;
    }
    return static_cast<uint32_t>(writeError);
}

}  // namespace archive
