// The standby functions' session bitmaps (libStandbyFuncs.so): per disk and
// session, which sectors the session's own image holds, kept in
// <destination>\PYX-bitmap\S%010u\<disk>.Bitmap, and the readers over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BlockStoreBitmapReader.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// Opens one bitmap file as a reader. 0x80070057 for an empty path or null
// out; the open's code; 0xFFFFFFFF for a file shorter than its 256-byte head.
DWORD ReadDiskBitmap(const wchar_t* path, VhdTools::IDiskBmpReader** reader);
// *isFull: the bitmap was made from a full (not differencing) image.
DWORD CheckIfIsFullNoxBeforeMerged(const wchar_t* path, bool* isFull);
// The .Bitmap files of session sessName ("S0000000005"), from the last folder
// of root's destination chain (walked backwards) whose PYX-bitmap\<sessName>
// folder may be written: that folder's list (2 when it holds none); an empty
// list and 0 when no folder of the chain has one.
DWORD GetBitmapDiskList(const wchar_t* root, const wchar_t* sessName, std::vector<std::wstring>& list);
// The entry of list whose file name without extension equals vhdName's
// without extension (without case); empty when none or vhdName has no dot.
std::wstring FindBmpPathByVhdName(const std::vector<std::wstring>& list, const std::wstring& vhdName);
// Full paths of the entries (files and folders) that match pattern
// ("folder\*.Bitmap"; * and ? in the last component); 2 when none matches.
DWORD GetFileListByPattern(const wchar_t* pattern, std::vector<std::wstring>& list);
// The folders of root's destination chain, in chain order, without trailing backslash.
DWORD GetBackupDestList(const wchar_t* root, std::vector<std::wstring>& list);
// One reader that ORs the bitmaps of the disk named by diskPath (a session
// disk image path ...\VStore\S%010u\<disk>.Nox) from that session back to
// the nearest session whose image was full, not below firstSession. The
// reader's sector count is the newest session's. lastSession is not read.
DWORD GetBitmapReader_IncsFromFull(const wchar_t* diskPath, uint32_t firstSession, uint32_t lastSession,
                                   VhdTools::IDiskBmpReader** reader);

}  // extern "C"

#pragma GCC visibility pop
