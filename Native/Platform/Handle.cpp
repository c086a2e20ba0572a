/*
 * Keeps a process-wide table from numeric handle values to shared objects, guarded by one mutex.
 * Opening adds an entry, lookup hands out a shared reference, and closing removes the entry, so an
 * object in use survives the closing of its handle. The exported functions at the end turn the
 * table's result codes into BOOL results.
 */
#include "Handle.h"

#include <mutex>
#include <unordered_map>

#include "ErrorResults.h"

#pragma GCC visibility pop

namespace plat {

namespace {

struct HandleTable {
    std::mutex mu;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> entries;
    // Values step by 4 from 0x1000, as Windows handles do; never reused within
    // a process, so a stale handle cannot reach a newer object.
    uintptr_t next = 0x1000;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // outlives every static destructor
    return *table;
}

}  // namespace

HANDLE NewHandle(std::shared_ptr<HandleObject> object) {
    if (!object) return nullptr;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    const uintptr_t value = t.next;
    t.next += 4;
    t.entries.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE) return nullptr;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.entries.end() ? nullptr : it->second;
}

DWORD CloseHandleEntry(HANDLE handle) {
    // Declared before the lock so that it is destroyed after it: an object whose destructor closes
    // another handle would otherwise wait on the mutex its own thread holds.
    std::shared_ptr<HandleObject> dropped;  // destroyed outside the lock
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) return ERROR_INVALID_HANDLE;
    dropped = std::move(it->second);
    t.entries.erase(it);
    return ERROR_SUCCESS;
}

}  // namespace plat

BOOL CloseHandle(HANDLE handle) { return plat::TrueUnless(plat::CloseHandleEntry(handle)); }

BOOL DuplicateHandleLocal(HANDLE source, HANDLE* target) {
    if (!target) return plat::FailWith(ERROR_INVALID_PARAMETER);
    // Lookup and NewHandle lock the table separately; this reference keeps the object alive if
    // another thread closes the source in between.
    auto object = plat::LookupHandle(source);
    if (!object) return plat::FailWith(ERROR_INVALID_HANDLE);
    *target = plat::NewHandle(std::move(object));
    return TRUE;
}
