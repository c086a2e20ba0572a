#include "Bitmap/SessionBitmap.h"

#include <cstring>
#include <cwctype>
#include <new>

#include "Coding.h"
#include "Errors.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "Text.h"

namespace {

constexpr DWORD kEInvalidArg = 0x80070057u;
constexpr DWORD kEOutOfMemory = 0x8007000Eu;
constexpr size_t kHead = sizeof(VhdTools::SectorBitmapHead);

}  // namespace

// ---- One bitmap file ------------------------------------------------------------------------------

CDiskBmpFileRD::CDiskBmpFileRD() : header_{} {}

CDiskBmpFileRD::~CDiskBmpFileRD() {
    file_.reset();
    path_.clear();
}

DWORD CDiskBmpFileRD::Release() {
    delete this;
    return 0;
}

DWORD CDiskBmpFileRD::Init(const std::wstring& path) {
    if (path.empty()) return kEInvalidArg;
    CModuleLog& log = GetModuleLog();
    file_.reset();
    path_.clear();
    DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file_);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"CDiskBmpFileRD::Init, Open bitmap file failed, path = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    uint64_t size = 0;
    rc = file_->GetSize(&size);
    if (rc != ERROR_SUCCESS) return rc;
    if (size < BITMAP_HEADER_SIZE) {
        log.Log(kLogError, 0, L"CDiskBmpFileRD::Init, bitmap size < BITMAP_HEADER_SIZE, size = %I64d",
                static_cast<int64_t>(size));
        file_.reset();
        return 0xFFFFFFFFu;
    }
    rc = ReadBmpHeader();
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"CDiskBmpFileRD::Init, read header failed, rc = %d", rc);
        file_.reset();
        return rc;
    }
    path_ = path;
    return ERROR_SUCCESS;
}

DWORD CDiskBmpFileRD::ReadBmpHeader() {
    uint8_t raw[BITMAP_HEADER_SIZE];
    DWORD rc = plat::ReadExact(*file_, 0, raw, sizeof raw);
    if (rc != ERROR_SUCCESS) {
        GetModuleLog().Log(kLogError, rc, L"CDiskBmpFileRD::ReadBmpHeader, read file failed, rc = %d", rc);
        return rc;
    }
    header_.Version = plat::LoadLe<uint32_t>(raw);
    header_.Differencing = plat::LoadLe<uint32_t>(raw + 4);
    header_.TotalSectors = plat::LoadLe<int64_t>(raw + 8);
    std::memcpy(header_.Reserved, raw + 16, sizeof header_.Reserved);
    return ERROR_SUCCESS;
}

DWORD CDiskBmpFileRD::GetHeader(BITMAP_HEADER* header) {
    if (!header) return kEInvalidArg;
    *header = header_;
    return ERROR_SUCCESS;
}

DWORD CDiskBmpFileRD::GetTotalSectors(int64_t* total) {
    if (!total) return kEInvalidArg;
    *total = header_.TotalSectors;
    return ERROR_SUCCESS;
}

DWORD CDiskBmpFileRD::GetBitmap(int64_t startSector, uint32_t cbData, void* buffer) {
    if (!buffer) return kEInvalidArg;
    if (!file_) return ERROR_INVALID_HANDLE;
    CModuleLog& log = GetModuleLog();
    const int64_t total = header_.TotalSectors;
    if (startSector < 0 || startSector > total) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER,
                L"CDiskBmpFileRD::GetBitmap, starting_sec < 0 || > total_secs, starting = 0x%I64X", startSector);
        return ERROR_INVALID_PARAMETER;
    }
    const int64_t first = startSector & ~int64_t{7};
    const int64_t remaining = total - first;
    const uint64_t need = (static_cast<uint64_t>(remaining) + 7) / 8;
    uint32_t cb = cbData;
    if (cb > need) cb = static_cast<uint32_t>(need);
    auto* head = static_cast<VhdTools::SectorBitmapHead*>(buffer);
    uint8_t* data = static_cast<uint8_t*>(buffer) + kHead;
    size_t done = 0;
    DWORD rc = file_->ReadAt(BITMAP_HEADER_SIZE + static_cast<uint64_t>(startSector / 8), data, cb, &done);
    if (rc != ERROR_SUCCESS) return rc;
    if (done != cb) {
        log.Log(kLogError, 0,
                L"CDiskBmpFileRD::GetBitmap, ToRead != cbRead, startoffset = %I64d, cbToRead = %d, cbRead = %d",
                startSector, cb, static_cast<uint32_t>(done));
        return 0xFFFFFFFFu;
    }
    head->FirstSector = static_cast<uint64_t>(first);
    const uint64_t bits = uint64_t{cb} * 8;
    head->SectorCount = bits < static_cast<uint64_t>(remaining) ? bits : static_cast<uint64_t>(remaining);
    return ERROR_SUCCESS;
}

