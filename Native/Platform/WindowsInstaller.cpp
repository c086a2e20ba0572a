/*
 * Reads the summary information of installer packages and patches straight from their
 * compound-file storage, and answers product-state queries from the registry. Opening a database
 * checks the file's class id and records its path under a handle. A summary handle holds
 * properties parsed once from the file, so later property reads never touch the disk. Both kinds
 * of handle live in one process-wide table behind a mutex, which is held for lookups and changes
 * but not during file access.
 */
#include "WindowsInstaller.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Coding.h"
#include "Errors.h"
#include "Files.h"
#include "Guid.h"
#include "Registry.h"
#include "StructuredStorage.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat::msi {

// Kept as raw bytes in stored order, because MsiOpenDatabaseW compares them with memcmp against
// what the storage returns.
const uint8_t kPatchClassId[16] = {0x86, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const uint8_t kDatabaseClassId[16] = {0x84, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

namespace {

// The format id of the summary information property set.
constexpr uint8_t kSummaryFormatId[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                          0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
constexpr size_t kStreamHeader = 28;  // byte order, version, system, class id, set count
constexpr size_t kSetEntry = 20;      // format id, offset
constexpr size_t kSetHeader = 8;      // size, property count
constexpr uint32_t kMaxTextBytes = 1u << 16;

}  // namespace

// Properties parsed before a bad entry stay in the vector on failure, so callers must discard it
// unless the result is 0.
UINT ParseSummaryStream(const std::string& bytes, unsigned maxProperties,
                        std::vector<std::pair<unsigned, SummaryProperty>>* properties) {
    properties->clear();
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    if (n < kStreamHeader + kSetEntry) return ERROR_INSTALL_PACKAGE_INVALID;
    if (LoadLe<uint16_t>(p) != 0xFFFE) return ERROR_INSTALL_PACKAGE_INVALID;
    // Two sets are accepted, but only the first is read, and it must carry the summary format id.
    const uint32_t sets = LoadLe<uint32_t>(p + 24);
    if (sets < 1 || sets > 2) return ERROR_INSTALL_PACKAGE_INVALID;
    if (std::memcmp(p + kStreamHeader, kSummaryFormatId, 16) != 0) return ERROR_INSTALL_PACKAGE_INVALID;
    const uint32_t setOffset = LoadLe<uint32_t>(p + kStreamHeader + 16);
    // Testing setOffset > n first keeps the unsigned subtraction from wrapping; the later range
    // checks use the same order.
    if (setOffset > n || n - setOffset < kSetHeader) return ERROR_INSTALL_PACKAGE_INVALID;
    const uint8_t* set = p + setOffset;
    const uint32_t setSize = LoadLe<uint32_t>(set);
    const uint32_t count = LoadLe<uint32_t>(set + 4);
    if (setSize < kSetHeader || setSize > n - setOffset) return ERROR_INSTALL_PACKAGE_INVALID;
    // Dividing avoids the overflow that multiplying count by 8 could cause. A set of 48 bytes has
    // room for (48 - 8) / 8 = 5 entries at most.
    if (count > maxProperties || count > (setSize - kSetHeader) / 8) return ERROR_INSTALL_PACKAGE_INVALID;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = LoadLe<uint32_t>(set + kSetHeader + 8 * i);
        // Offsets count from the start of the set, not of the stream. Each value starts with four
        // bytes of type, which room leaves out.
        const uint32_t offset = LoadLe<uint32_t>(set + kSetHeader + 8 * i + 4);
        if (offset < kSetHeader || offset > setSize || setSize - offset < 4) return ERROR_INSTALL_PACKAGE_INVALID;
        const uint8_t* value = set + offset;
        const size_t room = setSize - offset - 4;
        SummaryProperty prop;
        prop.type = LoadLe<uint16_t>(value);
        switch (prop.type) {
            case VT_I2:
                if (room < 2) return ERROR_INSTALL_PACKAGE_INVALID;
                // Sign-extends, so a code page above 32767 comes out negative here; ReadSummary
                // undoes that.
                prop.number = LoadLe<int16_t>(value + 4);
                break;
            case VT_I4:
                if (room < 4) return ERROR_INSTALL_PACKAGE_INVALID;
                prop.number = LoadLe<int32_t>(value + 4);
                break;
            case VT_FILETIME:
                if (room < 8) return ERROR_INSTALL_PACKAGE_INVALID;
                prop.fileTime = LoadLe<uint64_t>(value + 4);
                break;
            case VT_LPSTR: {
                if (room < 4) return ERROR_INSTALL_PACKAGE_INVALID;
                const uint32_t size = LoadLe<uint32_t>(value + 4);
                // room >= 4 is already known, so room - 4 cannot wrap. With room 10, the length
                // field takes 4 and the text may have up to 6 bytes.
                if (size > room - 4 || size > kMaxTextBytes) return ERROR_INSTALL_PACKAGE_INVALID;
                prop.text.assign(reinterpret_cast<const char*>(value + 8), size);
                // The stored size counts the terminating NUL; text ends at the first one.
                const size_t nul = prop.text.find('\0');
                if (nul != std::string::npos) prop.text.resize(nul);
                break;
            }
            case VT_EMPTY:
                break;
            // The entry is dropped rather than failing the stream, so a query for its id later
            // reports VT_EMPTY, as for an absent property.
            default:
                continue;  // a type the installer never reads
        }
        properties->emplace_back(id, std::move(prop));
    }
    return 0;
}

}  // namespace plat::msi

namespace {

struct Database {
    std::wstring path;
    bool patch = false;
};
// A codePage of 0 means the package named none; TextOf then widens byte by byte.
struct Summary {
    std::vector<std::pair<unsigned, plat::msi::SummaryProperty>> properties;
    int codePage = 0;
};

// One counter numbers both maps, so a handle value identifies its kind and MsiCloseHandle can try
// each map in turn. Counting starts at 1, leaving 0 to mean no handle.
struct Handles {
    std::mutex lock;
    MSIHANDLE next = 1;
    std::map<MSIHANDLE, std::shared_ptr<Database>> databases;
    std::map<MSIHANDLE, std::shared_ptr<Summary>> summaries;
};
// Never deleted, so the table stays usable for calls made while static objects are being destroyed
// at exit.
Handles& Table() {
    static Handles* t = new Handles;
    return *t;
}

// Keeps a missing file and lack of memory apart from a damaged package; any other failure becomes
// ERROR_INSTALL_PACKAGE_INVALID.
UINT OpenPackage(const std::wstring& path, std::unique_ptr<plat::stg::Storage>* root) {
    if (!plat::PathExists(path)) return ERROR_FILE_NOT_FOUND;
    const HRESULT hr = plat::stg::Storage::OpenFile(path, root);
    if (hr == STG_E_FILENOTFOUND) return ERROR_FILE_NOT_FOUND;
    if (hr == E_OUTOFMEMORY) return ERROR_NOT_ENOUGH_MEMORY;
    if (FAILED(hr)) return ERROR_INSTALL_PACKAGE_INVALID;
    return 0;
}

UINT ReadSummary(const std::wstring& path, Summary* summary) {
    std::unique_ptr<plat::stg::Storage> root;
    if (UINT rc = OpenPackage(path, &root)) return rc;
    std::unique_ptr<plat::stg::Stream> stream;
    // A package without summary information has no properties.
    if (FAILED(root->OpenStream(L"\x05SummaryInformation", &stream))) return 0;
    // Reads at most 1 MiB. The buffer is then cut to the bytes really read, so the parser's bounds
    // checks run against actual data.
    std::string bytes(static_cast<size_t>(std::min<uint64_t>(stream->Size(), 1u << 20)), '\0');
    size_t got = 0;
    if (FAILED(stream->Read(bytes.data(), bytes.size(), &got))) return ERROR_INSTALL_PACKAGE_INVALID;
    bytes.resize(got);
    if (UINT rc = plat::msi::ParseSummaryStream(bytes, 64, &summary->properties)) return rc;
    // The mask restores the unsigned value: 65001 stored in 16 bits loads as -535, and -535 &
    // 0xFFFF is 65001 again.
    for (const auto& [id, prop] : summary->properties)
        if (id == PID_CODEPAGE && prop.type == VT_I2) summary->codePage = prop.number & 0xFFFF;
    return 0;
}

// Summary texts are the package's code page: UTF-8 (65001) and plain ASCII
// read as they are, any other byte as the Western code page's (Latin-1 for
// the letters a package uses).
std::wstring TextOf(const std::string& bytes, int codePage) {
    if (codePage == 65001) return plat::FromUtf8(bytes);
    std::wstring out;
    out.reserve(bytes.size());
    // The unsigned char matters: byte 0xE9 must become U+00E9, not a sign-extended negative value.
    for (unsigned char c : bytes) out.push_back(static_cast<wchar_t>(c));
    return out;
}

}  // namespace

// The storage is closed again on return and only the path is kept, so a summary request on this
// handle reopens the file and can fail if it has gone.
UINT MsiOpenDatabaseW(const wchar_t* path, uintptr_t persist, MSIHANDLE* database) {
    if (!path || !*path || !database) return ERROR_INVALID_PARAMETER;
    if (persist != MSIDBOPEN_READONLY && persist != MSIDBOPEN_READONLY + MSIDBOPEN_PATCHFILE)
        return ERROR_INVALID_PARAMETER;
    std::unique_ptr<plat::stg::Storage> root;
    if (UINT rc = OpenPackage(path, &root)) return rc;
    uint8_t clsid[16] = {};
    root->GetClassId(clsid);
    const bool patch = std::memcmp(clsid, plat::msi::kPatchClassId, 16) == 0;
    const bool db = std::memcmp(clsid, plat::msi::kDatabaseClassId, 16) == 0;
    // The kind must match the request both ways: a patch opens only with the patch flag, a
    // database only without it.
    if (persist & MSIDBOPEN_PATCHFILE) {
        if (!patch) return ERROR_PATCH_PACKAGE_INVALID;
    } else if (!db) {
        return ERROR_INSTALL_PACKAGE_INVALID;
    }
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    const MSIHANDLE h = t.next++;
    t.databases[h] = std::make_shared<Database>(Database{path, patch});
    *database = h;
    return 0;
}

UINT MsiGetSummaryInformationW(MSIHANDLE database, const wchar_t* path, UINT /*updateCount*/, MSIHANDLE* summary) {
    if (!summary) return ERROR_INVALID_PARAMETER;
    std::wstring file;
    auto& t = Table();
    // A non-zero database handle wins and path is then ignored.
    if (database) {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.databases.find(database);
        if (it == t.databases.end()) return ERROR_INVALID_HANDLE;
        file = it->second->path;
    } else {
        if (!path || !*path) return ERROR_INVALID_PARAMETER;
        file = path;
    }
    // Parsed before the lock is taken, so a slow file does not block other handles, and a failed
    // read uses up no handle number.
    auto s = std::make_shared<Summary>();
    if (UINT rc = ReadSummary(file, s.get())) return rc;
    std::lock_guard<std::mutex> g(t.lock);
    const MSIHANDLE h = t.next++;
    t.summaries[h] = std::move(s);
    *summary = h;
    return 0;
}

UINT MsiSummaryInfoGetPropertyW(MSIHANDLE summary, UINT property, UINT* dataType, INT* intValue, FILETIME* fileTime,
                                wchar_t* value, DWORD* cchValue) {
    std::shared_ptr<Summary> s;
    {
        auto& t = Table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.summaries.find(summary);
        if (it == t.summaries.end()) return ERROR_INVALID_HANDLE;
        // The shared copy keeps the properties alive if another thread closes the handle during
        // this call.
        s = it->second;
    }
    const plat::msi::SummaryProperty* prop = nullptr;
    // If an id occurs twice, the first entry wins.
    for (const auto& [id, p] : s->properties)
        if (id == property) {
            prop = &p;
            break;
        }
    if (dataType) *dataType = prop ? prop->type : VT_EMPTY;
    // An absent property is a success with type VT_EMPTY, not an error.
    if (!prop || prop->type == VT_EMPTY) {
        if (intValue) *intValue = 0;
        // Must run before *cchValue is zeroed, since it tests the caller's buffer size.
        if (value && cchValue && *cchValue) value[0] = L'\0';
        if (cchValue) *cchValue = 0;
        return 0;
    }
    if (prop->type == VT_I2 || prop->type == VT_I4) {
        if (intValue) *intValue = prop->number;
        return 0;
    }
    if (prop->type == VT_FILETIME) {
        if (fileTime) {
            fileTime->dwLowDateTime = static_cast<DWORD>(prop->fileTime);
            fileTime->dwHighDateTime = static_cast<DWORD>(prop->fileTime >> 32);
        }
        return 0;
    }
    const std::wstring text = TextOf(prop->text, s->codePage);
    if (!cchValue) return value ? ERROR_INVALID_PARAMETER : 0;
    // Saved before *cchValue is overwritten with the length without terminator. For "ABC" a room
    // of 3 gives ERROR_MORE_DATA and a length of 3; the caller must retry with 4. A null value
    // takes the same path, as a size query.
    const DWORD room = *cchValue;
    *cchValue = static_cast<DWORD>(text.size());
    if (!value || room <= text.size()) return ERROR_MORE_DATA;
    std::copy(text.begin(), text.end(), value);
    value[text.size()] = L'\0';
    return 0;
}

UINT MsiCloseHandle(MSIHANDLE handle) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    // Closing a database leaves summaries made from it open, since they hold their own data.
    // Closing 0 succeeds.
    if (t.databases.erase(handle) || t.summaries.erase(handle) || handle == 0) return 0;
    return ERROR_INVALID_HANDLE;
}

int MsiQueryProductStateW(const wchar_t* productCode) {
    GUID guid{};
    // Only a well-formed braced GUID gets past this, so no other text can become part of the
    // registry path below.
    if (!productCode || !plat::ParseGuid(productCode, &guid, plat::GuidBraces::kBraced) || productCode[0] != L'{')
        return INSTALLSTATE_UNKNOWN;
    const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + productCode;
    // Looks in both registry views, since 32-bit and 64-bit products register separately. The
    // key's existence alone decides; none of its values are read.
    for (DWORD view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &h) == 0) {
            RegCloseKey(h);
            return INSTALLSTATE_DEFAULT;
        }
    }
    return INSTALLSTATE_UNKNOWN;
}
