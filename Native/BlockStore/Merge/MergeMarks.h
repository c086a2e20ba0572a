// The marks that a merge of subsystem 8 leaves beside an image, as far as the
// disk image code reads them: the crash flag, the name mark and the merge
// checkpoint. Only readers live here; the merger that writes them keeps the
// same layouts:
//   crash flag       "<image>.crh"                 exists while a merge into the image may be unfinished
//   name mark        "disk%010u-<a>-<b>" in the image's folder
//                    UTF-16LE: three names, each ended by a zero unit (temporary
//                    image path, moved image name, temporary index path); at
//                    least 48 bytes; at most 3 x 32,768 units
//   merge checkpoint "<image>.mta"                 u64 blocks merged, u64 data size
//                    (16 bytes); a shorter file is of the older form that
//                    recorded neither
#pragma once

#include <string>

#include "WinTypes.h"

// True when the merge crash flag of the image exists. A path that does not
// name an image ("disk" and ten digits) gives false.
BOOL IsMergeJobCrashFlagExist(const std::wstring& imagePath);

class CVhdNameMark {
public:
    // The name-mark file of the image's disk number in the image's folder:
    // 0 and its path when one exists; 2 when none (markPath then names
    // "disk%010u-0-0" there); 87 when the path holds no disk number; else the
    // error of the search.
    static DWORD GetVhdMarkFileName(const std::wstring& imagePath, std::wstring& markPath);
    // 0 with the three names of the image's name mark; 2 when there is none;
    // 13 (ERROR_INVALID_DATA) for a mark shorter than 48 bytes, longer than the
    // bound or without three names; else the read error.
    static DWORD GetName(const std::wstring& imagePath, std::wstring& tempImagePath, std::wstring& movedImageName,
                         std::wstring& tempIndexPath);
};

class CVhdProcessCheckPoint {
public:
    // 0 and the blocks merged and data size of the image's merge checkpoint
    // (both all ones for the older form); an error code when none can be read.
    static DWORD GetProcess(const std::wstring& imagePath, ULONGLONG& blocksMerged, ULONGLONG& dataSize);
};

// The disk number of an image path ("...disk%010u..." in its file name); false when none.
bool DiskNumberOfImagePath(const std::wstring& imagePath, DWORD* diskNumber);
