// Host services: the data cipher, product settings and the service account.
// CoreFuncs' exports of that family.
#pragma once

#include <string>
#include <vector>

#include "Handle.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

extern "C" {

// ---- The data cipher, its text form and hashes --------------------------------------------------
// Encrypts *length plain bytes at the start of buffer into a blob in the same
// buffer (capacity bytes). A null buffer asks for the blob's size.
// 0; -1 bad arguments; -2 size query failed; -11 key setup; -12 size; -13 memory;
// -14 encryption; -16 capacity too small (needed size in *length).
int QxEncryptData(BYTE* buffer, DWORD* length, DWORD capacity);
// Decrypts a blob in place: the plain bytes move to the start, *length = their number.
// 0; -1 null arguments; -2 not a blob of this format (also a length below 144
// or not 128 + a multiple of 16); -11 decryption failed (wrong key, bad padding).
int QxDecryptData(BYTE* buffer, DWORD* length);
// The text form: Base64 (no padding, no line breaks) of the blob of the text's
// UTF-16 bytes; an empty text gives the form of 520 zero bytes.
BOOL QxEncryptToString(const wchar_t* text, wchar_t* output, DWORD* size);
// The inverse. Only the exact empty-text form decodes as an empty (all zero)
// text; any other payload must be a blob.
BOOL QxDecryptFromString(const wchar_t* text, wchar_t* output, DWORD* size);

void* QxCryptInitA(const char* passPhrase);
void* QxCryptInitW(const wchar_t* passPhrase);
int QxEncrypt(void* handle, BYTE* data, DWORD* length, DWORD bufferSize, BYTE final);
int QxDecrypt(void* handle, BYTE* data, DWORD* length, BYTE final);
int QxCryptClose(void* handle);

void QxCalcStringMD5(const wchar_t* text, std::wstring& out);
DWORD QxGetHashStr(const wchar_t* text, wchar_t* output, DWORD* size);
DWORD QxGetHashValueStringForBin(const void* data, DWORD length, std::wstring& out);
DWORD QxGetHashValueStringForStr(const wchar_t* text, std::wstring& out);

// ---- Product settings and registry values -------------------------------------------------------
// The installation folder from HKLM "...\InstallPath" "Path". 0; the registry's
// error; 1168 for an empty value; 122 when it does not fit size characters
// (the buffer is then left as it was); 87 for a null buffer.
DWORD QxGetInstallPath(wchar_t* buffer, DWORD size);
// Major, minor, build and update number into ver[0..3]; a value that cannot be
// read leaves its slot as it was. 0 once the key opened, else its error.
DWORD QxGetNoxVersion(DWORD* ver);
// The job id counter. With advance set the counter grows by one and the new
// value is returned; without, the last value. A missing counter starts at 1.
// Serialised machine-wide. 87 for a null pointer.
DWORD QxGetLatestJobId(DWORD* pId, DWORD advance);
DWORD QxCheckJobCrashed(DWORD* crashed, DWORD* sessionNumber);
DWORD QxSetJobCrashed(DWORD crashed, DWORD sessionNumber);
DWORD QxSetControlDWORDValue(DWORD value, const wchar_t* keyPath, const wchar_t* valueName, bool create);
DWORD QxGetControlDWORDValue(DWORD* value, const wchar_t* keyPath, const wchar_t* valueName);
// 1 when "ForceFullBackupFlag" holds the string "1", else 0.
DWORD QxGetForceFullBackupFlag();
DWORD QxClearForceFullBackupFlag();
// The value of key in section of <folder or install path>\Configuration\<file>.
std::wstring QxGetNoxDebugCfgString(const wchar_t* key, const wchar_t* section, const wchar_t* file,
                                    const wchar_t* folder);
DWORD QxGetNoxDebugCfgValue(const wchar_t* key, const wchar_t* section, const wchar_t* file, const wchar_t* folder);
// newRoot + the path from the folder that holds its last "\VStore\" on.
HRESULT QxReplaceNoxPathWithLocalTemp(const wchar_t* newRoot, const wchar_t* path, std::wstring& out);

// ---- The service account and impersonation ------------------------------------------------------
DWORD QxGetAdminAccount(std::wstring& user, std::wstring& password);
DWORD QxCheckAdminAccount(const std::wstring& user, const std::wstring& password);
DWORD QxGetAdminAccountToken(HANDLE* token);
void QxReleaseHandle(HANDLE handle);
DWORD QxImpersonate();
BOOL QxRevertToSelf();
DWORD XMntImpersonate();
BOOL XMntRevertToSelf();
// Stores a new service account; when it differs from the stored one, the key
// store is re-protected for it first, and a failure there keeps the old
// account (its code is returned: 0xA2000001 store in use, 0xA200000B).
DWORD QxSetAdminAccount(const std::wstring& user, const std::wstring& password);

}  // extern "C"

// The entry points as callers bind them by name.
using PFN_QxGetInstallPath = decltype(&QxGetInstallPath);
#pragma GCC visibility pop
