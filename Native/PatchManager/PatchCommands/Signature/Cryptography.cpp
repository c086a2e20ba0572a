// CCryptography over the platform's trust provider and maker check
// (WinTrust.h) and its MD5 digest (Crypto.h).
#include <cwchar>
#include <string>

#include "Crypto.h"
#include "PatchActivity.h"
#include "PatchCryptography.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "Signature/SignCheck.h"
#include "WinTrust.h"

// The maker's name is the platform's (the library holding the check is
// loaded before this one).
const wchar_t* const kExpectedSignerName = plat::kMakerSignerName;

namespace {

constexpr DWORD kActivityNotSigned = 515;

// The trust request of the check: the file by its path only, no window, no
// revocation, no state kept, WTD_SAFER_FLAG (the platform's request).
LONG CallTrustProvider(const wchar_t* path, DWORD stateAction) { return plat::VerifyFileTrust(path, stateAction); }

}  // namespace

CCryptography::CCryptography() = default;
CCryptography::CCryptography(const CCryptography&) = default;
CCryptography& CCryptography::operator=(const CCryptography&) = default;
CCryptography::~CCryptography() = default;

int CCryptography::VerifyEmbeddedSignature(const wchar_t* path) {
    try {
        WriteDebugMessages(4, L"Verifying Embedded Signature ...");
        if (!path) return 0;
        const LONG status = CallTrustProvider(path, WTD_STATEACTION_IGNORE);
        switch (status) {
            case 0:
                WriteDebugMessages(4, L"The file %s is signed and the signature was verified.", path);
                (void)CallTrustProvider(path, WTD_STATEACTION_CLOSE);
                return 1;
            case TRUST_E_NOSIGNATURE: {
                const LONG last = static_cast<LONG>(GetLastError());
                if (last == TRUST_E_NOSIGNATURE || last == TRUST_E_SUBJECT_FORM_UNKNOWN ||
                    last == TRUST_E_PROVIDER_UNKNOWN) {
                    WriteDebugMessages(2, L"File %s is not signed.", path);
                    WriteActivityLog(4, kActivityNotSigned, path);
                } else {
                    WriteDebugMessages(
                        2, L"An unknown error occurred trying to verify the signature of the \"%s\" file", path);
                }
                return 0;
            }
            case TRUST_E_EXPLICIT_DISTRUST:
                WriteDebugMessages(2, L"The signature is present for file %s, but specifically disallowed.", path);
                return 0;
            case TRUST_E_SUBJECT_NOT_TRUSTED:
                WriteDebugMessages(2, L"The signature is present for file %s but not trusted.", path);
                return 0;
            case CRYPT_E_SECURITY_SETTINGS:
                WriteDebugMessages(4,
                                   L"CRYPT_E_SECURITY_SETTINGS - The hash  representing the subject or the publisher "
                                   L"wasn't explicitly trusted by the admin and admin policy has disabled user trust. "
                                   L"No signature, publisher or timestamp errors.");
                return 0;
            case CERT_E_EXPIRED:
                WriteDebugMessages(2,
                                   L"A required certificate is not within its validity period when verifying against "
                                   L"the current system clock or the timestamp in the signed file.");
                return 0;
            default: {
                // Without usable trust anchors every signature fails here: say why.
                const std::wstring anchors = status == CERT_E_UNTRUSTEDROOT ? plat::TrustAnchorsProblem() : L"";
                if (!anchors.empty()) WriteDebugMessages(2, L"The file %s is not trusted: %s.", path, anchors.c_str());
                WriteDebugMessages(
                    2, L"FAILED: Digital signature validation failed. Please contact ZQ Technical support.");
                return 0;
            }
        }
    } catch (...) {
        return 0;
    }
}

int CCryptography::IsCertificateOrganizationNameValid(wchar_t* path) {
    try {
        WriteDebugMessages(4, L"Verifying Certificate Organisation ...");
        if (!path || CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) return 0;
        return plat::HasOnlyMakerSigner(path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int CCryptography::GetFileCheckSum(unsigned char* data, DWORD length, wchar_t* output) {
    try {
        if (!output || (!data && length)) {
            WriteDebugMessages(4, L"Error hashing data");
            return 0;
        }
        uint8_t digest[plat::kMd5Size];
        plat::Md5(data, length, digest);
        const std::wstring hex = plat::HexLower(digest, sizeof digest);
        std::wcscat(output, hex.c_str());
        return 1;
    } catch (...) {
        return 0;
    }
}

int IsSignValidWith(CCryptography& cryptography, const wchar_t* path) {
    if (!path || !*path) return 0;
    if (CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) return 0;
    if (cryptography.VerifyEmbeddedSignature(path) != 1) return 0;
    std::wstring copy(path);
    return cryptography.IsCertificateOrganizationNameValid(copy.data());
}
