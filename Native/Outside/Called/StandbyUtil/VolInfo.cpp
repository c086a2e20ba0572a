#include "VolInfo.h"

#include <cstring>
#include <new>
#include <vector>

#include "CfgReader.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Helpers.h"

namespace {

void CopyText(char16_t* out, size_t capacity, const std::wstring& text) {
    size_t n = 0;
    for (; n + 1 < capacity && n < text.size(); ++n) out[n] = static_cast<char16_t>(text[n]);
    out[n] = 0;
}

class VolInfo : public StandbyUtil::IVolInfo {
public:
    explicit VolInfo(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void Release() override { delete this; }
    const StandbyUtil::VolInfoRecord* GetVolume() override {
        return reinterpret_cast<const StandbyUtil::VolInfoRecord*>(bytes_.data());
    }

private:
    std::vector<uint8_t> bytes_;
};

struct ReaderOwner {
    ICfgReader* r = nullptr;
    ~ReaderOwner() { ReleaseCfgReader(r); }
};

}  // namespace

extern "C" DWORD GetVolInfo(const wchar_t* volumeGuid, const wchar_t* adrConfigure,
                            StandbyUtil::IDrVolCallback* callback, StandbyUtil::IVolInfo** info) {
    return plat::GuardExport(plat::kSilentExports,
                             plat::EscapeCodes<DWORD>{ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_FUNCTION}, [&]() -> DWORD {
                                 if (!volumeGuid || !adrConfigure || !callback || !info) return ERROR_INVALID_PARAMETER;
                                 *info = nullptr;
                                 ReaderOwner reader;
                                 if (!CreateCfgReader(&reader.r) || !reader.r) return ERROR_NOT_ENOUGH_MEMORY;
                                 DWORD rc = reader.r->Init(adrConfigure, nullptr);
                                 if (rc != ERROR_SUCCESS) return rc;
                                 CfgDiskList disks;
                                 CfgVolumeList volumes;
                                 if (!reader.r->GetDiskLayout(&disks, &volumes)) return ERROR_INVALID_DATA;

                                 const GUID wanted = WStrToGuid(volumeGuid);
                                 const CFG_VOLUME* volume = nullptr;
                                 for (const auto& v : volumes) {
                                     if (v && std::memcmp(&v->VolumeGuid, &wanted, sizeof(GUID)) == 0) {
                                         volume = v.get();
                                         break;
                                     }
                                 }
                                 if (!volume || GuidToBracedUpper(wanted) == GuidToBracedUpper(GUID{}))
                                     return ERROR_FILE_NOT_FOUND;

                                 std::vector<StandbyUtil::VolExtentRecord> extents;
                                 for (const auto& d : disks) {
                                     if (!d) continue;
                                     for (const CFG_DISK_EXTENT& e : d->Extents) {
                                         if (std::memcmp(&e.VolumeGuid, &wanted, sizeof(GUID)) != 0) continue;
                                         StandbyUtil::VolExtentRecord x{};
                                         std::wstring path;
                                         if (callback->GetDiskPathBySig(d->MbrSignature, &path) != ERROR_SUCCESS)
                                             path.clear();
                                         CopyText(x.DiskPath, 262, path);
                                         x.DiskSignature = d->MbrSignature;
                                         x.VolumeStart = static_cast<uint64_t>(e.StartingOffset);
                                         x.Length = static_cast<uint64_t>(e.Length);
                                         x.OrderKey = static_cast<uint64_t>(e.VolumeOffset);
                                         extents.push_back(x);
                                     }
                                 }
                                 std::vector<uint8_t> bytes(sizeof(StandbyUtil::VolInfoRecord) +
                                                            extents.size() * sizeof(StandbyUtil::VolExtentRecord));
                                 StandbyUtil::VolInfoRecord head{};
                                 CopyText(head.VolumeGuid, 40, GuidToBracedUpper(volume->VolumeGuid));
                                 CopyText(head.Name, 262, volume->Name);
                                 head.Flags = volume->BackedUp ? 0 : StandbyUtil::kVolNotBackedUp;
                                 head.ExtentCount = static_cast<uint32_t>(extents.size());
                                 std::memcpy(bytes.data(), &head, sizeof(head));
                                 if (!extents.empty())
                                     std::memcpy(bytes.data() + sizeof(head), extents.data(),
                                                 extents.size() * sizeof(extents[0]));
                                 *info = new VolInfo(std::move(bytes));
                                 return ERROR_SUCCESS;
                             });
}
