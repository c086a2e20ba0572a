/*
 * Turns a session folder into a list of opened disk images and runs the hole scan over them in map
 * order. The exported factory builds the manager and fills it through Create before handing it
 * out, so callers start with every listed disk open. The caller then owns the object and ends it
 * with Release.
 */
#include <new>

#include "BlockStoreExports.h"
#include "Errors.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "Reclaim/QxReclaim.h"
#include "Store/DescFile.h"

BOOL QxReclaimMgr::Create(const std::wstring& sessionFolder, const std::wstring& workFolder) {
    CDescFile map;
    if (sessionFolder.empty() || !map.Open(sessionFolder)) {
        const DWORD rc = sessionFolder.empty() ? ERROR_INVALID_PARAMETER : map.GetLastErrorCode();
        CLogStream(__FUNCTION__, __LINE__, rc, kLogError)
            << "CBLISession::Open open desc file [" << sessionFolder << "] failed. [RC=" << rc << "]";
        // A zero code is replaced so that a failure never reads as success.
        SetLastError(rc ? rc : ERROR_GEN_FAILURE);
        return FALSE;
    }
    const std::wstring folder = WithBackslash(sessionFolder);
    for (const DESC_SECTION& section : map.Sections()) {
        if (section.dwSectionType != DESC_SECTION_VHD) continue;
        std::wstring name;
        // Going through unsigned char keeps high bytes positive: 0xE9 becomes U+00E9, not a
        // sign-extended value.
        for (const char* p = section.szFileName; *p; ++p) name += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        // The map is read from the destination: its names must stay in the folder.
        if (!plat::IsSingleComponent(name)) {
            CLogStream(__FUNCTION__, __LINE__, BS_ERR_BAD_DISK_OR_RECORD, kLogError)
                << "Bad disk name in the session map: " << name;
            SetLastError(BS_ERR_BAD_DISK_OR_RECORD);
            return FALSE;
        }
        auto disk = std::make_unique<CQxReclaim>();
        if (!disk->Open(folder + name, workFolder)) return FALSE;
        m_disks.push_back(std::move(disk));
    }
    return TRUE;
}

BOOL QxReclaimMgr::Release() {
    // The destructor is private, so this is the way to free a manager; the pointer is dead
    // afterwards.
    delete this;
    return TRUE;
}

BOOL QxReclaimMgr::Reclaim(IReclaimCallback* callback) {
    // The first failed or stopped scan ends the loop. A later call passes over the disks already
    // finished, because their IsNeedScan is then FALSE.
    for (auto& disk : m_disks)
        if (disk->IsNeedScan() && !disk->Scan(callback)) return FALSE;
    return TRUE;
}

BOOL QxReclaimMgr::IsNeedScan() {
    for (auto& disk : m_disks)
        if (disk->IsNeedScan()) return TRUE;
    return FALSE;
}

BOOL QxReclaimMgr::CreateEmptyHoleFile() {
    BOOL all = TRUE;
    for (auto& disk : m_disks) {
        if (disk->FormatLevel() >= RECLAIM_WRITER_KEEPS_HOLES_LEVEL) continue;
        TStackFile<_Hole> holes;
        // One disk's failure does not keep the others from getting their file. With a hole file
        // present and no interrupted progress value, IsNeedScan turns FALSE for that disk.
        if (!holes.Create(disk->HoleFilePath(), HOLE_STACK_COUNT, 0) || !CloseHoleFileCleanly(holes)) all = FALSE;
    }
    return all;
}

extern "C" DWORD CreateReclaimObject(const wchar_t* sessionFolder, const wchar_t* workFolder, IQxReclaim** out) {
    return plat::GuardExport(kBlockStoreExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = nullptr;
        auto* mgr = new (std::nothrow) QxReclaimMgr();
        if (!mgr) return ERROR_NOT_ENOUGH_MEMORY;
        if (!mgr->Create(sessionFolder ? sessionFolder : L"", workFolder ? workFolder : L"")) {
            // Saved before Release, since closing the images may change the thread's last error.
            DWORD rc = GetLastError();
            if (rc == 0) rc = ERROR_GEN_FAILURE;
            mgr->Release();
            SetLastError(rc);
            return rc;
        }
        *out = mgr;
        return 0;
    });
}
