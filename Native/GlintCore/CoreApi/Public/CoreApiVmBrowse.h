// Browsing the folders inside a running virtual machine through the direct
// restore program, which CoreApi starts for each request and talks to through
// a named shared block and three named events; and the layout of that block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreApiFileList.h"
#include "WinTypes.h"

// One request of BrowseVMFolder.
struct VM_BROWSE_REQUEST {
    std::wstring param1;
    std::wstring param2;
    std::wstring param3;
    uint32_t paramNumber = 0;
    std::wstring param4;
    std::wstring param5;
    std::wstring param6;
    std::wstring param7;  // up to 519 characters; the others up to 259
    std::wstring param8;
    uint32_t operation = 0;  // kVmBrowseList, kVmBrowseItem, or passed on without a result
    std::wstring folderPath;
    std::wstring itemName;
};

constexpr uint32_t kVmBrowseList = 1;  // list the items of folderPath
constexpr uint32_t kVmBrowseItem = 2;  // a request about itemName in folderPath

// The shared block of one request: 8192 bytes, little-endian, UTF-16 texts
// ended by a NUL and cut to their field. Byte offsets and field lengths in
// characters.
namespace vmdr {
constexpr size_t kBlockSize = 8192;
constexpr uint32_t kRequestMarker = 15;
constexpr size_t kMarker = 0;
constexpr size_t kParam1 = 16;
constexpr size_t kParam2 = 536;
constexpr size_t kParam3 = 1056;
constexpr size_t kParamNumber = 1576;
constexpr size_t kParam4 = 1580;
constexpr size_t kParam5 = 2100;
constexpr size_t kParam6 = 2620;
constexpr size_t kParam7 = 3140;
constexpr size_t kParam8 = 4180;
constexpr size_t kOperation = 4700;
constexpr size_t kFolderPath = 4704;
constexpr size_t kItemPath = 5224;
constexpr size_t kResultPath = 5744;  // written by the program: its result file, to the end of the block
constexpr size_t kTextChars = 260;
constexpr size_t kParam7Chars = 520;
constexpr size_t kResultPathChars = (kBlockSize - kResultPath) / 2;
static_assert(kParam7 + kParam7Chars * 2 == kParam8);
static_assert(kItemPath + kTextChars * 2 == kResultPath);
}  // namespace vmdr

class IBrowseVMHierarchy {
public:
    virtual void Release() = 0;
    // Sends one request; for a listing, appends one entry per name found (its
    // strPath the request's folder). 0 or the error of the channel, the
    // program's start or the result file.
    virtual DWORD BrowseVMFolder(std::vector<FILE_LIST_ENTRY>& entries, const VM_BROWSE_REQUEST& request) = 0;

protected:
    virtual ~IBrowseVMHierarchy() = default;
};

#pragma GCC visibility push(default)
extern "C" {

// A new browse object in *out: 0, or 8 with null stored.
DWORD CreateIBrowseVMHierarchy(IBrowseVMHierarchy** out);

}  // extern "C"
#pragma GCC visibility pop
