// The session numbers that the session store lists for one destination
// folder, read through the slot views of its device object and session
// enumerator (BlockStoreSlots.h).
#pragma once

#include <string>

#include "../../../BlockStore/Exports/UIBlockStore.h"
#include "Destinations/BlockStoreSlots.h"
#include "WinTypes.h"

// The objects behind the slot views are of the session store's own classes:
// calls through the views are kept out of the sanitizer's dynamic type check,
// which cannot see that the layouts agree. Put it on every function that
// calls a slot.
#define NOX_SLOT_CALL __attribute__((no_sanitize("vptr")))

// Owns the store's device object of one folder and, once Open succeeded, its
// session enumerator; releases the enumerator, then the device.
// Not copyable; one thread at a time.
class StoreSessionEnum {
public:
    // Asks entry (null: no store) for the device object of folder.
    StoreSessionEnum(IUIBlockStore* entry, const std::wstring& folder) {
        IBlockStoreDev* device = nullptr;
        if (entry) entry->CreateDevObject(folder.c_str(), &device);
        m_dev = reinterpret_cast<BsDevSlots*>(device);
    }
    NOX_SLOT_CALL ~StoreSessionEnum() {
        if (m_sessions) m_sessions->Release();
        if (m_dev) m_dev->Release();
    }
    StoreSessionEnum(const StoreSessionEnum&) = delete;
    StoreSessionEnum& operator=(const StoreSessionEnum&) = delete;

    // True when the store made the device object.
    bool HasDevice() const { return m_dev != nullptr; }
    // Makes the enumerator over the folder's session index files; false when
    // there is no device object or the store made no enumerator. Call once.
    NOX_SLOT_CALL bool Open() { return m_dev && m_dev->EnumSessions(&m_sessions) && m_sessions; }
    // REQUIRES: Open() succeeded.
    NOX_SLOT_CALL bool Count(DWORD* count) { return m_sessions->GetCount(count) != FALSE; }
    // The next session number; *fetched grows by one when one was delivered.
    // REQUIRES: Open() succeeded.
    NOX_SLOT_CALL bool NextOne(DWORD* number, DWORD* fetched) { return m_sessions->Next(1, number, fetched) != FALSE; }

private:
    BsDevSlots* m_dev = nullptr;
    BsSessionEnumeratorSlots* m_sessions = nullptr;
};
