#include "Destinations/DevSigFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Destinations/DevSigFormat.h"
#include "Errors.h"
#include "Text.h"

namespace {

// A signature is 40 bytes and two entries of at most kDevMaxEntrySize bytes;
// nothing past this many bytes is ever read.
constexpr size_t kDevSigMaxImage = 64 * 1024;
// How long a writer waits for another writer of the same signature.
std::atomic<DWORD> g_lockWaitMs{5000};
// The signature holds enciphered credentials: owner-only.
constexpr unsigned kDevSigPermissions = 0600;

bool EndsWithSeparator(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

// The writer lock of the signature in folder: named after the folder's device
// and inode, so that a drive path, a volume GUID path and a POSIX path of the
// same folder meet the same lock.
DWORD AcquireWriterLock(const std::wstring& sigPath, std::unique_ptr<plat::NamedMutex>* lock) {
    std::wstring folder = plat::ParentPath(sigPath);
    if (folder.empty()) folder = L".";
    plat::FileInfo info;
    DWORD rc = plat::Fs().GetInfo(folder, &info);
    if (rc) return rc;
    if (!info.IsDirectory()) return ERROR_DIRECTORY;
    const std::wstring name =
        plat::Format(L"Global\\NoxDevSig-%I64x-%I64x", static_cast<unsigned long long>(info.device),
                     static_cast<unsigned long long>(info.inode));
    rc = plat::NamedMutex::Create(name, false, lock);
    if (rc) return rc;
    const DWORD wait = (*lock)->Wait(g_lockWaitMs.load());
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return ERROR_SUCCESS;
    lock->reset();
    return ERROR_SHARING_VIOLATION;
}

}  // namespace

DWORD CDevSigFile::SetLockWaitForTesting(DWORD milliseconds) { return g_lockWaitMs.exchange(milliseconds); }

std::wstring DevSigPathOf(const std::wstring& folder) {
    return EndsWithSeparator(folder) ? folder + kDevSigFileName : folder + L"\\" + kDevSigFileName;
}

DWORD CDevSigFile::Open(const std::wstring& path, DevSigOpen how, std::unique_ptr<CDevSigFile>* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    out->reset();
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<CDevSigFile> file(new CDevSigFile());
    file->path_ = path;
    if (how != DevSigOpen::Read) {
        const DWORD rc = AcquireWriterLock(path, &file->lock_);
        if (rc) return rc;
    }
    const DWORD rc = file->Load();
    if (rc && !(rc == ERROR_FILE_NOT_FOUND && how == DevSigOpen::WriteOpenOrCreate)) return rc;
    *out = std::move(file);
    return ERROR_SUCCESS;
}

CDevSigFile::~CDevSigFile() {
    if (lock_) lock_->Release();
}

DWORD CDevSigFile::Load() {
    image_.clear();
    std::unique_ptr<plat::IFile> f;
    DWORD rc = plat::Fs().Open(path_, plat::OpenMode::Read(), &f);
    if (rc) return rc;
    std::string bytes(kDevSigMaxImage, '\0');
    size_t done = 0;
    rc = f->ReadAt(0, bytes.data(), bytes.size(), &done);
    if (rc) return rc;
    bytes.resize(done);
    image_ = std::move(bytes);
    return ERROR_SUCCESS;
}

DWORD CDevSigFile::ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) const {
    *done = 0;
    if (offset >= image_.size()) return ERROR_SUCCESS;
    *done = std::min<uint64_t>(len, image_.size() - offset);
    std::memcpy(buffer, image_.data() + offset, *done);
    return ERROR_SUCCESS;
}

DWORD CDevSigFile::WriteAt(uint64_t offset, const void* buffer, size_t len) {
    if (!lock_) return ERROR_ACCESS_DENIED;
    if (offset + len > kDevSigMaxImage) return ERROR_INVALID_PARAMETER;
    std::string image = image_;
    if (image.size() < offset + len) image.resize(offset + len, '\0');
    std::memcpy(image.data() + offset, buffer, len);
    return Replace(image);
}

DWORD CDevSigFile::Replace(const std::string& image) {
    if (!lock_) return ERROR_ACCESS_DENIED;
    const DWORD rc = plat::WriteFileAtomic(path_, image, kDevSigPermissions);
    if (rc == ERROR_SUCCESS) {
        image_ = image;
    } else if (Load() != ERROR_SUCCESS) {
        // The rename may have happened before the failure (a folder flush that
        // failed); what the handle shows must be what the disk holds.
        image_.clear();
    }
    return rc;
}
