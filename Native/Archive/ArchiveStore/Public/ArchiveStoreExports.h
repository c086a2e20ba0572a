// The archive store's flat exports (C linkage). None lets an exception out.
//
// Calling order: InitQxARCHLog before anything that logs; InitCloudSessionEx
// (or InitCloudSession) before the file store, restore, catalog, identity,
// encryption and catalog-marker functions and InitAsyncMetdataUploadMgr; the
// End functions and DeInitAsyncMetdataUploadMgr before CloseCloudSession;
// BLOCKSTORE_DeInitVTQ after the last CloseCloudSession; DeInitQxARCHLog last.
#pragma once

#include <cstdint>
#include <string>

#include "ArchiveJobScript.h"
#include "ArchiveStoreInterfaces.h"
#include "ArchiveStoreRecords.h"
#include "WinTypes.h"

namespace archive {
class CCloudSession;
}

// The destination description of InitCloudSession.
struct CloudDestinationDesc {
    _QXARCHIVEDISKDESTINFO* pDiskDest;
    _QXARCHIVECLOUDDESTINFO* pCloudDest;
    DWORD dwDestType;
    uint64_t ullChunkSize;
    DWORD dwReserved1;
    DWORD dwReserved2;
};

#pragma GCC visibility push(default)
extern "C" {
// Opens the archive log "<install>\Logs\<prefix>-<date>-<time>_<number>_<pid>_1.log";
// 1 always, also when the file could not be opened (nothing is logged then).
int32_t InitQxARCHLog(const wchar_t* prefix, int32_t number);
// Threshold (above 4 taken as 4) and lines per file.
void SetQxARCHLogParameters(uint32_t level, uint32_t maxLines);
// One line when level >= the threshold; Windows wide printf formats.
void QxARCHLog(uint32_t level, const wchar_t* format, ...);
void DeInitQxARCHLog();

// The cloud session: 1/nonzero opened (or counted), 0 failed with *error the
// last CloudGate code. CloseCloudSession: 1, or 0 with neither count nor session.
int32_t InitCloudSessionEx(_QXARCHIVEJOBSCRIPT* job, uint32_t* error);
int32_t InitCloudSession(CloudDestinationDesc* destination, _QXARCHIVEJOBSCRIPT* job, uint32_t* error);
int32_t CloseCloudSession();
archive::CCloudSession* GetCloudSession();

// Factories and releases of the exported objects: null on failure; releases
// answer 0 for a null object, else 1 and clear the caller's pointer.
IFileStoreApp* InitFileStore();
int32_t EndFileStore(IFileStoreApp** store);
IFileRestoreApp* InitFileRestore(FileRestoreInit* record);
int32_t EndFileRestore(IFileRestoreApp** restore);
tagIFileCatalog* InitFileCatalog(FileCatalogInit* record);
int32_t EndFileCatalog(tagIFileCatalog** catalog);

ICatalogSyncMgr* InitCSM();
int32_t EndCSM(ICatalogSyncMgr** manager);

// The destination's identity (GUIDFILE.txt) and encryption marker.
tagIDestinationChngMngt* InitDestinationChngMngt();
int32_t EndDestinationChngMngt(tagIDestinationChngMngt** manager);
int32_t GetGUIDFromArchiveDest(std::wstring& guid);
int32_t IsFileCopyDestinationInitedForEncryption(int32_t* error, int32_t* exists, int32_t* encrypted);
int32_t InitFileCopyDestinationForEncryption(int32_t* error, int32_t* encrypt, const wchar_t* password);
int32_t ValidateFileCopyDestEncrPassword(const wchar_t* password, int32_t* error);

// The purge job: for every file of this machine's local catalog of the open
// session's destination, the versions beyond the job's number to keep
// (usRestPoint; 0 keeps all) are dropped locally and in the cloud, as a write
// job's merge drops them. Run after InitAsyncMetdataUploadMgr, whose list
// keeps a master upload that a failure or a kill interrupted. TRUE when every
// file was purged as far as it should be; the counts (when given) receive the
// files that lost versions and the versions dropped.
BOOL PurgeArchivedVersions(uint32_t* purgedFiles, uint32_t* droppedVersions);

// Pending metadata uploads: the list in folder is worked off at the first call.
BOOL InitAsyncMetdataUploadMgr(const wchar_t* folder);
BOOL DeInitAsyncMetdataUploadMgr();

// The local catalog's update marker.
BOOL GetLastArchiveCatalogUpdateTime(std::wstring& node, int64_t* time, int32_t* status);
BOOL UpdateLastArchiveCatalogUpdateTime(const std::wstring& node);

// Container (bucket) functions of a cloud destination being configured; they
// need no session. The account is registered under a fixed temporary token,
// removed again at the next such call. CloudGate's code, or -1 when CloudGate
// cannot be started. Lists are freed with FreeBucketList, texts with
// FreeRegionForBucket.
int32_t ValidateBucket(_QXARCHIVECLOUDDESTINFO* info, const wchar_t* bucketName);
int32_t CreateBucket(_QXARCHIVECLOUDDESTINFO* info);
int32_t GetBucketList(_QXARCHIVECLOUDDESTINFO* info, wchar_t*** names, int32_t* count);
int32_t FreeBucketList(wchar_t*** names, int32_t count);
int32_t GetRegionForBucket(_QXARCHIVECLOUDDESTINFO* info, wchar_t** region);
int32_t FreeRegionForBucket(wchar_t* region);
int32_t GetRegionList(_QXARCHIVECLOUDDESTINFO* info, wchar_t*** names, int32_t* count);
int32_t TestCloudConnection(_QXARCHIVECLOUDDESTINFO* info);

// Directory objects uploaded synchronously for the open session: 0 or -1.
int32_t QxVTQCloudDisableASYNCMODE();
// Stops CloudGate when this library started it; 1.
int32_t BLOCKSTORE_DeInitVTQ();
}
#pragma GCC visibility pop
