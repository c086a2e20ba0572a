// The bookkeeping around the deletion of a Hyper-V standby snapshot: what the
// merge of its differencing disks makes useless is deleted, or, when it
// cannot be deleted yet, recorded in the machine's pending-delete file
// (<VM data folder>\<VM GUID>_pyx_to_del.ini) for the next run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HypervCtl.h"
#include "WinTypes.h"

// A VHD waiting for deletion and the AVHD whose merge it waits for (empty: none).
struct PendingPair {
    std::wstring vhd;
    std::wstring avhd;
    bool operator==(const PendingPair&) const = default;
};

// What BeginDeleteSnapshot_HyperV hands to EndDeleteSnapshot_HyperV.
struct DeleteSnapshotContext {
    std::unique_ptr<HypervCtl::IHvOperation> operation;
    std::unique_ptr<HypervCtl::IHvVm> vm;
    std::wstring vmGuid, s1Guid, s1BootableGuid, s2Guid, dataFolder;
    std::vector<std::wstring> s1Images, s1BootableImages, s2Images;
    ~DeleteSnapshotContext() {
        vm.reset();
        operation.reset();
    }
};

// <data folder>\<VM GUID>_pyx_to_del.ini.
std::wstring PendingDeleteFile(const DeleteSnapshotContext& ctx);
DWORD _ReadPendingDelPair(const DeleteSnapshotContext& ctx, std::vector<PendingPair>& pairs);
DWORD _WritePendingDelPair(const DeleteSnapshotContext& ctx, const std::vector<PendingPair>& pairs);
DWORD _ReadPendingDelFolderFromCfgFile(const DeleteSnapshotContext& ctx, std::vector<std::wstring>& folders);
DWORD _WritePendingDelFolderToCfgFile(const DeleteSnapshotContext& ctx, const std::vector<std::wstring>& folders);
DWORD _AddPendingDelFolderToCfgFile(const DeleteSnapshotContext& ctx, const std::vector<std::wstring>& folders);
void _AppendToPendingDelVhdList(const std::wstring& vhd, const std::wstring& avhd, std::vector<PendingPair>& pairs);
void _DeleteFileByPattern(const std::wstring& folder, const std::wstring& pattern);
void CleanIncFolder(const std::wstring& folder);
void DeleteSessionMetaFiles(const std::vector<std::wstring>& folders);
void CopySessionMetaFiles(const std::wstring& from, const std::wstring& to);
// The ten digits after the last "disk" of the image's file name; false when it has none.
bool DiskNumberOfImage(const std::wstring& image, uint32_t* number);
// Whether an AVHD path ends with the zero GUID and ".avhd" (a base AVHD).
bool IsBaseAvhd(const std::wstring& path);
DWORD ResolveMergedDisks(DeleteSnapshotContext& ctx);
bool FindVhdOfDiskInLeaves(const std::vector<std::wstring>& images, uint32_t disk, std::wstring& path);
