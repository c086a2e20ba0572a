// The virtual machines that host-based backups took into a destination: the
// list object (IVMList) over RecoveryCore's list readers, and the copy
// operations of RecoveryCore's device enumerator, which this library
// re-exports for its callers.
#pragma once

#include <string>

#include "NetConnInfo.h"
#include "VmList.h"
#include "WinTypes.h"

// Destroyed through Release.
class IVMList {
public:
    // Non-zero when the folder holds backups (the destination test's answer).
    virtual DWORD DestContainsBackup(const std::wstring& folder) = 0;
    // RecoveryCore's list of the folder into *list: its result, or 0 with the
    // reason as the thread's last error (87 for an empty path, 2 for a folder
    // that does not exist).
    virtual DWORD ReadVMList(const std::wstring& folder, RcVmList* list) = 0;
    // As ReadVMList, from the machines' own folders.
    virtual DWORD ReadVMListPerVM(const std::wstring& folder, RcVmList* list) = 0;
    virtual void Release() = 0;

protected:
    ~IVMList() = default;
};

// CoreApi defines these members of RecoveryCore's class.
class CDeviceEnumerator;

#pragma GCC visibility push(default)
extern "C" {

// A new list object in *list (null first). 0; 87 for a null argument; 8; or
// the destination access check's code.
DWORD CreateIVMList(const NET_CONN_INFO* info, IVMList** list);

}  // extern "C"
#pragma GCC visibility pop
