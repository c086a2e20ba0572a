// Sessions of a destination as the conversion sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

class IBlockStoreDev;

// The intact sessions of root, ascending.
DWORD MPYX_GetIntactSessions(const wchar_t* root, std::vector<uint32_t>& list);
// Every session of root's destination chain, ascending.
DWORD GetSessList(const wchar_t* root, std::vector<uint32_t>& list);
// The device's session count and, when numbers is given, the numbers (an
// array the caller frees with delete[]).
DWORD GetSessionCntAndNumbers(IBlockStoreDev* device, uint32_t* count, uint32_t** numbers);
// Whether the session folder's BackupInfo.XML says "Finished".
bool IsSessionFinished(const std::wstring& sessionFolder);
// The files (not folders) of folder matching pattern: full paths and names.
void FindFilesInFolder(const std::wstring& folder, const std::wstring& pattern, std::vector<std::wstring>& fullPaths,
                       std::vector<std::wstring>& names);
bool SessionFolderExists(const std::wstring& root, uint32_t session);
// The folder of root's destination chain that holds the session (root first);
// empty when none does.
DWORD QueryQxSessRootByNum(const std::wstring& root, uint32_t session, std::wstring& outRoot);
