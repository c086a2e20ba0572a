// Loaded hives live in one process-wide table by mount name. Each holds the
// hivex handle, an exclusive lock on the hive file (so no second load, here
// or in another process, works on it meanwhile) and whether it was changed
// or found inconsistent. Every hivex call of a hive is made under its mutex.
#include "RegistryHive.h"

#include <hivex.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "Coding.h"
#include "Crypto.h"
#include "DataRoot.h"
#include "Errors.h"
#include "Files.h"
#include "Guid.h"
#include "Process.h"
#include "Text.h"

struct LoadedHive {
    std::mutex mu;
    hive_h* h = nullptr;
    std::wstring file;                  // as the caller named it
    std::unique_ptr<plat::IFile> lock;  // held open, range-locked, while loaded
    bool dirty = false;
    bool damaged = false;
    bool unloaded = false;

    // A hivex failure: "not found" answers carry errno 0; anything else means
    // the hive is not what it claims and must not be written back.
    DWORD Failed() {
        int e = errno;
        if (e == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
        damaged = true;
        return ERROR_REGISTRY_CORRUPT;
    }
};

namespace {

// Walks from node down parts[first..] with the hive's lock held, making each
// missing key with create (else ERROR_FILE_NOT_FOUND); a hivex failure gives
// the hive's code. 0 with *out set.
DWORD WalkDown(LoadedHive& hive, hive_node_h node, const std::vector<std::wstring>& parts, size_t first, bool create,
               hive_node_h* out) {
    for (size_t i = first; i < parts.size(); ++i) {
        const std::string name = plat::ToUtf8(parts[i]);
        errno = 0;
        hive_node_h child = hivex_node_get_child(hive.h, node, name.c_str());
        if (!child) {
            if (errno != 0) return hive.Failed();
            if (!create) return ERROR_FILE_NOT_FOUND;
            errno = 0;
            child = hivex_node_add_child(hive.h, node, name.c_str());
            if (!child) return hive.Failed();
            hive.dirty = true;
        }
        node = child;
    }
    *out = node;
    return ERROR_SUCCESS;
}

// Reads the value name of key into *value through decode(data, type, value):
// *value stays defaultValue when key has no such value or decode refuses it.
// 0, the read's code, or decode's.
template <typename T, typename Decode>
DWORD ReadValue(RegistryKey& key, const std::wstring& name, T* value, const T& defaultValue, Decode decode) {
    if (!value) return ERROR_INVALID_PARAMETER;
    *value = defaultValue;
    std::string data;
    DWORD type = 0;
    const DWORD rc = key.GetRawValue(name, &data, &type);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    return decode(data, type, value);
}

std::mutex g_tableMu;
std::map<std::wstring, std::shared_ptr<LoadedHive>> g_table;  // upper-cased mount name

bool SplitPath(const std::wstring& path, std::vector<std::wstring>* parts) {
    parts->clear();
    size_t start = 0;
    while (true) {
        size_t end = path.find(L'\\', start);
        std::wstring part = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.empty() || part == L"." || part == L"..") return false;
        parts->push_back(part);
        if (end == std::wstring::npos) return true;
        start = end + 1;
    }
}

DWORD CommitHive(LoadedHive& hive) {
    std::string folder = plat::DataRootFolder("hive-commit");
    static std::atomic<unsigned> counter{0};
    std::string temp = folder + "/" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + ".hive";
    if (hivex_commit(hive.h, temp.c_str(), 0) != 0) {
        DWORD rc = Win32FromErrno(errno);
        (void)plat::HostFs().Delete(plat::FromUtf8(temp));
        return rc;
    }
    std::string bytes;
    DWORD rc = plat::ReadWholeFile(plat::FromUtf8(temp), &bytes);
    (void)plat::HostFs().Delete(plat::FromUtf8(temp));
    if (rc != ERROR_SUCCESS) return rc;
    return plat::WriteFileAtomic(hive.file, bytes);
}

}  // namespace

