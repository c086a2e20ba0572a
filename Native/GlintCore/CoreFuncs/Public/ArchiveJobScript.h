// The fields of the archive job script that the archive information database
// reads. The script belongs to the engine's job control, which fills it; the
// layout here holds the fields in the job control's order and names.
#pragma once

#include "WinTypes.h"

struct _QXNODELIST {
    ULONG ulSessNum;  // the session the job archives
    _QXNODELIST* pNext;
};

struct _QXARCHIVEDISKDESTINFO {
    wchar_t* pwszDestpath;
    wchar_t* pwszUserName;
};

struct _QXARCHIVECLOUDDESTINFO {
    wchar_t* pwszCloudBucketName;
    wchar_t* pwszVendorUsername;
};

// dwDestType of a disk destination; any other value is a cloud destination.
constexpr DWORD kArchiveDestDisk = 4;

struct _QXARCHIVEJOBSCRIPT {
    ULONG ulShrMemID;  // the job id
    _QXNODELIST* pQxNodeList;
    _QXARCHIVEDISKDESTINFO* pDiskDest;
    _QXARCHIVECLOUDDESTINFO* pCloudDest;
    DWORD dwDestType;
    DWORD dwCompressionLevel;
    DWORD dwEncryptionEnabled;
};
