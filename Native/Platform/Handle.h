// Generic handles: the opaque HANDLE values that the engine passes around and
// closes with CloseHandle without knowing what they stand for (tokens today).
//
// A HANDLE is a key into one process-wide table, never a pointer, so a stale
// or made-up value is refused (ERROR_INVALID_HANDLE) instead of crashing.
// Several handles may share one object; the object lives until its last
// handle is closed and the last user of a lookup has let go of it.
#pragma once

#include <cstdint>
#include <memory>

#include "Errors.h"
#include "WinTypes.h"

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

namespace plat {

// What a handle refers to. Derived classes are the platform's object kinds.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    HandleObject() = default;
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
};

// A new handle to the object. Thread-safe.
HANDLE NewHandle(std::shared_ptr<HandleObject> object);
// The object behind a handle, or null for a closed, null or unknown handle.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
// The object behind a handle when it is of kind T, else null.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Forgets the handle; ERROR_INVALID_HANDLE when it is not open.
DWORD CloseHandleEntry(HANDLE handle);

}  // namespace plat

// CloseHandle: FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HANDLE handle);
// DuplicateHandle within the process: a second handle to the same object.
BOOL DuplicateHandleLocal(HANDLE source, HANDLE* target);
