// The fields of the archive job script that the archive information database
// and the archive store read. The script belongs to the engine's job control,
// which fills it; the layout here holds the fields in the job control's order
// and names. Texts may be absent (null).
#pragma once

#include "WinTypes.h"

struct _QXNODELIST {
    ULONG ulSessNum;  // the session the job archives
    _QXNODELIST* pNext;
};

struct _QXARCHIVEDISKDESTINFO {
    wchar_t* pwszDestpath;  // a local folder or a \\server\share folder
    wchar_t* pwszUserName;
    wchar_t* pwszPassword;
};

struct _QXARCHIVECLOUDDESTINFO {
    DWORD bUseProxy;
    wchar_t* pwszProxyServerName;
    DWORD dwProxyServerPort;
    wchar_t* pwszProxyPassword;
    wchar_t* pwszproxyUserName;  // DOMAIN\user or user
    wchar_t* pwszCloudBucketName;
    wchar_t* pwszCloudDisplayBucketName;
    wchar_t* pwszCloudBucketRegionName;
    DWORD dwCloudVendorType;
    wchar_t* pwszVendorUsername;
    wchar_t* pwszVendorPassword;
    wchar_t* pwszVendorCertificatePath;
    wchar_t* pwszCloudVendorURL;
    DWORD dwVendorPort;
    DWORD dwCloudVendorSubType;  // 2: the second Azure kind
};

// dwDestType of a disk destination; any other value is a cloud destination.
constexpr DWORD kArchiveDestDisk = 4;

struct _QXARCHIVEJOBSCRIPT {
    ULONG ulShrMemID;  // the job id
    DWORD usJobType;   // 8 archive, 9 purge, 11
    _QXNODELIST* pQxNodeList;
    _QXARCHIVEDISKDESTINFO* pDiskDest;
    _QXARCHIVECLOUDDESTINFO* pCloudDest;
    DWORD dwDestType;  // 0 S3, 1 Azure, 4 file system, 5 Walrus
    wchar_t* pwszEncrptionPassword;
    DWORD usRestPoint;  // versions of a file to keep
    DWORD dwCompressionLevel;
    DWORD dwEncryptionEnabled;
};
