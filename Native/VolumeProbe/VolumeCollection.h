// Walks every volume of the machine and describes each one as a
// VolumeDiskExtentsRecord: name, first path, flags, layout type, length,
// cluster size, mount points, system and boot marks, used bytes and its disk
// extents in the file's order.
//
// Each volume is described on its own: a volume that cannot be described is
// left out and named among the failures, and neither hides nor is hidden by
// what happened to the other volumes. Volumes skipped as the system skips them
// (a medium that is not there, a device without extents, an unformatted
// partition) are no failures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VolumeProbeApi.h"

struct VolumeFailure {
    std::wstring volumeName;
    DWORD error = 0;
};

struct VolumeCollection {
    DWORD enumerationError = 0;  // the volumes could not be listed at all
    std::vector<std::unique_ptr<VolumeDiskExtentsRecord>> records;
    std::vector<VolumeFailure> failures;
};

void CollectVolumes(VolumeCollection* collection);
