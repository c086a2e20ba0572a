// The session factories of the library that are not exported: the device
// object's second factory and the open that OpenSession and the device's
// session-open operations share. The exported ones (NewSession, OpenSession,
// OpenSessionEx, OpenSessionEx2) are declared in BlockStoreExports.h.
#pragma once

#include "BlockStoreExports.h"
#include "WinTypes.h"

// As NewSession, with the account of a remote destination.
DWORD NewSession2(const wchar_t* root, const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                  IQxSession** session, const BYTE* encryption, DWORD diskFormat);
// Opens an existing session for reading: 0 opened; 1 no memory; 2 open failed.
DWORD OpenSession2(const wchar_t* root, DWORD number, IQxSession** session, const BYTE* encryption,
                   IEventMessage* context);
