// The disk and volume map of a virtual machine session.
#include <cstring>
#include <memory>
#include <new>

#include "CfgReader.h"
#include "Coding.h"
#include "CoreApiDiskVolumeMap.h"
#include "CoreApiMain.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "ModuleLog.h"
#include "RestPoints/RestPoint.h"
#include "Text.h"

namespace coreapi {

namespace {

// Map files are small: one header and a few entries per disk.
constexpr uint32_t kMaxDmiPayload = 64u << 20;

struct DiskEntry {
    uint32_t id = 0;
    std::wstring file;
    uint64_t value = 0;
};

class DiskVolumeMap final : public IDiskVolumeMap {
public:
    DiskVolumeMap() : log_(L"CoreApi") {}

    DWORD GetDiskVolMap(const std::wstring& destination, const std::wstring& sessionFolder,
                        std::vector<VM_DISK_VOL_MAP>& disks) override {
        const wchar_t* fn = L"DiskVolumeMap::GetDiskVolMap";
        const std::wstring folder = SessionPath(destination, sessionFolder);
        std::vector<DiskEntry> entries;
        if (const DWORD rc = ReadMap(folder + L"VMDiskMapInfo.DMI", entries)) return rc;
        const size_t first = disks.size();
        for (size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].id == 0) continue;
            VM_DISK_VOL_MAP d;
            d.diskNumber = static_cast<uint32_t>(k);
            d.diskId = entries[k].id;
            d.diskValue = entries[k].value;
            d.diskFile = entries[k].file;
            const size_t bracket = d.diskFile.find(L']');
            if (bracket != std::wstring::npos) d.datastore = d.diskFile.substr(0, bracket + 1);
            disks.push_back(std::move(d));
        }
        const std::wstring config = folder + L"AdrConfigure.xml";
        ICfgReader* reader = nullptr;
        if (!CreateCfgReader(&reader) || !reader) {
            log_.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot read [%s]", fn, config.c_str());
            return 0;
        }
        CfgDiskList cfgDisks;
        CfgVolumeList cfgVolumes;
        const DWORD rc = reader->Init(config.c_str(), nullptr);
        const BOOL got = rc == 0 && reader->GetDiskLayout(&cfgDisks, &cfgVolumes);
        ReleaseCfgReader(reader);
        if (!got) {
            log_.Log(kLogError, rc ? rc : ERROR_INVALID_DATA, L"%s: Cannot read [%s]", fn, config.c_str());
            return 0;
        }
        // Each volume's extents are the disk extents that name its GUID; a
        // disk's identifier in the map file is the configuration's second disk value.
        for (const auto& volume : cfgVolumes) {
            if (!volume) continue;
            for (const auto& disk : cfgDisks) {
                if (!disk) continue;
                for (const auto& extent : disk->Extents) {
                    if (std::memcmp(&extent.VolumeGuid, &volume->VolumeGuid, sizeof(GUID)) != 0) continue;
                    for (size_t i = first; i < disks.size(); ++i)
                        if (disks[i].diskId == disk->DiskValue2) {
                            disks[i].diskNumber = disk->DiskNumber;
                            disks[i].volumes.push_back({volume->Value1, volume->Name});
                            break;
                        }
                }
            }
        }
        return 0;
    }

    void Release() override { delete this; }

private:
    ~DiskVolumeMap() = default;

    std::wstring SessionPath(const std::wstring& destination, const std::wstring& sessionFolder) {
        std::wstring root, folder;
        if (const DWORD rc =
                QxGetSessPathByNo(destination, SessionNumberOfReference(sessionFolder), root, folder, FALSE)) {
            log_.Log(kLogError, rc, L"%s: Cannot find the session[%s, %s]", L"DiskVolumeMap::GetSeesionPath",
                     destination.c_str(), sessionFolder.c_str());
            return L"";
        }
        return WithSeparator(folder);
    }

    // Every length and count of the file is checked against what was read:
    // nothing is read past the payload.
    DWORD ReadMap(const std::wstring& path, std::vector<DiskEntry>& entries) {
        std::unique_ptr<plat::IFile> file;
        if (const DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file)) {
            log_.Log(kLogError, rc, L"CreateFile fail [%s]", path.c_str());
            return kDiskMapUnreadable;
        }
        unsigned char head[4] = {};
        size_t done = 0;
        DWORD rc = file->ReadAt(0, head, 4, &done);
        const uint32_t length = plat::LoadLe<uint32_t>(head);
        if (rc || done < 4 || length == 0 || length > kMaxDmiPayload) {
            log_.Log(kLogError, rc, L"[rc, NumberOfBytesRead, ToRead, dwBytesLength]=[%d, %u, %u, %u]", rc,
                     static_cast<unsigned>(done), 4u, length);
            return kDiskMapUnreadable;
        }
        std::string payload(length, '\0');
        rc = file->ReadAt(4, payload.data(), length, &done);
        if (rc || done < length) {
            log_.Log(kLogError, rc, L"[rc, NumberOfBytesRead, ToRead]=[%d, %u, %u]", rc, static_cast<unsigned>(done),
                     length);
            return kDiskMapUnreadable;
        }
        if (length < 8) return kDiskMapUnreadable;
        const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
        const uint32_t count = plat::LoadLe<uint32_t>(p + 4);
        const size_t base = kDmiHeaderBytes - 4;  // entries start at 2572 of the file
        if (count > (length > base ? (length - base) / kDmiDiskEntryBytes : 0)) {
            log_.Log(kLogError, ERROR_INVALID_DATA, L"[rc, NumberOfBytesRead, ToRead]=[%d, %u, %u]",
                     static_cast<int>(ERROR_INVALID_DATA), static_cast<unsigned>(length),
                     static_cast<unsigned>(base + static_cast<size_t>(count) * kDmiDiskEntryBytes));
            return kDiskMapUnreadable;
        }
        for (uint32_t k = 0; k < count; ++k) {
            const unsigned char* e = p + base + static_cast<size_t>(k) * kDmiDiskEntryBytes;
            DiskEntry d;
            d.id = plat::LoadLe<uint32_t>(e);
            for (size_t c = 0; c < 3592 / 2; ++c) {
                const uint16_t ch = plat::LoadLe<uint16_t>(e + 4 + 2 * c);
                if (!ch) break;
                d.file += static_cast<wchar_t>(ch);
            }
            d.value = plat::LoadLe<uint64_t>(e + 3596);
            entries.push_back(std::move(d));
        }
        return 0;
    }

    CModuleLog log_;
};

}  // namespace

}  // namespace coreapi

extern "C" DWORD CreateIDiskVolumeMap(const NET_CONN_INFO* info, IDiskVolumeMap** out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"CreateIDiskVolumeMap";
        if (!info || !out) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreApi");
        *out = nullptr;
        if (const DWORD rc = QxCheckDestAccess(info, 0)) {
            log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, NetConnField(info->szDestPath).c_str());
            return rc;
        }
        auto* object = new (std::nothrow) coreapi::DiskVolumeMap;
        if (!object) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Failed to allocate memory for DiskVolumeMap", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *out = object;
        return 0;
    });
}
