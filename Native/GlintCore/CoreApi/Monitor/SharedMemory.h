// One named shared memory section backed by the paging file, with the named
// mutex that guards it. Both are machine-wide and open to every account.
#pragma once

#include <memory>
#include <string>

#include "KernelObjects.h"
#include "ModuleLog.h"
#include "WinTypes.h"

namespace coreapi {

class CQxSharedMemory {
public:
    explicit CQxSharedMemory(CModuleLog& log) : m_log(log) {}
    virtual ~CQxSharedMemory() = default;
    CQxSharedMemory(const CQxSharedMemory&) = delete;
    CQxSharedMemory& operator=(const CQxSharedMemory&) = delete;

    // Creates or opens the mapping of size bytes and maps it; creates or opens
    // the mutex when a name is given. 0; 1 size 0; 2 the mapping cannot be
    // made; 3 it cannot be mapped; 4 no mutex (the mapping stays usable).
    DWORD Create(DWORD size, const std::wstring& mapName, const std::wstring& mutexName);
    // Copies size bytes out of (or into) the start of the view under the
    // mutex. 0; 1 no view; 2 the view is smaller than size.
    DWORD Read(void* out, DWORD size, const wchar_t* caller);
    DWORD Write(const void* in, DWORD size, const wchar_t* caller);

    // Holds the mutex (when there is one) while it lives.
    class Lock {
    public:
        explicit Lock(CQxSharedMemory& m);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        plat::NamedMutex* m_mutex;
    };

    void* View() const { return m_view.data(); }
    DWORD Size() const { return m_size; }
    bool OpenedExisting() const { return m_openedExisting; }

private:
    // 0 when size bytes of the view can be copied; else logs why and gives
    // Read's and Write's code (what is "read" or "write").
    DWORD CheckCopy(DWORD size, const wchar_t* caller, const wchar_t* what) const;

    std::unique_ptr<plat::FileMapping> m_mapping;
    plat::MappedView m_view;
    DWORD m_size = 0;
    std::unique_ptr<plat::NamedMutex> m_mutex;
    CModuleLog& m_log;
    bool m_openedExisting = false;
};

}  // namespace coreapi
