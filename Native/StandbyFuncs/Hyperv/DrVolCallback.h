// The volume callback of a Hyper-V standby machine: which of the machine's
// disk images (of the running machine, or of one of its snapshots) carries a
// disk signature, and the session folder that holds the machine's disks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HypervCtl.h"
#include "VolInfo.h"
#include "WinTypes.h"

class CDrVolCbImp : public StandbyUtil::IDrVolCallback {
public:
    CDrVolCbImp() = default;
    CDrVolCbImp(const CDrVolCbImp&) = delete;
    CDrVolCbImp& operator=(const CDrVolCbImp&) = delete;
    ~CDrVolCbImp() override;

    void Release() override { delete this; }
    // Among the images of the current snapshot (or of the running machine),
    // the first whose disk signature is signature. 0x80070057 before Init;
    // 2 when none carries it; the reader's code when a signature cannot be read.
    DWORD GetDiskPathBySig(uint32_t signature, std::wstring* path) override;
    DWORD GetDiskFact(uint32_t what, uint32_t* out) override;

    // An empty current snapshot means the running machine. 0x80070057 for a
    // null vmGuid; 0xFFFFFFFF when the host's machines cannot be reached;
    // 0xFFFFFFFE when there is no such machine.
    DWORD Init(const wchar_t* vmGuid, const wchar_t* secondSnapshot, const wchar_t* currentSnapshot);
    DWORD Init(const wchar_t* vmGuid, const wchar_t* currentSnapshot);
    // The folder of the first .vhd or .avhd image; when it is a session folder
    // of a leaf root, the same session under the leaf's header root.
    // 0xFFFFFFFE when the machine has no such image.
    DWORD GetRootPath(std::wstring* dir);

private:
    DWORD GetImages(std::vector<std::wstring>& images);

    std::wstring vmGuid_;
    std::wstring currentSnapshot_;
    std::wstring secondSnapshot_;
    std::unique_ptr<HypervCtl::IHvOperation> operation_;
    std::unique_ptr<HypervCtl::IHvVm> vm_;
};

// Whether a path ends with ".vhd" or ".avhd" (without case).
bool IsVhdOrAvhd(const std::wstring& path);
bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail);
