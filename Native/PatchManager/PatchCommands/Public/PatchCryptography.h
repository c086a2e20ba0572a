// CCryptography: the checks every file fetched from a download server passes
// before it is used: its embedded Authenticode signature, its one certificate
// entry signed by the maker, and the MD5 digest of its content. No state; any
// thread. Every check answers 1 or 0 and never throws.
#pragma once

#include "WinTypes.h"

#pragma GCC visibility push(default)

class CCryptography {
public:
    CCryptography();
    CCryptography(const CCryptography&);
    CCryptography& operator=(const CCryptography&);
    virtual ~CCryptography();

    // 1 when the trust provider verifies the file's embedded signature.
    int VerifyEmbeddedSignature(const wchar_t* path);
    // 1 when the file has exactly one certificate entry and its signer's
    // simple display name is the maker's name exactly.
    int IsCertificateOrganizationNameValid(wchar_t* path);
    // Appends the 32 lower-case hex digits of the data's MD5 digest and a
    // terminating zero to output (a zeroed buffer of 50 characters): 1, or 0.
    int GetFileCheckSum(unsigned char* data, DWORD length, wchar_t* output);
};

#pragma GCC visibility pop
