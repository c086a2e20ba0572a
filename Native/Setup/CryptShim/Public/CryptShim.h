// libCryptShim.so: the data cipher for setup programs, which read and write
// the secrets of their setup files (database and central-manager passwords)
// as the engine stores them. Each call keys a cipher of its own from the
// installation's pass phrase and releases it: no state is kept between calls,
// and any number of threads may call at once.
//
// Blob: the cipher's 128-byte header and the AES-256-CBC ciphertext; its size
// is the plain length rounded up to 16 bytes (a whole block more when it is a
// multiple of 16) plus 128. Text form: Base64 of the whole blob, no padding,
// no line breaks.
#pragma once

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// Encrypts *length plain bytes at the start of buffer (capacity bytes) into a
// blob in the same buffer; a null buffer asks for the blob's size in *length.
// 0; -1 null length, or with a buffer a plain length of 0 or above the
// capacity; -2 the size query failed; -11 the cipher could not be set up; -12
// the size could not be computed; -13 out of memory; -14 encryption failed;
// -16 capacity below the blob (its size in *length).
int QxEncryptData(BYTE* buffer, DWORD* length, DWORD capacity);
// Decrypts the blob of *length bytes in place: the plain bytes move to the
// start and *length becomes their number. 0; -1 null arguments; -2 not a blob
// (shorter than its header, or another magic, version, provider or
// algorithm); -11 the ciphertext does not decrypt (wrong pass phrase, cut
// short). On failure the blob stays as it was.
int QxDecryptData(BYTE* buffer, DWORD* length);
// The text form of a text's UTF-16 bytes. Without out, or with *length below
// the Base64 length + 2: FALSE, last error 8 and the characters needed in
// *length. Otherwise TRUE, the text in out (the whole buffer zeroed first)
// and the characters written with the terminator in *length. A null or empty
// text or a null length: FALSE, last error 87.
BOOL QxEncryptString(const wchar_t* text, wchar_t* out, DWORD* length);
// The text of a text form (characters outside the Base64 alphabet are
// skipped). Without out, or with *length below the text's characters + 1:
// FALSE, last error 8 and that number in *length. Otherwise TRUE, the text in
// out (the whole buffer zeroed first) and its characters without terminator
// in *length. A null or empty text or a null length: FALSE, last error 87; a
// text that is no blob of this cipher or does not decrypt: FALSE, last error
// 13 or 0x80090005.
BOOL QxDecryptString(const wchar_t* text, wchar_t* out, DWORD* length);

}  // extern "C"

#pragma GCC visibility pop
