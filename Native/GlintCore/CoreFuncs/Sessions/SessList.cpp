// The registry session list (SessList.h). Each export is one transaction: the
// read, the change and the write of the value happen under the registry's
// write lock, and the commit's result is the export's.
#include "Sessions/SessList.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Registry.h"

namespace {

constexpr size_t kItemBytes = 8;

const wchar_t* Str(const wchar_t* s) { return s ? s : L"NULL"; }

// Owns a registry transaction; rolls it back unless committed.
class RegTxn {
public:
    RegTxn() : txn_(CreateTransaction()) {}
    ~RegTxn() {
        if (txn_) CloseTransaction(txn_);
    }
    RegTxn(const RegTxn&) = delete;
    RegTxn& operator=(const RegTxn&) = delete;

    HTRANSACTION get() const { return txn_; }
    // 0, or the commit's error.
    DWORD Commit() {
        const DWORD rc = CommitTransaction(txn_) ? ERROR_SUCCESS : GetLastError();
        return rc;
    }

private:
    HTRANSACTION txn_;
};

// The value's bytes and type; a missing value reads as no bytes of type 0.
LSTATUS ReadValue(HKEY key, const wchar_t* value, std::string* bytes, DWORD* type) {
    bytes->clear();
    *type = REG_NONE;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, value, nullptr, type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
        *type = REG_NONE;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    bytes->resize(size);
    if (size == 0) return ERROR_SUCCESS;
    rc = RegQueryValueExW(key, value, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &size);
    if (rc == ERROR_SUCCESS) bytes->resize(size);
    return rc;
}

uint32_t ItemNumber(const std::string& bytes, size_t index) {
    uint32_t n;
    std::memcpy(&n, bytes.data() + index * kItemBytes, sizeof n);
    return n;
}

// Starts the transaction that holds the registry's write lock for one change
// of the list, and opens the key inside it (created when create is set).
// Logs under fn; 0 or the code.
DWORD OpenListKey(const wchar_t* fn, const wchar_t* key, RegTxn& txn, plat::RegKey& k, bool create) {
    CModuleLog& log = CfLog();
    if (!txn.get()) {
        const DWORD rc = GetLastError();
        log.Log(kLogError, rc, L"[%s] Failed to lock the session list. (Key=[%s])", fn, key);
        return rc ? rc : ERROR_INVALID_FUNCTION;
    }
    LSTATUS rc = RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, k.put(), txn.get(), nullptr);
    if (rc == ERROR_SUCCESS || !create) return static_cast<DWORD>(rc);
    rc = RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, 0x2001F, nullptr, k.put(), nullptr, txn.get(),
                                 nullptr);
    if (rc != ERROR_SUCCESS) log.Log(kLogError, rc, L"[%s] Failed to create registry key. (Name=[%s])", fn, key);
    return static_cast<DWORD>(rc);
}