RegistryHiveLoader::RegistryHiveLoader(const std::wstring& mountName, const std::wstring& hiveFile, HKEY root)
    : name_(mountName), root_(root) {
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS) {
        result_ = ERROR_INVALID_PARAMETER;
        return;
    }
    if (mountName.empty() || mountName.find(L'\\') != std::wstring::npos || mountName == L"." || mountName == L"..") {
        result_ = ERROR_INVALID_PARAMETER;
        return;
    }
    auto hive = std::make_shared<LoadedHive>();
    hive->file = hiveFile;
    // Opening through the files layer refuses a link or device in place of the file.
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    DWORD rc = plat::Fs().Open(hiveFile, mode, &hive->lock);
    if (rc != ERROR_SUCCESS) {
        result_ = rc;
        return;
    }
    rc = hive->lock->LockRange(0, 1, true, false);
    if (rc != ERROR_SUCCESS) {
        result_ = ERROR_SHARING_VIOLATION;
        return;
    }
    std::string host;
    rc = plat::MapPath(hiveFile, &host);
    if (rc != ERROR_SUCCESS) {
        result_ = rc;
        return;
    }
    std::lock_guard<std::mutex> lock(g_tableMu);
    const std::wstring key = plat::ToUpper(mountName);
    if (g_table.count(key)) {
        result_ = ERROR_ALREADY_EXISTS;
        return;
    }
    for (const auto& entry : g_table) {
        if (plat::EqualsNoCase(entry.second->file, hiveFile)) {
            result_ = ERROR_SHARING_VIOLATION;
            return;
        }
    }
    errno = 0;
    hive->h = hivex_open(host.c_str(), HIVEX_OPEN_WRITE);
    if (!hive->h) {
        result_ = errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : kErrorBadDb;
        return;
    }
    g_table[key] = hive;
    hive_ = hive;
}

DWORD RegistryHiveLoader::Unload() {
    if (!hive_) return ERROR_SUCCESS;
    std::shared_ptr<LoadedHive> hive = hive_;
    hive_.reset();
    {
        std::lock_guard<std::mutex> lock(g_tableMu);
        g_table.erase(plat::ToUpper(name_));
    }
    std::lock_guard<std::mutex> lock(hive->mu);
    DWORD rc = ERROR_SUCCESS;
    if (hive->damaged) {
        rc = ERROR_REGISTRY_CORRUPT;
    } else if (hive->dirty) {
        rc = CommitHive(*hive);
    }
    hivex_close(hive->h);
    hive->h = nullptr;
    hive->unloaded = true;
    hive->lock.reset();
    return rc;
}

RegistryHiveLoader::~RegistryHiveLoader() { (void)Unload(); }

// ---- Keys ------------------------------------------------------------------------------------

RegistryKey::RegistryKey(HKEY root, const std::wstring& path, DWORD access, bool openOnly) {
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS) {
        result_ = ERROR_INVALID_PARAMETER;
        return;
    }
    bool create = !openOnly && (access & KEY_CREATE_SUB_KEY) != 0;
    result_ = Resolve(path, create);
}

RegistryKey::~RegistryKey() { Close(); }

bool RegistryKey::IsOpen() const { return hive_ && result_ == ERROR_SUCCESS && !hive_->unloaded; }

void RegistryKey::Close() {
    hive_.reset();
    node_ = 0;
    result_ = ERROR_INVALID_HANDLE;
}

DWORD RegistryKey::Resolve(const std::wstring& path, bool create) {
    std::vector<std::wstring> parts;
    if (!SplitPath(path, &parts)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<LoadedHive> hive;
    {
        std::lock_guard<std::mutex> lock(g_tableMu);
        auto it = g_table.find(plat::ToUpper(parts[0]));
        if (it == g_table.end()) return ERROR_FILE_NOT_FOUND;
        hive = it->second;
    }
    std::lock_guard<std::mutex> lock(hive->mu);
    if (hive->unloaded || hive->damaged) return ERROR_REGISTRY_CORRUPT;
    errno = 0;
    hive_node_h node = hivex_root(hive->h);
    if (!node) return hive->Failed();
    const DWORD rc = WalkDown(*hive, node, parts, 1, create, &node);
    if (rc) return rc;
    hive_ = hive;
    node_ = node;
    return ERROR_SUCCESS;
}

DWORD RegistryKey::GetRawValue(const std::wstring& name, std::string* data, DWORD* type) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(hive_->mu);
    std::string key = plat::ToUtf8(name);
    errno = 0;
    hive_value_h v = hivex_node_get_value(hive_->h, node_, key.c_str());
    if (!v) return errno != 0 ? hive_->Failed() : ERROR_FILE_NOT_FOUND;
    hive_type t;
    size_t len = 0;
    errno = 0;
    char* bytes = hivex_value_value(hive_->h, v, &t, &len);
    if (!bytes) return hive_->Failed();
    if (data) data->assign(bytes, len);
    std::free(bytes);
    if (type) *type = static_cast<DWORD>(t);
    return ERROR_SUCCESS;
}

DWORD RegistryKey::GetValue(const std::wstring& name, DWORD* value, DWORD defaultValue) {
    return ReadValue(*this, name, value, defaultValue, [](const std::string& data, DWORD type, DWORD* out) -> DWORD {
        if (type != REG_DWORD || data.size() < 4) return ERROR_INVALID_DATA;
        *out = plat::LoadLe<DWORD>(data.data());
        return ERROR_SUCCESS;
    });
}

