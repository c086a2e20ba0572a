/*
 * Reads machine records from ini files and hands them out through a chain of objects: the
 * operation finds a record file, a Vm reads it, and a Snapshot reads one section of it. A Vm keeps
 * just the file path, and a Snapshot the path and its GUID, so neither needs the object that made
 * it to stay alive. Changes to a record show up at the next call that reads it.
 */
#include "HypervCtl.h"

#include <new>

#include "DataRoot.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Ini.h"
#include "Text.h"

namespace HypervCtl {
namespace {

// Marks a value that is missing from the record (never a real path or GUID).
constexpr const wchar_t* kMissing = L"\x1";

std::wstring RecordFolder() { return plat::FromUtf8(plat::DataRootFolder("HypervCtl")); }

// The values key0, key1, ... of a section, up to the first missing one.
std::vector<std::wstring> NumberedValues(const std::wstring& section, const std::wstring& key,
                                         const std::wstring& file) {
    std::vector<std::wstring> values;
    // The numbering must start at 0 and have no gap: with Image0 and Image2 present, only Image0
    // is returned. A key with an empty value doesn't end the list, because empty differs from
    // kMissing.
    for (size_t i = 0;; ++i) {
        std::wstring v = plat::GetPrivateProfileString(section, key + std::to_wstring(i), kMissing, file);
        if (v == kMissing) break;
        values.push_back(std::move(v));
    }
    return values;
}

class Snapshot : public IHvSnapshot {
public:
    Snapshot(std::wstring file, std::wstring guid) : file_(std::move(file)), guid_(std::move(guid)) {}
    // Answers from memory, so it succeeds even after the snapshot has left the record.
    DWORD GetGuid(std::wstring* guid) override {
        if (!guid) return ERROR_INVALID_PARAMETER;
        *guid = guid_;
        return ERROR_SUCCESS;
    }
    DWORD GetParentGuid(std::wstring* guid) override {
        if (!guid) return ERROR_INVALID_PARAMETER;
        std::wstring v = plat::GetPrivateProfileString(guid_, L"Parent", kMissing, file_);
        if (v == kMissing) {
            // A missing Parent key has two meanings: the section exists and the snapshot has no
            // parent, which gives an empty string, or the whole section is gone.
            if (!Exists()) return ERROR_NOT_FOUND;
            v.clear();
        }
        *guid = v;
        return ERROR_SUCCESS;
    }
    DWORD GetDiskImages(std::vector<std::wstring>* images) override {
        if (!images) return ERROR_INVALID_PARAMETER;
        // NumberedValues returns an empty list both for a section without images and for an absent
        // one; this check tells them apart.
        if (!Exists()) return ERROR_NOT_FOUND;
        *images = NumberedValues(guid_, L"Image", file_);
        return ERROR_SUCCESS;
    }

private:
    // Looks for the snapshot's own section, not for its entry under [Snapshots]; a GUID listed
    // there without a section counts as not existing.
    bool Exists() const {
        for (const std::wstring& s : plat::GetPrivateProfileSectionNames(file_)) {
            if (plat::EqualsNoCase(s, guid_)) return true;
        }
        return false;
    }
    std::wstring file_, guid_;
};

class Vm : public IHvVm {
public:
    explicit Vm(std::wstring file) : file_(std::move(file)) {}
    DWORD GetName(std::wstring* name) override { return Value(L"Name", name); }
    DWORD GetDataFolder(std::wstring* folder) override { return Value(L"DataFolder", folder); }
    DWORD GetDiskImages(std::vector<std::wstring>* images) override {
        if (!images) return ERROR_INVALID_PARAMETER;
        *images = NumberedValues(L"VM", L"Image", file_);
        return ERROR_SUCCESS;
    }
    DWORD GetSnapshotByGuid(const wchar_t* guid, IHvSnapshot** snapshot) override {
        if (!guid || !snapshot) return ERROR_INVALID_PARAMETER;
        *snapshot = nullptr;
        // The new object takes the GUID as the record spells it, not as the caller typed it:
        // asking for "bbbb-2" can give a snapshot whose GetGuid returns "BBBB-2".
        for (const std::wstring& g : NumberedValues(L"Snapshots", L"Snapshot", file_)) {
            if (plat::EqualsNoCase(g, guid)) {
                *snapshot = new (std::nothrow) Snapshot(file_, g);
                return *snapshot ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        return ERROR_NOT_FOUND;
    }
    DWORD GetSnapshots(std::vector<IHvSnapshot*>* snapshots) override {
        if (!snapshots) return ERROR_INVALID_PARAMETER;
        // Drops old pointers without deleting them, so a caller reusing the vector must delete its
        // objects first.
        snapshots->clear();
        for (const std::wstring& g : NumberedValues(L"Snapshots", L"Snapshot", file_)) {
            auto* s = new (std::nothrow) Snapshot(file_, g);
            if (!s) {
                // The result is all or nothing: on failure the objects made so far are deleted and
                // the caller gets an empty vector.
                for (IHvSnapshot* made : *snapshots) delete made;
                snapshots->clear();
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            snapshots->push_back(s);
        }
        return ERROR_SUCCESS;
    }

private:
    // A missing key gives ERROR_SUCCESS and an empty string, so callers can't tell it from an
    // empty value.
    DWORD Value(const wchar_t* key, std::wstring* out) {
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = plat::GetPrivateProfileString(L"VM", key, L"", file_);
        return ERROR_SUCCESS;
    }
    std::wstring file_;
};

class Operation : public IHvOperation {
public:
    IHvVm* GetVmByGuid(const wchar_t* guid) override {
        // The GUID names the record file: it must be one plain name.
        if (!guid || !plat::IsSingleComponent(guid)) return nullptr;
        const std::wstring file = plat::JoinPath(RecordFolder(), std::wstring(guid) + L".ini");
        plat::FileInfo info;
        // A Vm does not check that its file exists, so this is where an unknown machine is turned
        // away.
        if (plat::Fs().GetInfo(file, &info) != ERROR_SUCCESS || info.IsDirectory()) return nullptr;
        return new (std::nothrow) Vm(file);
    }
};

}  // namespace
}  // namespace HypervCtl

extern "C" HypervCtl::IHvOperation* OpenHyperVOperation(const wchar_t* host, const wchar_t* user,
                                                        const wchar_t* password) {
    return plat::GuardExport(plat::kSilentExports, static_cast<HypervCtl::IHvOperation*>(nullptr),
                             [&]() -> HypervCtl::IHvOperation* {
                                 (void)user;
                                 (void)password;
                                 // Null and an empty string both mean the local host.
                                 if (host && *host) return nullptr;
                                 return new (std::nothrow) HypervCtl::Operation();
                             });
}
