// The virtual machine folder browse: one request per call, handed to the
// direct restore program through a shared block and three events, each with
// a new GUID name, and the names it found read back from its result file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreApiVmBrowse.h"

namespace coreapi {

class CBrowseVM final : public IBrowseVMHierarchy {
public:
    void Release() override { delete this; }
    DWORD BrowseVMFolder(std::vector<FILE_LIST_ENTRY>& entries, const VM_BROWSE_REQUEST& request) override;
};

// Writes the request into a block of vmdr::kBlockSize bytes.
void WriteVmBrowseRequest(uint8_t* block, const VM_BROWSE_REQUEST& request);
// A NUL-ended UTF-16 text of at most chars characters at offset.
std::wstring ReadBlockText(const uint8_t* block, size_t offset, size_t chars);
// Reads the program's result file at reported, which must name a file right
// inside workFolder (nothing else is opened), appends its names with strPath
// folderPath and deletes the file.
DWORD ReadVmBrowseResult(const std::wstring& workFolder, const std::wstring& reported, const std::wstring& folderPath,
                         std::vector<FILE_LIST_ENTRY>& entries);

// How long the program may take to get ready and to answer.
constexpr DWORD kVmdrReadyWaitMs = 120 * 1000;
constexpr DWORD kVmdrFinishWaitMs = 3600 * 1000;

}  // namespace coreapi
