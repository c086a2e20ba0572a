// Session password checks: a password against the hash an encrypted session
// keeps in its "BackupInfo.XML", and the stored password of a session named by
// destination and session number.
#pragma once

#include <string>

#include "WinTypes.h"

extern "C" {

// TRUE when the CryptoLayer hash of the first pwdBufferSize bytes of the
// password (as UTF-16LE; at most the text and its terminator) equals the hash
// text without regard to case.
BOOL QxValidateSessPwdByHash(const wchar_t* password, DWORD pwdBufferSize, const wchar_t* passwordHash);
// The same against the hash in the session's information file under the
// destination; the password is hashed with its terminating zero. A file that
// cannot be read sets the reader's code as the last error.
BOOL QxValidateSessPwdBySessInfo(const wchar_t* password, const wchar_t* destination, DWORD sessionNumber);
// The key store's password of the session (QxGetSessPwdFromKeyMgmtDBEx's results).
DWORD QxGetSessPwdFromKeyMgmtBySessNum(wchar_t* buffer, DWORD* size, const wchar_t* destination,
                                       DWORD sessionNumber);

}  // extern "C"
