// Authenticode signatures of PE files, checked with OpenSSL: the trust
// provider's generic verification (WinVerifyTrust), the signer of a PKCS #7
// signed message (CryptVerifyMessageSignature) and a certificate's simple
// display name (CertGetNameStringW).
//
// A file is trusted when its first certificate entry is PKCS #7 signed data
// whose content is an Authenticode indirect-data record, the image digest it
// names (SHA-1 or SHA-256) equals the digest recomputed over the file (all of
// it but the checksum field, the certificate table's directory entry and the
// table itself), the signer's signature over it verifies, and the signer's
// certificate chains to a trust anchor at the current time with code signing
// among its uses (or no use restriction). Revocation is not checked.
//
// A certificate entry is its DER element and at most the seven zero bytes
// that pad it to eight; an entry with any other bytes after its signature is
// not a signature (TRUST_E_NOSIGNATURE).
//
// Trust anchors: only the PEM file that the machine's setting names
// (HKEY_LOCAL_MACHINE\SOFTWARE\Nox\Platform, TrustAnchorsFile: the
// installation's own CA file, written by the set-up). The host's certificate
// store is never used: with the setting unset, or a file that is missing or
// holds no certificate, nothing is trusted (CERT_E_UNTRUSTEDROOT).
//
// The maker's packages: VerifyPackageSignature below is the one check every
// program runs on a package or description the update server sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Handle.h"
#include "WinTypes.h"

// Trust provider results (HRESULT values as LONG).
constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
constexpr LONG TRUST_E_ACTION_UNKNOWN = static_cast<LONG>(0x800B0002u);
constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
constexpr LONG TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<LONG>(0x800B0004u);
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101u);
constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
constexpr LONG CERT_E_CHAINING = static_cast<LONG>(0x800B010Au);
constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110u);
constexpr LONG TRUST_E_EXPLICIT_DISTRUST = static_cast<LONG>(0x800B0111u);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);
constexpr LONG CRYPT_E_SECURITY_SETTINGS = static_cast<LONG>(0x80092026u);
constexpr LONG NTE_BAD_SIGNATURE = static_cast<LONG>(0x80090006u);

constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;
constexpr DWORD WTD_SAFER_FLAG = 0x100;

constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
inline const GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

struct WINTRUST_FILE_INFO {
    DWORD cbStruct = sizeof(WINTRUST_FILE_INFO);
    const wchar_t* pcwszFilePath = nullptr;
    HANDLE hFile = nullptr;
    const GUID* pgKnownSubject = nullptr;
};

struct WINTRUST_DATA {
    DWORD cbStruct = sizeof(WINTRUST_DATA);
    void* pPolicyCallbackData = nullptr;
    void* pSIPClientData = nullptr;
    DWORD dwUIChoice = WTD_UI_NONE;
    DWORD fdwRevocationChecks = WTD_REVOKE_NONE;
    DWORD dwUnionChoice = WTD_CHOICE_FILE;
    WINTRUST_FILE_INFO* pFile = nullptr;
    DWORD dwStateAction = WTD_STATEACTION_IGNORE;
    HANDLE hWVTStateData = nullptr;
    wchar_t* pwszURLReference = nullptr;
    DWORD dwProvFlags = 0;
    DWORD dwUIContext = 0;
};

// The generic verification of one file (WTD_CHOICE_FILE, named by its path):
// 0 when it is trusted, else the reason: TRUST_E_NOSIGNATURE (no signature,
// or a certificate table or signature that does not parse; the thread's last
// error is then TRUST_E_NOSIGNATURE too), TRUST_E_SUBJECT_FORM_UNKNOWN (not
// a PE file), TRUST_E_BAD_DIGEST (the file changed after signing, or a digest
// kind other than SHA-1 and SHA-256), NTE_BAD_SIGNATURE, CERT_E_EXPIRED,
// CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING, CERT_E_WRONG_USAGE, or the file's
// own error as an HRESULT. A close (WTD_STATEACTION_CLOSE) answers 0; an
// action other than WINTRUST_ACTION_GENERIC_VERIFY_V2 TRUST_E_ACTION_UNKNOWN,
// a request that is not for a file TRUST_E_PROVIDER_UNKNOWN. No window is
// ever shown.
LONG WinVerifyTrust(void* window, const GUID* action, WINTRUST_DATA* data);

