#include "CoreApiBrowserProvider.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

#include "Coding.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Module.h"
#include "Secret.h"
#include "Text.h"
#include "VDiskMount.h"

namespace {

using BrowseProvLib::IVDBrowserProvider;

// A backup information file is a few KiB; anything beyond this is no such file.
constexpr uint64_t kMaxBackupInfoBytes = 4u << 20;

// VDiskMount, loaded once by absolute path from this library's folder.
struct VDiskMountBinding {
    plat::Library library;
    PFN_VDMountEx2 mount = nullptr;
    PFN_VDDismount dismount = nullptr;
    PFN_VDQueryMntPoint query = nullptr;
    DWORD error = 0;
};

const VDiskMountBinding& Binding() {
    static VDiskMountBinding* binding = [] {
        auto* b = new VDiskMountBinding;
        const std::wstring folder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&Binding));
        b->error = b->library.Load(folder + L"/libVDiskMount.so");
        if (b->error == 0) {
            b->mount = reinterpret_cast<PFN_VDMountEx2>(b->library.GetProc("VDMountEx2"));
            b->dismount = reinterpret_cast<PFN_VDDismount>(b->library.GetProc("VDDismount"));
            b->query = reinterpret_cast<PFN_VDQueryMntPoint>(b->library.GetProc("VDQueryMntPoint"));
            if (!b->mount || !b->dismount || !b->query) b->error = ERROR_PROC_NOT_FOUND;
        }
        return b;
    }();
    return *binding;
}

// The engine's key store, through CoreApi (loaded already by whoever loaded
// this provider): the password it keeps for a session by its number.
using PFN_SessionPassword = DWORD (*)(wchar_t* buffer, DWORD* size, const wchar_t* destination, DWORD sessionNumber);

PFN_SessionPassword SessionPasswordCall() {
    static plat::Library* library = new plat::Library;  // kept for the process's life, as CoreApi is
    static PFN_SessionPassword call = [] {
        const std::wstring folder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&SessionPasswordCall));
        if (library->Load(folder + L"/libCoreApi.so") != 0) return PFN_SessionPassword{};
        return reinterpret_cast<PFN_SessionPassword>(library->GetProc("QxIGetSessPwdFromKeyMgmtBySessNum"));
    }();
    return call;
}

// The 64-byte encryption record of an encrypted session: the password the key
// store keeps for it (UTF-16LE, at most 23 units; the images name their own
// algorithm). False when the store keeps none: a session in clear, or one whose
// password the store cannot give (no service account), which then cannot be read.
bool SessionKeyFromStore(const std::wstring& destination, DWORD number, BYTE key[64]) {
    std::memset(key, 0, 64);
    const PFN_SessionPassword call = SessionPasswordCall();
    if (!call) return false;
    wchar_t password[64] = {};
    DWORD size = 64;
    const bool found = call(password, &size, destination.c_str(), number) == 0 && password[0];
    for (size_t i = 0; found && i < 23 && password[i]; ++i) {
        plat::StoreLe<uint16_t>(&key[i * 2], static_cast<uint16_t>(password[i]));
    }
    plat::WipeSecret(password, sizeof password);
    return found;
}

// A disk signature in decimal, signed (VDiskMount's volume ID) or unsigned.
bool ParseSignature(const wchar_t* text, DWORD* out) {
    if (!text || !*text) return false;
    wchar_t* end = nullptr;
    errno = 0;
    const long long v = std::wcstoll(text, &end, 10);
    if (errno != 0 || *end != L'\0' || v < -2147483648LL || v > 4294967295LL) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// The signature in text and the bound library: false with *result set
// (ERROR_INVALID_PARAMETER, or the binding's error) when either is missing.
bool SignatureAndBinding(const wchar_t* text, DWORD* signature, const VDiskMountBinding** binding, LONG* result) {
    if (!ParseSignature(text, signature)) {
        *result = ERROR_INVALID_PARAMETER;
        return false;
    }
    const VDiskMountBinding& b = Binding();
    if (b.error != 0) {
        *result = static_cast<LONG>(b.error);
        return false;
    }
    *binding = &b;
    return true;
}

// <destination>\VStore\S<digits> into the destination and the number.
bool SplitSessionFolder(std::wstring folder, std::wstring* destination, DWORD* number) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    const std::wstring leaf = plat::FileNamePart(folder);
    if (leaf.size() < 2 || (leaf[0] != L'S' && leaf[0] != L's') || leaf.size() > 11) return false;
    DWORD n = 0;
    for (size_t i = 1; i < leaf.size(); ++i) {
        if (leaf[i] < L'0' || leaf[i] > L'9') return false;
        n = n * 10 + static_cast<DWORD>(leaf[i] - L'0');
    }
    const std::wstring store = plat::ParentPath(folder);
    if (plat::ToUpper(plat::FileNamePart(store)) != L"VSTORE") return false;
    *destination = plat::ParentPath(store);
    *number = n;
    return !destination->empty();
}

