// CoreFuncs' side of the data cipher (BlobCipher.h of the common library):
// its exports, the text form of the engine (an empty text has a form of its
// own), raw cipher handles for callers that encrypt in steps, MD5 digests in
// hexadecimal and the hash texts of CryptoLayer.
#pragma once

#include <cstdint>
#include <string>

#include "BlobCipher.h"
#include "CoreFuncsHostServices.h"
#include "WinTypes.h"

// The payload of the text form of an empty text: zero bytes, not encrypted.
constexpr size_t kEmptyTextPayloadSize = 520;

// MD5 of the UTF-16LE text with its terminating zero, as 32 lower-case hex digits.
void CalcMD5Hex(const wchar_t* text, std::wstring& out);