// ---- The OR of several ------------------------------------------------------------------------------

CDiskBmpReader_OR::CDiskBmpReader_OR(std::vector<VhdTools::IDiskBmpReader*> members, uint32_t capacity)
    : capacity_(capacity) {
    if (members.empty()) throw static_cast<uint32_t>(kEInvalidArg);
    try {
        scratch_.resize(size_t{capacity} + kHead);
    } catch (const std::bad_alloc&) {
        GetModuleLog().Log(kLogError, 0, L"CDiskBmpReader_OR::alloc mem failed, size = %d", capacity + kHead);
        throw static_cast<uint32_t>(kEOutOfMemory);
    }
    members_ = std::move(members);
}

CDiskBmpReader_OR::~CDiskBmpReader_OR() {
    std::vector<uint8_t>().swap(scratch_);
    for (VhdTools::IDiskBmpReader* m : members_) {
        if (m) m->Release();
    }
}

DWORD CDiskBmpReader_OR::Release() {
    delete this;
    return 0;
}

DWORD CDiskBmpReader_OR::GetTotalSectors(int64_t* total) {
    if (members_.empty() || !total) return kEInvalidArg;
    return members_[0]->GetTotalSectors(total);
}

DWORD CDiskBmpReader_OR::GetBitmap(int64_t startSector, uint32_t cbData, void* buffer) {
    if (!buffer) return kEInvalidArg;
    CModuleLog& log = GetModuleLog();
    DWORD rc = members_[0]->GetBitmap(startSector, cbData, buffer);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"CDiskBmpReader_OR::the first VHD, get bitmap failed, rc = %d", rc);
        return rc;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer) + kHead;
    for (size_t i = 1; i < members_.size(); ++i) {
        if (cbData > capacity_) {
            try {
                scratch_.resize(size_t{cbData} + kHead);
            } catch (const std::bad_alloc&) {
                log.Log(kLogError, 0, L"CDiskBmpReader_OR::realloc mem failed, size = %d", cbData + kHead);
                return kEOutOfMemory;
            }
            capacity_ = cbData;
        }
        std::memset(scratch_.data(), 0, scratch_.size());
        rc = members_[i]->GetBitmap(startSector, cbData, scratch_.data());
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"CDiskBmpReader_OR::the %d VHD (from 0), get bitmap failed, rc = %d",
                    static_cast<int>(i), rc);
            return rc;
        }
        const auto* head = reinterpret_cast<const VhdTools::SectorBitmapHead*>(scratch_.data());
        uint64_t bytes = (head->SectorCount + 7) / 8;
        if (bytes > cbData) bytes = cbData;  // never past the caller's buffer
        const uint8_t* in = scratch_.data() + kHead;
        for (uint64_t j = 0; j < bytes; ++j) out[j] |= in[j];
    }
    return ERROR_SUCCESS;
}

// ---- Names and paths ------------------------------------------------------------------------------

std::wstring MakeSessionName(uint32_t sessNum) { return plat::Format(L"S%010u", sessNum); }

bool GetRootAndSessNumFromPath(const std::wstring& sessionFolder, std::wstring& root, uint32_t& sessNum) {
    size_t cut = sessionFolder.find_last_of(L'\\');
    std::wstring last = cut == std::wstring::npos ? sessionFolder : sessionFolder.substr(cut + 1);
    if (last.size() < 2 || (last[0] != L'S' && last[0] != L's')) return false;
    uint64_t n = 0;
    size_t i = 1;
    for (; i < last.size() && i <= 10 && std::iswdigit(last[i]); ++i)
        n = n * 10 + static_cast<uint64_t>(last[i] - L'0');
    if (i == 1 || n > 0x7FFFFFFF) return false;
    size_t at = sessionFolder.find(L"VStore");
    if (at != std::wstring::npos && at > 1) {
        root = sessionFolder.substr(0, at - 1);
    } else {
        root.clear();
    }
    sessNum = static_cast<uint32_t>(n);
    return true;
}