// The text of a backup information file: UTF-16LE with its byte order mark,
// or UTF-8.
std::wstring DecodeText(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        return plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return plat::FromUtf8(bytes.substr(3));
    return plat::FromUtf8(bytes);
}

class CBrowserProvider final : public IVDBrowserProvider {
public:
    ULONG Release() override {
        delete this;
        return 0;
    }

    HRESULT NoxMountDisk(const wchar_t* sessionFolder, const wchar_t* volumeName, const wchar_t* mountPoint,
                         const wchar_t* user, const wchar_t* password, const wchar_t* extra,
                         std::wstring* diskSignature, LONG* result) override {
        if (!sessionFolder || !volumeName || !mountPoint || !diskSignature || !result) return E_INVALIDARG;
        diskSignature->clear();
        std::wstring destination;
        DWORD number = 0;
        if (!SplitSessionFolder(sessionFolder, &destination, &number)) {
            *result = ERROR_INVALID_PARAMETER;
            return S_OK;
        }
        const VDiskMountBinding& b = Binding();
        if (b.error != 0) {
            *result = static_cast<LONG>(b.error);
            return S_OK;
        }
        // An encrypted session is read with the password the engine keeps for it.
        BYTE key[64];
        const bool encrypted = SessionKeyFromStore(destination, number, key);
        VDMountConn conn{destination.c_str(), user && *user ? user : nullptr,
                         password && *password ? password : nullptr, number, encrypted ? key : nullptr};
        wchar_t id[16] = {};
        const DWORD rc = b.mount(&conn, volumeName, mountPoint, id, 16, 1, nullptr);
        plat::WipeSecret(key, sizeof key);
        *result = static_cast<LONG>(rc);
        if (rc == 0) *diskSignature = id;
        return S_OK;
    }

    HRESULT NoxDisMountDisk(const wchar_t* diskSignature, LONG* result) override {
        if (!diskSignature || !result) return E_INVALIDARG;
        DWORD signature = 0;
        const VDiskMountBinding* bound = nullptr;
        if (!SignatureAndBinding(diskSignature, &signature, &bound, result)) return S_OK;
        const VDiskMountBinding& b = *bound;
        // VDiskMount names a disk by its signature as signed decimal text.
        const std::wstring id = plat::Format(L"%d", static_cast<int32_t>(signature));
        *result = static_cast<LONG>(b.dismount(id.c_str()));
        return S_OK;
    }

    HRESULT NoxQueryXML(const wchar_t* query, std::wstring* xml, LONG* result) override {
        if (!query || !xml || !result) return E_INVALIDARG;
        xml->clear();
        DWORD signature = 0;
        const VDiskMountBinding* bound = nullptr;
        if (!SignatureAndBinding(query, &signature, &bound, result)) return S_OK;
        const VDiskMountBinding& b = *bound;
        VDMountSearch search{};
        search.dwFlags = VDSEARCH_VOLUME_ID;
        search.dwVolumeId = signature;
        std::vector<wchar_t> folder(520);
        VDMountResultEntry entry{folder.data(), nullptr, nullptr, 0};
        VDMountResult found{1, &entry};
        DWORD rc = b.query(&search, &found);
        if (rc == ERROR_MORE_DATA || (rc == 0 && found.dwCount == 0)) rc = ERROR_FILE_NOT_FOUND;
        if (rc != 0) {
            *result = static_cast<LONG>(rc);
            return S_OK;
        }
        const std::wstring file = plat::JoinPath(folder.data(), L"BackupInfo.XML");
        uint64_t size = 0;
        rc = plat::GetFileSize64(file, &size);
        if (rc == 0 && size > kMaxBackupInfoBytes) rc = ERROR_FILE_TOO_LARGE;
        std::string bytes;
        if (rc == 0) rc = plat::ReadWholeFile(file, &bytes);
        if (rc == 0 && bytes.size() > kMaxBackupInfoBytes) rc = ERROR_FILE_TOO_LARGE;
        if (rc == 0) *xml = DecodeText(bytes);
        *result = static_cast<LONG>(rc);
        return S_OK;
    }
};

}  // namespace

extern "C" HRESULT NoxCreateBrowserProvider(IVDBrowserProvider** out) {
    return plat::GuardExport(
        plat::kSilentExports, [](const plat::ExportEscape& e) { return e.noMemory ? E_OUTOFMEMORY : E_FAIL; },
        [&]() -> HRESULT {
            if (!out) return E_INVALIDARG;
            *out = new (std::nothrow) CBrowserProvider;
            return *out ? S_OK : E_OUTOFMEMORY;
        });
}
