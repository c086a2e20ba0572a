/*
 * Probes for the disk's undo file and lets the open go ahead only when the lookup says it does not
 * exist.
 */
#include "VhdUndoPoint.h"

#include "Files.h"
#include "Log/LogStream.h"

BOOL VHDUndoPoint::CheckUndoPoint(const std::wstring& diskPath, IEventMessage* message) {
    (void)message;
    const std::wstring undo = diskPath + L".undo";
    plat::FileInfo info;
    const DWORD rc = plat::Fs().GetInfo(undo, &info);
    // A missing folder counts as no undo point too; any other lookup error refuses the disk.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return TRUE;
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, 2) << "VHDUndoPoint::CheckUndoPoint: cannot look for " << undo;
        return FALSE;
    }
    CLogStream(__FUNCTION__, __LINE__, 0, 2) << "VHDUndoPoint::CheckUndoPoint: undo point " << undo
                                             << " left by an interrupted merge cannot be rolled back here.";
    return FALSE;
}
