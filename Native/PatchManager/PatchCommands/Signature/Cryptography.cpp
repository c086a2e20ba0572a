// CCryptography over the platform's trust provider (WinTrust.h), the Image
// Help certificate functions (PeImage.h) and its MD5 digest (Crypto.h).
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "Files.h"
#include "PatchActivity.h"
#include "PatchCryptography.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "PeImage.h"
#include "Signature/SignCheck.h"
#include "WinTrust.h"

#ifndef NOX_UPDATE_SIGNER
#define NOX_UPDATE_SIGNER L"ZQ"
#endif

const wchar_t* const kExpectedSignerName = NOX_UPDATE_SIGNER;

namespace {

constexpr DWORD kActivityNotSigned = 515;

LONG CallTrustProvider(const wchar_t* path, DWORD stateAction) {
    WINTRUST_FILE_INFO file;
    file.pcwszFilePath = path;
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;
    WINTRUST_DATA data;
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = stateAction;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = WTD_SAFER_FLAG;
    data.dwUIContext = 0;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(nullptr, &action, &data);
}

// The signer's simple display name of the file's only certificate entry;
// false when the file has not exactly one entry or any step fails.
bool OnlySignerName(const wchar_t* path, std::wstring* name) {
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ;
    if (plat::Fs().Open(path, mode, &file)) return false;
    DWORD count = 0;
    if (!ImageEnumerateCertificates(*file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count != 1) return false;
    WIN_CERTIFICATE header{};
    if (!ImageGetCertificateHeader(*file, 0, &header)) return false;
    const DWORD length = header.dwLength;
    if (length < kWinCertificateHeaderSize) return false;
    std::vector<uint8_t> buffer(static_cast<size_t>(length) + 12);
    auto* cert = reinterpret_cast<WIN_CERTIFICATE*>(buffer.data());
    cert->dwLength = length;
    cert->wRevision = WIN_CERT_REVISION_1_0;
    DWORD required = length;
    if (!ImageGetCertificateData(*file, 0, cert, &required)) return false;
    PCCERT_CONTEXT signer = nullptr;
    if (!CryptVerifyMessageSignature(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, cert->bCertificate,
                                     length - kWinCertificateHeaderSize, &signer))
        return false;
    const DWORD chars = CertGetNameStringW(signer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    std::wstring text(chars, L'\0');
    const DWORD got = CertGetNameStringW(signer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text.data(), chars);
    CertFreeCertificateContext(signer);
    text.resize(got ? got - 1 : 0);
    *name = std::move(text);
    return true;
}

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
            default:
                WriteDebugMessages(
                    2, L"FAILED: Digital signature validation failed. Please contact ZQ Technical support.");
                return 0;
        }
    } catch (...) {
        return 0;
    }
}

int CCryptography::IsCertificateOrganizationNameValid(wchar_t* path) {
    try {
        WriteDebugMessages(4, L"Verifying Certificate Organisation ...");
        if (!path || CFileManager::IsFileAlreadyExists(std::wstring(path)) != FM_EXISTS) return 0;
        std::wstring name;
        if (!OnlySignerName(path, &name)) return 0;
        return name == kExpectedSignerName ? 1 : 0;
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
