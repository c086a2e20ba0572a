// The session enumerator (the session numbers of a destination chain, from
// the index files of its Index folders) and the disk enumerator (the disks a
// session's map lists). Both read everything when made; Reset and Next only
// move a cursor. One thread at a time.
#pragma once

#include <string>

#include "IQxSession.h"
#include "Store/BlockStoreBase.h"
#include "WinTypes.h"

// A new disk enumerator of a session (null when out of memory). A null root
// or session 0 gives an empty one with last error 87; a session whose folder
// or map cannot be found or read gives an empty one with that error.
IQxDiskEnumerator* NewDiskEnumerator(const std::wstring& root, DWORD session);
// A new session enumerator of root's destination chain (null when out of
// memory): every Index\S%010u.idx of every destination, in the order found,
// neither sorted nor de-duplicated; a name that does not scan counts as 0.
IQxSessionEnumerator* NewSessionEnumerator(const std::wstring& root);
// Reads "<prefix>%010u" at the start of text (up to ten digits): false when
// the prefix is missing, no digit follows or the value does not fit 32 bits.
bool ScanNumber(const std::wstring& text, const std::wstring& prefix, DWORD* number);
// A new session enumerator over the index files of root's destination chain;
// TRUE when made.
BOOL CreateSessionEnumerator(const std::wstring& root, IQxSessionEnumerator** enumerator);