// Shared body of renumbering and removing: reads the list in a transaction,
// lets change build the new list (false: nothing to write) and writes it as
// REG_BINARY before the commit.
template <class Change>
DWORD RewriteList(const wchar_t* fn, const wchar_t* key, const wchar_t* value, Change&& change) {
    CModuleLog& log = CfLog();
    if (!key || !value) return ERROR_INVALID_PARAMETER;
    RegTxn txn;
    plat::RegKey k;
    LSTATUS rc = static_cast<LSTATUS>(OpenListKey(fn, key, txn, k, false));
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"[%s] Get session items failed, key[%s], Value[%s].", fn, key, value);
        return rc;
    }
    std::string bytes;
    DWORD type = REG_NONE;
    rc = ReadValue(k.get(), value, &bytes, &type);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"[%s] Get session items failed, key[%s], Value[%s].", fn, key, value);
        return rc;
    }
    const size_t count = bytes.size() / kItemBytes;
    if (count == 0) {
        log.Log(kLogInfo, 0, L"[%s] There is no item in session list.", fn);
        return ERROR_SUCCESS;
    }
    std::string out;
    out.reserve(count * kItemBytes);
    if (!change(bytes, count, &out)) return ERROR_SUCCESS;
    rc = RegSetValueExW(k.get(), value, 0, REG_BINARY, reinterpret_cast<const BYTE*>(out.data()),
                        static_cast<DWORD>(out.size()));
    if (rc == ERROR_SUCCESS) rc = static_cast<LSTATUS>(txn.Commit());
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"[%s] Set value failed. (Key=[%s], ValueName=[%s])", fn, key, value);
        return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD QxSetSessionItem(uint64_t item, const wchar_t* key, const wchar_t* value, bool create) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxSetSessionItem";
        CModuleLog& log = CfLog();
        if (!key || !value) return ERROR_INVALID_PARAMETER;
        RegTxn txn;
        plat::RegKey k;
        LSTATUS rc = static_cast<LSTATUS>(OpenListKey(fn, key, txn, k, create));
        if (rc != ERROR_SUCCESS) {
            if (!create) log.Log(kLogError, rc, L"[%s] Failed to open registry key. (Name=[%s])", fn, key);
            return rc;
        }
        std::string bytes;
        DWORD type = REG_NONE;
        rc = ReadValue(k.get(), value, &bytes, &type);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"[%s] Query value failed. (Key=[%s], ValueName=[%s])", fn, key, value);
            return rc;
        }
        bytes.resize(bytes.size() / kItemBytes * kItemBytes);
        bytes.append(reinterpret_cast<const char*>(&item), kItemBytes);
        rc = RegSetValueExW(k.get(), value, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
        if (rc == ERROR_SUCCESS) rc = static_cast<LSTATUS>(txn.Commit());
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"[%s] Set value failed. (Key=[%s], ValueName=[%s])", fn, key, value);
            return rc;
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetSessionItems(uint64_t** items, DWORD* count, const wchar_t* key, const wchar_t* value) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetSessionItems";
        CModuleLog& log = CfLog();
        if (count) *count = 0;
        if (!items || !key || !value) return ERROR_INVALID_PARAMETER;
        plat::RegKey k;
        LSTATUS rc = k.Open(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogDetail, rc, L"[%s] Failed to open registry key. (Name=[%s])", fn, key);
            return rc;
        }
        std::string bytes;
        DWORD type = REG_NONE;
        rc = ReadValue(k.get(), value, &bytes, &type);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"[%s] Query value failed. (Key=[%s], ValueName=[%s])", fn, key, Str(value));
            return rc;
        }
        const size_t n = bytes.size() / kItemBytes;
        if (n == 0) return ERROR_SUCCESS;
        auto* array = new (std::nothrow) uint64_t[n];
        if (!array) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"[%s] Allocate buffer failed.", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::memcpy(array, bytes.data(), n * kItemBytes);
        *items = array;
        if (count) *count = static_cast<DWORD>(n);
        return ERROR_SUCCESS;
    });
}

extern "C" BOOL QxFreeSessionItem(uint64_t* items) {
    return plat::GuardExport(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        delete[] items;
        return TRUE;
    });
}

extern "C" DWORD QxUpdateSessionItemById(DWORD oldNumber, DWORD newNumber, const wchar_t* key, const wchar_t* value) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxUpdateSessionItemById";
        return RewriteList(fn, key, value, [&](const std::string& bytes, size_t count, std::string* out) {
            bool found = false;
            for (size_t i = 0; i < count; ++i) {
                const char* item = bytes.data() + i * kItemBytes;
                if (ItemNumber(bytes, i) != oldNumber) {
                    out->append(item, kItemBytes);
                    continue;
                }
                CfLog().Log(kLogInfo, 0, L"[%s] Find the session %u.", fn, oldNumber);
                if (found) continue;  // a later duplicate of the renumbered session goes
                found = true;
                out->append(reinterpret_cast<const char*>(&newNumber), sizeof newNumber);
                out->append(item + sizeof newNumber, kItemBytes - sizeof newNumber);
            }
            if (!found) CfLog().Log(kLogInfo, 0, L"[%s] Cannot find the session %u.", fn, oldNumber);
            return found;
        });
    });
}

extern "C" DWORD QxDeleteSessionItemsById(DWORD first, DWORD last, const wchar_t* key, const wchar_t* value) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxDeleteSessionItemsById";
        return RewriteList(fn, key, value, [&](const std::string& bytes, size_t count, std::string* out) {
            bool removed = false;
            for (size_t i = 0; i < count; ++i) {
                const uint32_t n = ItemNumber(bytes, i);
                if (n < first || n > last) {
                    out->append(bytes.data() + i * kItemBytes, kItemBytes);
                    continue;
                }
                CfLog().Log(kLogInfo, 0, L"[%s] Find the session %u.", fn, n);
                removed = true;
            }
            if (!removed)
                CfLog().Log(kLogInfo, 0, L"[%s] Cannot find the sessions between %u and %u.", fn, first, last);
            return removed;
        });
    });
}
