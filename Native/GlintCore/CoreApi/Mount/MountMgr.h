// The mount manager behind the mount exports: mounts one volume of a backup
// session through the browser provider, lists what is mounted through
// VDiskMount's query (with the facts of each session's backup information)
// and dismounts. Each export builds one for its call.
#pragma once

#include <string>

#include "CoreApiMount.h"
#include "Module.h"
#include "ModuleLog.h"
#include "Mount/SessInfoMgr.h"
#include "VDiskMount.h"

namespace QXMOUNTMGR {

class IMountMgr {
public:
    virtual void Release() = 0;
    virtual DWORD GetMntInfoCount(const NET_CONN_INFO* info, const wchar_t* subPath) = 0;
    virtual DWORD GetMntInfo(const NET_CONN_INFO* info, const wchar_t* subPath, MNT_INFO* records, DWORD capacity) = 0;
    virtual DWORD GetAllMntInfoCount() = 0;
    virtual DWORD GetAllMntInfo(MNT_INFO* records, DWORD capacity) = 0;
    virtual DWORD MountSession(const MNT_REQUEST* request, MNT_INFO* out) = 0;
    virtual DWORD Dismount(const wchar_t* mountName, DWORD diskSignature) = 0;
    virtual ~IMountMgr() = default;
    virtual DWORD GetMntInfoForVolCount(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* volume) = 0;
    virtual DWORD GetMntInfoForVol(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* volume,
                                   MNT_INFO* records, DWORD capacity) = 0;
};

// VDiskMount, loaded by absolute path from CoreApi's folder on first use.
class CBlockStoreHBAUtil {
public:
    explicit CBlockStoreHBAUtil(CModuleLog* log) : log_(log) {}
    void* GetFuncAddr(const char* name);

private:
    CModuleLog* log_;
    plat::Library library_;
};

class CMntMgr final : public IMountMgr {
public:
    explicit CMntMgr(CModuleLog* log) : log_(log), loader_(log), sessInfo_(log) {}
    // Binds VDiskMount's three exports; 0 or the last error.
    DWORD Bind();

    void Release() override { delete this; }
    DWORD GetMntInfoCount(const NET_CONN_INFO* info, const wchar_t* subPath) override;
    DWORD GetMntInfo(const NET_CONN_INFO* info, const wchar_t* subPath, MNT_INFO* records, DWORD capacity) override;
    DWORD GetAllMntInfoCount() override;
    DWORD GetAllMntInfo(MNT_INFO* records, DWORD capacity) override;
    DWORD MountSession(const MNT_REQUEST* request, MNT_INFO* out) override;
    DWORD Dismount(const wchar_t* mountName, DWORD diskSignature) override;
    DWORD GetMntInfoForVolCount(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* volume) override;
    DWORD GetMntInfoForVol(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* volume, MNT_INFO* records,
                           DWORD capacity) override;

    DWORD GetMountCount(const VDMountSearch& search, DWORD* count);
    DWORD QueryMountInfo(const VDMountSearch* search, MNT_INFO* records, DWORD capacity);

private:
    // The session folder of the sub path's session (empty when not found).
    std::wstring SessionFolderOf(const NET_CONN_INFO* info, const wchar_t* subPath, const wchar_t* name,
                                 const wchar_t* accessFormat);
    void ToMntInfo(const VDMountResultEntry& entry, MNT_INFO& out);

    CModuleLog* log_;
    CBlockStoreHBAUtil loader_;
    PFN_VDQueryMntPoint pfnQueryMntPoint_ = nullptr;
    PFN_VDMountEx2 pfnMountEx2_ = nullptr;
    PFN_VDDismount pfnDismount_ = nullptr;
    SESSINFO_MGR::CSessInfoMgr sessInfo_;
};

// The session number of a session sub path (VStore\S0000000005 gives 5).
DWORD SessionNumberOfSubPath(const std::wstring& subPath);
// The destination and session number of a mounted session folder
// (D:\dest\VStore\S0000000005 gives D:\dest and 5).
void DestinationOfSessionFolder(const std::wstring& folder, std::wstring* destination, DWORD* number);
// The shortest ';'-ended entry of a mount point list; a text without ';' whole.
std::wstring ShortestMountPoint(const std::wstring& list);
// Whether a mount point may be used (a drive letter, or an existing folder of
// a fixed local drive that can be written).
bool IsValidMountPoint(const std::wstring& mountPoint);

}  // namespace QXMOUNTMGR
