/*
 * Opens or creates a named mapping, maps a view of it and, when a name is given, adds a mutex
 * shared by the same means. Create must come first, since it sets the view and size that the
 * copies rely on. Read and Write check both, then copy from or to the start of the view while a
 * Lock holds the mutex.
 */
#include "Monitor/SharedMemory.h"

#include <cstring>

#include "Errors.h"

namespace coreapi {

DWORD CQxSharedMemory::Create(DWORD size, const std::wstring& mapName, const std::wstring& mutexName) {
    static const wchar_t* const fn = L"CQxSharedMemory::Create";
    if (size == 0) {
        m_log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Error sharememory size.", fn);
        return 1;
    }
    bool existed = false;
    const DWORD rc = plat::FileMapping::Create(mapName, size, &m_mapping, &existed);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Error create file mapping (EC=[%#08x], Name=[%s]).", fn, rc, mapName.c_str());
        return 2;
    }
    m_openedExisting = existed;
    if (existed)
        m_log.Log(kLogInfo, 0, L"CQxSharedMemory::Create: Open existing job monitor. (Name=[%s])", mapName.c_str());
    else
        m_log.Log(kLogInfo, 0, L"CQxSharedMemory::Create: Create new job monitor. (Name=[%s])", mapName.c_str());
    // An existing mapping keeps the size it was made with: never map past it.
    const uint64_t available = m_mapping->Size();
    // With 8192 bytes asked for and an existing mapping of 4096, only 4096 are mapped, and a copy
    // of more than that is refused with 2.
    const DWORD mapSize = available < size ? static_cast<DWORD>(available) : size;
    // An empty mapping is refused here without a call to Map.
    const DWORD mapRc = mapSize ? m_mapping->Map(0, mapSize, &m_view) : ERROR_INVALID_PARAMETER;
    if (mapRc) {
        m_log.Log(kLogError, mapRc, L"%s: Error map file view.", fn);
        // Gives the mapping back, so that a failed Create keeps no section open.
        m_mapping.reset();
        return 3;
    }
    m_size = mapSize;
    // A new mapping comes zero-filled from the platform.
    if (!mutexName.empty()) {
        const DWORD mrc = plat::NamedMutex::Create(mutexName, false, &m_mutex);
        if (mrc) {
            m_log.Log(kLogError, mrc, L"%s: Unable to create mutex.", fn);
            // The view and its size are already set, so the caller may go on without a mutex.
            return 4;
        }
    }
    return 0;
}

// Keeps a plain pointer to the mutex, so the memory object must outlive the lock. Without a mutex,
// taking and releasing do nothing.
CQxSharedMemory::Lock::Lock(CQxSharedMemory& m) : m_mutex(m.m_mutex.get()) {
    // A holder that died leaves the mutex abandoned; the record is taken over as it is.
    if (m_mutex) m_mutex->Wait(INFINITE);
}

CQxSharedMemory::Lock::~Lock() {
    if (m_mutex) m_mutex->Release();
}

DWORD CQxSharedMemory::CheckCopy(DWORD size, const wchar_t* caller, const wchar_t* what) const {
    if (!m_view) {
        m_log.Log(kLogError, 0, L"%s: Invalid sharememory map view when %s.", caller, what);
        return 1;
    }
    // The view can be smaller than what Create was asked for, so without this test the copy could
    // run past its end.
    if (m_size < size) {
        m_log.Log(kLogError, 0, L"%s: Invalid offset when %s.", caller, what);
        return 2;
    }
    return 0;
}

DWORD CQxSharedMemory::Read(void* out, DWORD size, const wchar_t* caller) {
    // The check comes before the lock, so a refused copy never waits for another process.
    if (const DWORD rc = CheckCopy(size, caller, L"read"); rc != 0) return rc;
    Lock lock(*this);
    std::memcpy(out, m_view.data(), size);
    return 0;
}

DWORD CQxSharedMemory::Write(const void* in, DWORD size, const wchar_t* caller) {
    if (const DWORD rc = CheckCopy(size, caller, L"write"); rc != 0) return rc;
    Lock lock(*this);
    std::memcpy(m_view.data(), in, size);
    return 0;
}

}  // namespace coreapi