// A certificate as the message functions hand it out; freed with
// CertFreeCertificateContext.
struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// Verifies the first signer's signature of a PKCS #7 signed message (DER,
// Authenticode's indirect-data content included) and hands out the signer's
// certificate (signer may be null). No chain is checked here. FALSE with the
// last error: ERROR_INVALID_PARAMETER (another encoding), CRYPT_E_ASN1 style
// ERROR_INVALID_DATA for bytes that do not decode, NTE_BAD_SIGNATURE.
BOOL CryptVerifyMessageSignature(DWORD encoding, DWORD signerIndex, const BYTE* blob, DWORD size,
                                 PCCERT_CONTEXT* signer);
// The certificate's name of that type (CERT_NAME_SIMPLE_DISPLAY_TYPE: the
// subject's common name, else its organisational unit, organisation, e-mail
// address, else its first attribute) into name (chars characters with the
// terminator). Returns the characters written, terminator included; with a
// null name or 0 chars the characters needed. 1 (an empty text) for another
// type.
DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara, wchar_t* name,
                         DWORD chars);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate);

namespace plat {

// The maker's signer name (the simple display name of its code-signing
// certificates) and the whole subject those certificates carry, in the
// one-line form of CertificateSubject; constants of the build
// (NOX_UPDATE_SIGNER, NOX_UPDATE_SIGNER_SUBJECT).
extern const wchar_t* const kMakerSignerName;
extern const wchar_t* const kMakerSubject;

// The trust-anchor file the setting names, in *file (also when it cannot be
// opened). ERROR_NOT_FOUND when the setting is unset or empty,
// ERROR_FILE_NOT_FOUND when the file is missing, else the open's error.
DWORD TrustAnchorsFile(std::wstring* file);
// Names file (a host path) in the setting; the registry's error.
DWORD SetTrustAnchorsFile(const std::wstring& file);
// Why no signature can be trusted, for a log line; empty when the
// trust-anchor file can be opened.
std::wstring TrustAnchorsProblem();

// The certificate's whole subject: "/SN=value" per attribute in the
// certificate's order ("/CN=ZQ/O=ZQ"; "+SN=value" for another attribute of
// the same relative name), '/', '+' and '\' inside values escaped with '\'.
// Empty for a null certificate or an unreadable attribute.
std::wstring CertificateSubject(PCCERT_CONTEXT certificate);
// True when the certificate's simple display name is kMakerSignerName and its
// whole subject is kMakerSubject, both exactly (case-sensitive).
bool IsMakerCertificate(PCCERT_CONTEXT certificate);
// True when the file has exactly one certificate entry, its PKCS #7 signature
// verifies (CryptVerifyMessageSignature) and its signer is the maker
// (IsMakerCertificate). No chain is checked here.
bool HasOnlyMakerSigner(const std::wstring& path);
// WinVerifyTrust's generic verification of one file named by its path (no
// window, no revocation, no handle or known subject, WTD_SAFER_FLAG, the
// state action given): its result.
LONG VerifyFileTrust(const std::wstring& path, DWORD stateAction = WTD_STATEACTION_IGNORE);

enum class PackageSignature {
    kTrusted,     // the signature verifies to a trust anchor and its one signer is the maker
    kNotTrusted,  // unsigned, changed, cut, expired, not chaining to an anchor, or no anchors
    kNotMaker,    // trusted, but not one entry signed by the maker
};
// The whole check of a file the update server sent: VerifyFileTrust, then
// HasOnlyMakerSigner. *why gets the reason of a refusal for the caller's log
// (the trust-anchor problem when there is one). Never throws.
PackageSignature VerifyPackageSignature(const std::wstring& path, std::wstring* why);

}  // namespace plat
