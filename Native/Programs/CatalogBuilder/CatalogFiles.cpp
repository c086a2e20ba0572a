/*
 * Turns the volume items of a session's backup record into catalog files, then saves the record
 * with their new CatalogFile values. The XML is written last, so an earlier failure leaves it
 * unchanged, while catalog files already written stay on disk.
 */
#include "CatalogFiles.h"

#include "BackupInfoRecord.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "Text.h"

namespace {

std::wstring Join(std::wstring folder, const std::wstring& name) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder + name;
}

}  // namespace

DWORD BuildSessionCatalogs(const std::wstring& destination, DWORD session, DWORD subSession) {
    std::wstring root, folder;
    if (DWORD rc = QxGetSessPathByNo(destination, session, root, folder, FALSE)) return rc;
    const std::wstring infoFile = Join(folder, L"BackupInfo.XML");
    BackupInfoRecord record;
    if (DWORD rc = ReadBackupInfoXml(infoFile.c_str(), &record)) return rc;
    // Trailing separators go first so that the name taken below is the folder's last component.
    std::wstring sessionName = folder;
    while (!sessionName.empty() && (sessionName.back() == L'\\' || sessionName.back() == L'/')) sessionName.pop_back();
    sessionName = plat::FileNamePart(sessionName);
    const std::wstring catalogFolder = Join(Join(root, L"Catalog"), sessionName);
    if (DWORD rc = plat::CreateDirectoryTree(catalogFolder)) return rc;
    bool any = false;
    for (BackupInfoRootItem& item : record.BackupDetail.RootItems) {
        if (!plat::EqualsNoCase(item.Type, L"Volume")) continue;
        // The number is compared as decimal text: 3 matches "3" but not "03".
        if (subSession && item.SubSessNo != std::to_wstring(subSession)) continue;
        const std::wstring base = Join(catalogFolder, item.SubSessNo);
        const std::string listing = plat::ToUtf16LeBytes(item.DisplayName + L"\r\n" + item.MountPoints + L"\r\n");
        // All three files receive the same bytes.
        for (const wchar_t* ext : {L".cat", L".abd", L".abf"})
            if (DWORD rc = plat::WriteFileAtomic(base + ext, listing)) return rc;
        // Relative to the Catalog folder: session folder "S1" and sub-session "2" give
        // "\S1\2.cat".
        item.CatalogFile = L"\\" + sessionName + L"\\" + item.SubSessNo + L".cat";
        any = true;
    }
    // With no matching volume the XML is not rewritten.
    if (!any) return ERROR_NOT_FOUND;
    return WriteBackupInfoXml(&record, infoFile.c_str());
}
