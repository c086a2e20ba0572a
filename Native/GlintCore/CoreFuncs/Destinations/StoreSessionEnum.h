// The session numbers that the session store lists for one destination
// folder, read through its device object and session enumerator.
#pragma once

#include <string>

#include "IBlockStoreDev.h"
#include "IUIBlockStore.h"
#include "WinTypes.h"

// Owns the store's device object of one folder and, once Open succeeded, its
// session enumerator; releases the enumerator, then the device.
// Not copyable; one thread at a time.
class StoreSessionEnum {
public:
    // Asks entry (null: no store) for the device object of folder.
    StoreSessionEnum(IUIBlockStore* entry, const std::wstring& folder) {
        if (entry) entry->CreateDevObject(folder.c_str(), &m_dev);
    }
    ~StoreSessionEnum() {
        if (m_sessions) m_sessions->Release();
        if (m_dev) m_dev->Release();
    }
    StoreSessionEnum(const StoreSessionEnum&) = delete;
    StoreSessionEnum& operator=(const StoreSessionEnum&) = delete;

    // True when the store made the device object.
    bool HasDevice() const { return m_dev != nullptr; }
    // Makes the enumerator over the folder's session index files; false when
    // there is no device object or the store made no enumerator. Call once.
    bool Open() { return m_dev && m_dev->EnumSessions(&m_sessions) && m_sessions; }
    // REQUIRES: Open() succeeded.
    bool Count(DWORD* count) { return m_sessions->GetCount(count) != FALSE; }
    // The next session number; *fetched grows by one when one was delivered.
    // REQUIRES: Open() succeeded.
    bool NextOne(DWORD* number, DWORD* fetched) { return m_sessions->Next(1, number, fetched) != FALSE; }

private:
    IBlockStoreDev* m_dev = nullptr;
    IQxSessionEnumerator* m_sessions = nullptr;
};
