// The session half of the library (Session/: the write path, the session
// reader and its enumerators) provides these; the device object forwards to
// them. They are declared here so the device object builds on its own: where
// the session half is not linked in, the device reports
// ERROR_CALL_NOT_IMPLEMENTED instead.
#pragma once

#include <string>

#include "WinTypes.h"

class IQxSession;
class IQxSessionEnumerator;
class IEventMessage;

extern "C" {
// 0 created; 1 no memory; 2 the session could not be prepared; 3 no new session number.
DWORD NewSession(const wchar_t* root, IQxSession** session, const BYTE* encryption, DWORD diskFormat);
}

// As NewSession, with the account of a remote destination.
DWORD NewSession2(const wchar_t* root, const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                  IQxSession** session, const BYTE* encryption, DWORD diskFormat);
// Opens an existing session for reading: 0 opened; 1 no memory; 2 open failed.
DWORD OpenSession2(const wchar_t* root, DWORD number, IQxSession** session, const BYTE* encryption,
                   IEventMessage* context);
// A new session enumerator over the index files of root's destination; TRUE when made.
BOOL CreateSessionEnumerator(const std::wstring& root, IQxSessionEnumerator** enumerator);
