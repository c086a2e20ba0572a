#include "Hyperv/DrVolCallback.h"

#include "Bitmap/SessionBitmap.h"
#include "Errors.h"
#include "Files.h"
#include "Hyperv/StandbyRoots.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "VhdFile.h"

namespace {

constexpr DWORD kEInvalidArg = 0x80070057u;
constexpr DWORD kENotImpl = 0x80004001u;
constexpr DWORD kGenericRead = 0x80000000u;

struct ReaderOwner {
    IVHDFile* r = nullptr;
    ~ReaderOwner() {
        if (r) r->Release();
    }
};

}  // namespace

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && IsEqualNoCase(text.substr(text.size() - tail.size()), tail);
}

bool IsVhdOrAvhd(const std::wstring& path) { return EndsWithNoCase(path, L".vhd") || EndsWithNoCase(path, L".avhd"); }

CDrVolCbImp::~CDrVolCbImp() {
    vm_.reset();
    operation_.reset();
}

DWORD CDrVolCbImp::GetDiskFact(uint32_t what, uint32_t* out) {
    (void)what;
    (void)out;
    return kENotImpl;
}

DWORD CDrVolCbImp::Init(const wchar_t* vmGuid, const wchar_t* secondSnapshot, const wchar_t* currentSnapshot) {
    CModuleLog& log = GetModuleLog();
    if (!vmGuid) return kEInvalidArg;
    vmGuid_ = vmGuid;
    secondSnapshot_ = secondSnapshot ? secondSnapshot : L"";
    currentSnapshot_ = currentSnapshot ? currentSnapshot : L"";
    if (currentSnapshot_.empty())
        log.Log(kLogInfo, 0, L"CDrVolCbImp::Init, input CurrSnapshotID is empty, indicate snapshot NOW");
    vm_.reset();
    operation_.reset(OpenHyperVOperation(L"", L"", L""));
    if (!operation_) {
        log.Log(kLogError, 0xFFFFFFFFu, L"CDrVolCbImp::Init, OpenHyperVOperation failed");
        return 0xFFFFFFFFu;
    }
    vm_.reset(operation_->GetVmByGuid(vmGuid_.c_str()));
    if (!vm_) {
        log.Log(kLogError, 0xFFFFFFFEu, L"CDrVolCbImp::Init, GetVmByGuid failed");
        return 0xFFFFFFFEu;
    }
    return ERROR_SUCCESS;
}

DWORD CDrVolCbImp::Init(const wchar_t* vmGuid, const wchar_t* currentSnapshot) {
    return Init(vmGuid, L"", currentSnapshot);
}

DWORD CDrVolCbImp::GetImages(std::vector<std::wstring>& images) {
    images.clear();
    DWORD rc = ERROR_SUCCESS;
    if (!currentSnapshot_.empty()) {
        HypervCtl::IHvSnapshot* raw = nullptr;
        rc = vm_->GetSnapshotByGuid(currentSnapshot_.c_str(), &raw);
        std::unique_ptr<HypervCtl::IHvSnapshot> snapshot(raw);
        if (rc != ERROR_SUCCESS || !snapshot) return rc != ERROR_SUCCESS ? rc : 0xFFFFFFFFu;
        rc = snapshot->GetDiskImages(&images);
    } else {
        rc = vm_->GetDiskImages(&images);
    }
    if (rc != ERROR_SUCCESS) return rc;
    return images.empty() ? 0xFFFFFFFFu : ERROR_SUCCESS;
}

DWORD CDrVolCbImp::GetDiskPathBySig(uint32_t signature, std::wstring* path) {
    CModuleLog& log = GetModuleLog();
    if (!vm_ || !path) return kEInvalidArg;
    path->clear();
    std::vector<std::wstring> images;
    DWORD rc = GetImages(images);
    if (rc != ERROR_SUCCESS) return rc;
    for (const std::wstring& image : images) {
        ReaderOwner reader;
        rc = CreateVHDFileEx(image.c_str(), kGenericRead, FILE_SHARE_READ, nullptr, &reader.r);
        if (rc == ERROR_SHARING_VIOLATION) {
            log.Log(kLogInfo, rc, L"CDrVolCbImp::GetDiskPathBySig, try with share_rw");
            rc = CreateVHDFileEx(image.c_str(), kGenericRead, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, &reader.r);
        }
        if (rc != ERROR_SUCCESS || !reader.r) {
            log.Log(kLogWarning, rc, L"CDrVolCbImp::GetDiskPathBySig, open image failed, skip it, path = %s, rc = %d",
                    image.c_str(), rc);
            continue;
        }
        DWORD id = 0;
        rc = reader.r->GetDiskID(&id);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"CDrVolCbImp::GetDiskPathBySig, GetDiskID failed, path = %s, rc = %d",
                    image.c_str(), rc);
            return rc;
        }
        if (id == signature) {
            *path = image;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD CDrVolCbImp::GetRootPath(std::wstring* dir) {
    CModuleLog& log = GetModuleLog();
    if (!vm_ || !dir) return kEInvalidArg;
    std::vector<std::wstring> images;
    DWORD rc = GetImages(images);
    if (rc != ERROR_SUCCESS) return rc;
    for (const std::wstring& image : images) {
        if (!IsVhdOrAvhd(image)) continue;
        *dir = plat::ParentPath(image);
        log.Log(kLogInfo, 0, L"CDrVolCbImp::GetRootPath, vm_guid = %s, snap_guid = %s, dir = %s", vmGuid_.c_str(),
                currentSnapshot_.c_str(), dir->c_str());
        std::wstring root, header, sessionDir;
        uint32_t sess = 0;
        if (GetRootAndSessNumFromPath(*dir, root, sess) && GetHeaderRoot(root, header) == ERROR_SUCCESS &&
            HA_GetQxSessPathByRootAndNum(header, sess, sessionDir) == ERROR_SUCCESS) {
            *dir = sessionDir;
            log.Log(kLogInfo, 0, L"CDrVolCbImp::GetRootPath, the dir get is %s", dir->c_str());
        } else {
            log.Log(kLogInfo, 0, L"CDrVolCbImp::GetRootPath, not a session folder of a root, keep %s", dir->c_str());
        }
        return ERROR_SUCCESS;
    }
    log.Log(kLogError, 0xFFFFFFFEu, L"CDrVolCbImp::GetRootPath, does not find vhd or avhd from images");
    return 0xFFFFFFFEu;
}
