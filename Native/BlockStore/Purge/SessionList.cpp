// The purges' session-list changes (see SessionList.h).
#include "Purge/SessionList.h"

#include <atomic>

#include "CoreFuncsSessions.h"

namespace {

// Sends each session-list change to a replacement function if one is set, otherwise to the Qx call
// with this key and value.
const wchar_t* const kKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";
const wchar_t* const kValue = L"SessionList";

std::atomic<PFN_UPDATE_SESSION_ITEM> g_update{nullptr};
std::atomic<PFN_UPDATE_SESSION_ITEM> g_remove{nullptr};

}  // namespace

DWORD UpdatePurgedSessionItem(DWORD oldNumber, DWORD newNumber) {
    // Loaded once into a local, so the pointer tested is the one called even if another thread
    // resets it in between.
    if (PFN_UPDATE_SESSION_ITEM f = g_update.load()) return f(oldNumber, newNumber);
    return QxUpdateSessionItemById(oldNumber, newNumber, kKey, kValue);
}

DWORD DeletePurgedSessionItems(DWORD first, DWORD last) {
    if (PFN_UPDATE_SESSION_ITEM f = g_remove.load()) return f(first, last);
    return QxDeleteSessionItemsById(first, last, kKey, kValue);
}

// Passing null brings back the real call.
void SetSessionListCallsForTesting(PFN_UPDATE_SESSION_ITEM update, PFN_UPDATE_SESSION_ITEM remove) {
    g_update.store(update);
    g_remove.store(remove);
}
