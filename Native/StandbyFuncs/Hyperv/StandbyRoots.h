// The folders of a Hyper-V standby machine: a destination root whose
// VStore\S%010u folders hold the converted disks. A "leaf" root names its
// "header" root in leaf_root.ini; a header root lists its leaves in
// header_root.ini. Also the session folder of a root and the password of an
// encrypted session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

inline constexpr const wchar_t* kLeafRootIni = L"leaf_root.ini";
inline constexpr const wchar_t* kHeaderRootIni = L"header_root.ini";

// root (a backslash added unless it ends in one) + "VStore\S%010u".
// 0x80070057 for an empty root.
DWORD HA_GetQxSessPathByRootAndNum(const std::wstring& root, uint32_t sessNum, std::wstring& path);

// The header root of root: root itself when it has no leaf_root.ini; else the
// file's "Header" value. A file without that value empties header and gives
// the system error, or 0xFFFFFFFF when there is none.
DWORD GetHeaderRoot(const std::wstring& root, std::wstring& header);
// The leaves of a header root: [header] when it has no header_root.ini; else
// Leaf0 .. Leaf<Count-1>. An empty value ends the list with the system error,
// or 0xFFFFFFFF.
DWORD GetLeafRoots(const std::wstring& header, std::vector<std::wstring>& leaves);

// A GUID text with or without one pair of braces. 0x80004003 for null,
// 0x80070057 for more than 128 characters or a text that is not a GUID.
DWORD StringToUuid(const wchar_t* text, GUID* guid);

// The encryption setting of session sessNum under root (its BackupInfo.XML)
// and, for an encrypted session, its password from the key store.
DWORD GetNoxSessionPwd(const std::wstring& root, uint32_t sessNum, uint32_t* encryption, std::wstring& password);

// The 64-byte image encryption record of a session password: zeroed, the
// password's first 23 characters and a NUL as UTF-16 in its first 48 bytes.
void MakeImageEncryptionRecord(const std::wstring& password, BYTE record[64]);
