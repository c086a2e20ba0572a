// RecoveryCore's lists of the virtual machines that host-based backups took
// into a destination, and the device enumerator object that callers copy.
//
// File form of a list, "VMList.XML" (UTF-8), one per destination folder and
// one per virtual machine's own folder below it:
//   <VMList>
//     <VM Name=".." InstanceUUID=".." Host=".." Folder=".."/>...
//   </VMList>
// "Folder" is the machine's folder relative to the destination (one path
// component). The file is outside input: read up to kMaxVmListFileSize,
// without a document type declaration (refused) and without expanding any
// entity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

constexpr uint64_t kMaxVmListFileSize = 16ull << 20;

// One virtual machine of a list.
struct RcVmEntry {
    std::wstring name;
    std::wstring instanceUuid;
    std::wstring host;
    std::wstring folder;

    bool operator==(const RcVmEntry&) const = default;
};

struct RcVmList {
    std::vector<RcVmEntry> machines;
};

// RecoveryCore's enumerator of a machine's devices: a handle of its device
// list and its position. The copy operations are defined by the engine
// interface library, which re-exports them for its callers.
class __attribute__((visibility("default"))) CDeviceEnumerator {
public:
    CDeviceEnumerator() = default;
    CDeviceEnumerator(const CDeviceEnumerator& other);
    CDeviceEnumerator& operator=(const CDeviceEnumerator& other);
    virtual ~CDeviceEnumerator();

    uint64_t deviceList = 0;  // handle of the enumerated device list
    uint32_t deviceCount = 0;
    uint32_t position = 0;
    uint32_t deviceType = 0;
    uint32_t flags = 0;
};
static_assert(sizeof(CDeviceEnumerator) == 32, "the enumerator is 32 bytes");

extern "C" {

// Ordinal 1022: the list of the destination folder (its "VMList.XML") into
// *list, replacing what the list held. Non-zero for success; 0 with the reason
// as the thread's last error: 87 (null argument), 2 (no list file), 3 (no
// folder), 223 (too large), 13 (not a well-formed list), or the files layer's.
BOOL RcReadVmList(const wchar_t* folder, RcVmList* list);
// Ordinal 1027: the list assembled from the machines' own folders: every
// sub-folder of the destination folder that holds a "VMList.XML" adds its
// machines, sub-folders in name order. A sub-folder without a list adds
// nothing; a damaged list fails the whole read (13). Results as above; a
// folder without any machine folder gives an empty list and success.
BOOL RcReadVmListPerVM(const wchar_t* folder, RcVmList* list);
// Writes the list as the file at path (replaced atomically). 0, 87, or the
// files layer's error.
DWORD RcWriteVmList(const RcVmList* list, const wchar_t* path);

}  // extern "C"