DWORD RegistryKey::GetValue(const std::wstring& name, std::wstring* value, const std::wstring& defaultValue) {
    return ReadValue(*this, name, value, defaultValue,
                     [](const std::string& data, DWORD type, std::wstring* out) -> DWORD {
                         if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
                         std::wstring text = plat::FromUtf16LeBytes(data.data(), data.size() & ~size_t{1});
                         size_t nul = text.find(L'\0');
                         if (nul != std::wstring::npos) text.resize(nul);
                         *out = text;
                         return ERROR_SUCCESS;
                     });
}

DWORD RegistryKey::SetRawValue(const std::wstring& name, DWORD type, const void* data, size_t length) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(hive_->mu);
    std::string key = plat::ToUtf8(name);
    std::string bytes(static_cast<const char*>(data), length);
    hive_set_value v;
    v.key = key.data();
    v.t = static_cast<hive_type>(type);
    v.len = bytes.size();
    v.value = bytes.data();
    errno = 0;
    if (hivex_node_set_value(hive_->h, node_, &v, 0) != 0) return hive_->Failed();
    hive_->dirty = true;
    return ERROR_SUCCESS;
}

DWORD RegistryKey::SetValue(const std::wstring& name, DWORD value) {
    BYTE b[4];
    plat::StoreLe<uint32_t>(b, value);
    return SetRawValue(name, REG_DWORD, b, sizeof b);
}

DWORD RegistryKey::SetValue(const std::wstring& name, const std::wstring& value, bool expandable) {
    std::string bytes = plat::ToUtf16LeBytes(value);
    bytes.append(2, '\0');
    return SetRawValue(name, expandable ? REG_EXPAND_SZ : REG_SZ, bytes.data(), bytes.size());
}

DWORD RegistryKey::SetValue(const std::wstring& name, const std::vector<std::wstring>& values) {
    std::string bytes;
    for (const std::wstring& v : values) {
        bytes += plat::ToUtf16LeBytes(v);
        bytes.append(2, '\0');
    }
    bytes.append(2, '\0');
    return SetRawValue(name, REG_MULTI_SZ, bytes.data(), bytes.size());
}

DWORD RegistryKey::EnumValueNames(std::vector<std::wstring>* names) {
    if (!names) return ERROR_INVALID_PARAMETER;
    names->clear();
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(hive_->mu);
    errno = 0;
    hive_value_h* values = hivex_node_values(hive_->h, node_);
    if (!values) return hive_->Failed();
    DWORD rc = ERROR_SUCCESS;
    for (size_t i = 0; values[i]; ++i) {
        errno = 0;
        char* key = hivex_value_key(hive_->h, values[i]);
        if (!key) {
            rc = hive_->Failed();
            break;
        }
        names->push_back(plat::FromUtf8(key));
        std::free(key);
    }
    std::free(values);
    return rc;
}

bool RegistryKey::IsExist(const std::wstring& name, DWORD /*access*/) {
    if (!IsOpen()) return false;
    std::vector<std::wstring> parts;
    if (!SplitPath(name, &parts)) return false;
    std::lock_guard<std::mutex> lock(hive_->mu);
    hive_node_h node = node_;
    return WalkDown(*hive_, node, parts, 0, false, &node) == ERROR_SUCCESS;
}

DWORD RegistryKey::GetSubItem(const std::wstring& name, DWORD /*access*/, std::unique_ptr<RegistryKey>* key) {
    return OpenSubItem(name, false, key);
}

DWORD RegistryKey::CreateSubItem(const std::wstring& name, DWORD /*access*/, std::unique_ptr<RegistryKey>* key) {
    return OpenSubItem(name, true, key);
}

DWORD RegistryKey::OpenSubItem(const std::wstring& name, bool create, std::unique_ptr<RegistryKey>* key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    std::unique_ptr<RegistryKey> sub(new RegistryKey());
    std::vector<std::wstring> parts;
    if (!SplitPath(name, &parts)) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(hive_->mu);
    hive_node_h node = node_;
    const DWORD rc = WalkDown(*hive_, node, parts, 0, create, &node);
    if (rc) return rc;
    sub->hive_ = hive_;
    sub->node_ = node;
    sub->result_ = ERROR_SUCCESS;
    *key = std::move(sub);
    return ERROR_SUCCESS;
}

GUID CreateGuid() { return plat::NewGuid(); }

std::wstring GuidToString(const GUID& g) {
    return plat::GuidToText(g, plat::GuidCase::kUpper, plat::GuidBraces::kBraced);
}
