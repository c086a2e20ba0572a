/*
 * Judges Authenticode signatures on PE images with OpenSSL, behind Windows-style trust functions
 * and a package check built on them. WinVerifyTrust leads to VerifyFile, which decodes the first
 * certificate entry, compares its signed digest with one computed over the image, verifies the
 * signer's signature, then chains the signer to the anchors in the file a registry setting names.
 * VerifyPackageSignature runs that first, then HasOnlyMakerSigner, which matches the signer
 * against two build-time names. CryptVerifyMessageSignature shares the decoding and signature
 * steps but consults neither image nor anchors. No verdict is cached: files and setting are read
 * again for each check.
 */
#include "WinTrust.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "ErrorResults.h"
#include "Errors.h"
#include "Files.h"
#include "FreeWith.h"
#include "PeImage.h"
#include "Registry.h"
#include "Text.h"

#pragma GCC visibility pop

#ifndef NOX_UPDATE_SIGNER
#define NOX_UPDATE_SIGNER L"ZQ"
#endif
#ifndef NOX_UPDATE_SIGNER_SUBJECT
// Compared for equality with what SubjectText produces, so an override must follow the
// certificate's attribute order and the same escaping of '/', '+' and '\\'.
#define NOX_UPDATE_SIGNER_SUBJECT L"/CN=ZQ/O=ZQ"
#endif

// Holds one reference of its own on the certificate, which CertFreeCertificateContext gives back.
struct CERT_CONTEXT {
    X509* x509;
};

namespace {

constexpr const wchar_t* kTrustSettingsKey = L"SOFTWARE\\Nox\\Platform";
constexpr const wchar_t* kTrustAnchorsValue = L"TrustAnchorsFile";
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
// The image is hashed in pieces of 1 MiB, so memory use does not grow with the file.
constexpr size_t kDigestChunk = 1 << 20;

using Pkcs7Ptr = std::unique_ptr<PKCS7, plat::FreeWith<PKCS7_free>>;

// The header (tag and length) of one DER element at p (n bytes): the
// content's start and length. False for anything that is not a definite,
// constructed-or-primitive element lying inside the n bytes.
bool DerElement(const unsigned char* p, long n, int wantTag, const unsigned char** content, long* len) {
    // Works on a copy of p, and the outputs are written only on success. Example: for the bytes 30
    // 03 02 01 05 and a wanted SEQUENCE, content is p + 2 and len is 3.
    const unsigned char* q = p;
    int tag = 0, cls = 0;
    long l = 0;
    const int r = ASN1_get_object(&q, &l, &tag, &cls, n);
    // ASN1_get_object reports a malformed header through bit 0x80 of its result.
    if (r & 0x80) return false;
    if (r == 0x21) return false;  // indefinite length
    if (cls != V_ASN1_UNIVERSAL || tag != wantTag) return false;
    // q - p is the header's size. The content must fit in what is left after it, since callers
    // step by this length without another bounds check.
    if (l < 0 || l > n - (q - p)) return false;
    *content = q;
    *len = l;
    return true;
}

// What the signed content of an Authenticode signature says.
struct IndirectData {
    // Points into the PKCS7 object it was read from, so that object must outlive this structure.
    const unsigned char* content = nullptr;  // the SpcIndirectDataContent's value, signed over
    long contentLen = 0;
    const EVP_MD* md = nullptr;
    std::vector<unsigned char> digest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//   messageDigest DigestInfo }; DigestInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
LONG ReadIndirectData(PKCS7* p7, IndirectData* out) {
    // Answers TRUST_E_NOSIGNATURE for a structure that is not the expected one, and
    // TRUST_E_BAD_DIGEST for a digest algorithm or size it does not accept.
    if (!PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents) return TRUST_E_NOSIGNATURE;
    PKCS7* inner = p7->d.sign->contents;
    // The 1 makes OBJ_txt2obj take the text as a dotted number only, never as a name.
    std::unique_ptr<ASN1_OBJECT, plat::FreeWith<ASN1_OBJECT_free>> spc(OBJ_txt2obj(kSpcIndirectDataOid, 1));
    if (!spc || !inner->type || OBJ_cmp(inner->type, spc.get()) != 0) return TRUST_E_NOSIGNATURE;
    ASN1_TYPE* other = inner->d.other;
    if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return TRUST_E_NOSIGNATURE;
    // OpenSSL keeps a SEQUENCE held in an ASN1_TYPE in its full encoding, tag and length included,
    // so the outer header has to be taken off first.
    const unsigned char* der = other->value.sequence->data;
    const long derLen = other->value.sequence->length;
    const unsigned char* body = nullptr;
    long bodyLen = 0;
    if (!DerElement(der, derLen, V_ASN1_SEQUENCE, &body, &bodyLen)) return TRUST_E_NOSIGNATURE;
    // PKCS#7 signs the content octets without the outer tag and length, hence body and not der.
    // Both fields are set before the digest is looked at, so they are filled in even when the
    // result is TRUST_E_BAD_DIGEST.
    out->content = body;
    out->contentLen = bodyLen;
    // data: skipped whole.
    const unsigned char* p = body;
    long left = bodyLen;
    const unsigned char* c = nullptr;
    long l = 0;
    if (!DerElement(p, left, V_ASN1_SEQUENCE, &c, &l)) return TRUST_E_NOSIGNATURE;
    // Header and content both count: for an element of a 2-byte header and 5 bytes of content,
    // left falls by 7 and p moves on by 7.
    left -= (c + l) - p;
    p = c + l;
    // messageDigest
    const unsigned char* di = nullptr;
    long diLen = 0;
    if (!DerElement(p, left, V_ASN1_SEQUENCE, &di, &diLen)) return TRUST_E_NOSIGNATURE;
    const unsigned char* alg = nullptr;
    long algLen = 0;
    if (!DerElement(di, diLen, V_ASN1_SEQUENCE, &alg, &algLen)) return TRUST_E_NOSIGNATURE;
    // d2i_ASN1_OBJECT advances the pointer it is given, so it gets a copy. alg must stay at the
    // start of the content for the step past the algorithm's parameters below.
    const unsigned char* oidAt = alg;
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &oidAt, algLen);
    if (!oid) return TRUST_E_NOSIGNATURE;
    const int nid = OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    const unsigned char* afterAlg = alg + algLen;
    // With SHA-256 and NULL parameters diLen is 49: the AlgorithmIdentifier takes 2 + 13 bytes,
    // which leaves 34 for the OCTET STRING, 2 of header and 32 of digest.
    const long restLen = diLen - (afterAlg - di);
    const unsigned char* dig = nullptr;
    long digLen = 0;
    if (!DerElement(afterAlg, restLen, V_ASN1_OCTET_STRING, &dig, &digLen)) return TRUST_E_NOSIGNATURE;
    if (nid == NID_sha1) {
        out->md = EVP_sha1();
    } else if (nid == NID_sha256) {
        out->md = EVP_sha256();
    } else {
        return TRUST_E_BAD_DIGEST;
    }
    // The size must be the algorithm's own, 20 bytes for SHA-1 or 32 for SHA-256.
    if (digLen != EVP_MD_get_size(out->md)) return TRUST_E_BAD_DIGEST;
    out->digest.assign(dig, dig + digLen);
    return 0;
}

// The image digest: the whole file up to the certificate table, without the
// checksum field and the table's directory entry.
DWORD ImageDigest(const plat::PeImage& image, const EVP_MD* md, std::vector<unsigned char>* digest) {
    std::unique_ptr<EVP_MD_CTX, plat::FreeWith<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return ERROR_NOT_ENOUGH_MEMORY;
    // Without a certificate table the hash runs to the end of the file. With one it stops where
    // the table starts, because the signature inside cannot cover itself.
    const uint64_t end = image.CertificateTableSize() ? image.CertificateTableOffset() : image.FileSize();
    // Signing writes the 4-byte checksum and the 8-byte directory entry, so both are left out.
    // With the checksum at 216 and the entry at 280, the ranges are 0 to 216, 220 to 280 and 288
    // to end.
    const uint64_t ranges[3][2] = {{0, image.ChecksumOffset()},
                                   {image.ChecksumOffset() + 4, image.SecurityDirectoryOffset()},
                                   {image.SecurityDirectoryOffset() + 8, end}};
    std::vector<unsigned char> buffer(kDigestChunk);
    for (const auto& r : ranges) {
        // The offsets derive from the file's own headers. A range that runs backwards or past the
        // end is refused before r[1] - at is used as an unsigned size.
        if (r[1] < r[0] || r[1] > image.FileSize()) return ERROR_BAD_EXE_FORMAT;
        for (uint64_t at = r[0]; at < r[1];) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), r[1] - at));
            const DWORD rc = image.Read(at, buffer.data(), n);
            if (rc) return rc;
            EVP_DigestUpdate(ctx.get(), buffer.data(), n);
            at += n;
        }
    }
    unsigned int len = 0;
    // Room for the largest digest first, then cut to the length OpenSSL reports, so that
    // VerifyFile's vector comparison sees equal sizes.
    digest->resize(EVP_MAX_MD_SIZE);
    EVP_DigestFinal_ex(ctx.get(), digest->data(), &len);
    digest->resize(len);
    return ERROR_SUCCESS;
}

// Verifies the signer's signature over the indirect data and gives the
// signer's certificate (owned by p7).
LONG VerifySigner(PKCS7* p7, const IndirectData& data, X509** signer) {
    // The content reaches PKCS7_verify through a buffering filter: given a
    // memory BIO itself, OpenSSL 3.0 copies it into one of its own that it
    // does not free when the signed data's digest set-up fails.
    BIO* memory = BIO_new_mem_buf(data.content, static_cast<int>(data.contentLen));
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!memory || !buffer) {
        // BIO_free accepts null, so whichever of the two was created is released here. Once pushed
        // together, they are freed as one chain by BIO_free_all.
        BIO_free(memory);
        BIO_free(buffer);
        return static_cast<LONG>(E_OUTOFMEMORY);
    }
    std::unique_ptr<BIO, plat::FreeWith<BIO_free_all>> content(BIO_push(buffer, memory));
    // Authenticode signs with one digest algorithm and one signer.
    if (sk_X509_ALGOR_num(p7->d.sign->md_algs) != 1 || sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info) != 1)
        return TRUST_E_NOSIGNATURE;
    // The stack is ours but the certificates in it stay p7's. Only the stack is freed, and first
    // remains valid as long as p7 does.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (!signers) return TRUST_E_NOSIGNATURE;
    X509* first = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    if (!first) return TRUST_E_NOSIGNATURE;
    // PKCS7_NOVERIFY leaves the certificate chain out of this step. A success proves only that the
    // signer's key signed this content; VerifyChain decides whether the signer leads to an anchor.
    if (PKCS7_verify(p7, nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_NOCHAIN) != 1)
        return NTE_BAD_SIGNATURE;
    *signer = first;
    return 0;
}

// The installation's trust anchors: only the file the setting names, never
// the host's store. *status says why there are none (see TrustAnchorsFile).
std::unique_ptr<X509_STORE, plat::FreeWith<X509_STORE_free>> TrustAnchors(DWORD* status) {
    std::wstring file;
    *status = plat::TrustAnchorsFile(&file);
    if (*status != ERROR_SUCCESS) return nullptr;
    std::unique_ptr<X509_STORE, plat::FreeWith<X509_STORE_free>> store(X509_STORE_new());
    if (!store) {
        *status = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (X509_STORE_load_file(store.get(), plat::ToUtf8(file).c_str()) != 1) {
        // Takes the load failure off OpenSSL's per-thread error queue, where later calls could
        // otherwise find it.
        ERR_clear_error();
        *status = ERROR_INVALID_DATA;
        return nullptr;
    }
    return store;
}

// Needs a signer from VerifySigner, with p7 still alive. The anchors are loaded anew on each call,
// so a changed setting or file takes effect at the next verification.
LONG VerifyChain(PKCS7* p7, X509* signer) {
    DWORD anchors = 0;
    auto store = TrustAnchors(&anchors);
    // No anchors: nothing chains to one.
    if (!store) return anchors == ERROR_NOT_ENOUGH_MEMORY ? static_cast<LONG>(E_OUTOFMEMORY) : CERT_E_UNTRUSTEDROOT;
    std::unique_ptr<X509_STORE_CTX, plat::FreeWith<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    if (!ctx) return static_cast<LONG>(E_OUTOFMEMORY);
    // The certificates carried in the signature serve only as candidates for building the chain.
    // They do not become anchors by being there.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) return CERT_E_CHAINING;
    if (X509_verify_cert(ctx.get()) != 1) {
        // Dates and a missing root get codes of their own, anything else is CERT_E_CHAINING. The
        // split matters to VerifyPackageSignature, which looks for an anchor problem only on
        // CERT_E_UNTRUSTEDROOT.
        switch (X509_STORE_CTX_get_error(ctx.get())) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return CERT_E_EXPIRED;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_CERT_UNTRUSTED:
                return CERT_E_UNTRUSTEDROOT;
            default:
                return CERT_E_CHAINING;
        }
    }
    // Code signing must be among the signer's uses when it names any.
    const uint32_t eku = X509_get_extended_key_usage(signer);
    // OpenSSL gives UINT32_MAX when the certificate has no extended key usage extension, and such
    // a signer passes.
    if (eku != UINT32_MAX && !(eku & XKU_CODE_SIGN)) return CERT_E_WRONG_USAGE;
    return 0;
}

// The signed data of a certificate entry's bytes. The entry is the DER
// element and at most the zero bytes that pad it to eight: anything else
// after the element lies outside what was signed and is refused.
Pkcs7Ptr DecodePkcs7(const unsigned char* der, long len) {
    const unsigned char* p = der;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, len));
    if (!p7) return p7;
    // d2i_PKCS7 has moved p past the element. An element of 1001 bytes in an entry of 1008 leaves
    // 7, which is accepted when all are zero; 8 or more cannot be padding to eight.
    const long rest = len - (p - der);
    if (rest < 0 || rest >= 8) return nullptr;
    for (const unsigned char* q = p; q < der + len; ++q)
        if (*q != 0) return nullptr;
    return p7;
}

// Links three proofs: the digest ties the file to the indirect data, the signature ties that data
// to the signer, and the chain ties the signer to an anchor. Dropping any one breaks the link from
// file to anchor. Returns 0 only when all three hold.
LONG VerifyFile(const std::wstring& path) {
    std::unique_ptr<plat::IFile> file;
    std::unique_ptr<plat::PeImage> image;
    DWORD rc = plat::OpenPeImage(path, &file, &image);
    if (rc == ERROR_BAD_EXE_FORMAT) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    if (rc) return HRESULT_FROM_WIN32(rc);
    std::vector<plat::PeCertificateEntry> entries;
    if (image->Certificates(&entries) || entries.empty()) return TRUST_E_NOSIGNATURE;
    // Only the first entry is judged; further ones do not affect the result. HasOnlyMakerSigner
    // therefore asks for a count of exactly one.
    const plat::PeCertificateEntry& e = entries[0];
    if (e.type != WIN_CERT_TYPE_PKCS_SIGNED_DATA) return TRUST_E_NOSIGNATURE;
    std::vector<unsigned char> der(e.length - kWinCertificateHeaderSize);
    if (image->Read(e.offset + kWinCertificateHeaderSize, der.data(), der.size())) return TRUST_E_NOSIGNATURE;
    Pkcs7Ptr p7 = DecodePkcs7(der.data(), static_cast<long>(der.size()));
    if (!p7) return TRUST_E_NOSIGNATURE;
    IndirectData data;
    LONG result = ReadIndirectData(p7.get(), &data);
    if (result) return result;
    std::vector<unsigned char> digest;
    rc = ImageDigest(*image, data.md, &digest);
    if (rc) return HRESULT_FROM_WIN32(rc);
    if (digest != data.digest) return TRUST_E_BAD_DIGEST;
    X509* signer = nullptr;
    result = VerifySigner(p7.get(), data, &signer);
    if (result) return result;
    return VerifyChain(p7.get(), signer);
}

// Text of the first attribute of this kind. A missing attribute and one that cannot be converted
// both give an empty string, so SimpleDisplayName goes on to its next choice.
std::wstring NameEntryText(const X509_NAME* name, int nid) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return {};
    std::wstring text = plat::FromUtf8(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
    OPENSSL_free(utf8);
    return text;
}

// Takes the first non-empty text among common name, organizational unit, organization and e-mail
// address, and failing those the subject's first attribute of whatever kind.
std::wstring SimpleDisplayName(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject) return {};
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::wstring text = NameEntryText(subject, nid);
        if (!text.empty()) return text;
    }
    if (X509_NAME_entry_count(subject) > 0) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, value);
        if (n >= 0) {
            std::wstring text = plat::FromUtf8(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
            OPENSSL_free(utf8);
            return text;
        }
    }
    return {};
}

// The whole subject in the one-line form: "/SN=value" for each attribute in
// the certificate's order ("+SN=value" for another attribute of the same
// relative name), a '/', '+' or '\\' inside a value escaped with '\\' (so
// no value can pass for two attributes). Empty when an attribute's value
// cannot be read.
std::wstring SubjectText(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject) return {};
    std::wstring text;
    const int count = X509_NAME_entry_count(subject);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        char oid[80];
        // An attribute type OpenSSL has no short name for is written as its dotted number.
        const char* type = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        if (!type) {
            if (OBJ_obj2txt(oid, sizeof oid, object, 1) <= 0) return {};
            type = oid;
        }
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (n < 0) return {};
        const std::wstring value =
            plat::FromUtf8(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
        OPENSSL_free(utf8);
        // Attributes of one relative name share a set index, so comparing with the previous entry
        // is enough to choose '+' or '/'.
        const bool sameName =
            i > 0 && X509_NAME_ENTRY_set(entry) == X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, i - 1));
        text += sameName ? L'+' : L'/';
        text += plat::FromUtf8(type);
        text += L'=';
        for (const wchar_t c : value) {
            // An organization of A/B comes out as /O=A\/B, distinct from an O of A followed by
            // another attribute.
            if (c == L'/' || c == L'+' || c == L'\\') text += L'\\';
            text += c;
        }
    }
    return text;
}

}  // namespace

namespace plat {

const wchar_t* const kMakerSignerName = NOX_UPDATE_SIGNER;
const wchar_t* const kMakerSubject = NOX_UPDATE_SIGNER_SUBJECT;

// ERROR_NOT_FOUND means no setting: key or value absent, or the value empty. Other errors concern
// the named file, and *file is filled in by then so that a message can name it.
DWORD TrustAnchorsFile(std::wstring* file) {
    file->clear();
    RegKey key;
    std::wstring named;
    if (key.Open(HKEY_LOCAL_MACHINE, kTrustSettingsKey) != ERROR_SUCCESS ||
        RegGetString(key.get(), kTrustAnchorsValue, &named) != ERROR_SUCCESS || named.empty())
        return ERROR_NOT_FOUND;
    *file = named;
    // Opened only to learn whether it can be read; the handle closes on return and TrustAnchors
    // loads the file by name.
    std::unique_ptr<IFile> opened;
    OpenMode mode = OpenMode::Read();
    mode.share = FILE_SHARE_READ;
    const DWORD rc = Fs().Open(named, mode, &opened);
    // A missing folder and a missing file are reported alike, so callers test one code.
    if (rc == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    return rc;
}

// Stores the name without looking at the file. An empty name is later read as no setting at all.
DWORD SetTrustAnchorsFile(const std::wstring& file) {
    RegKey key;
    const DWORD rc = key.Create(HKEY_LOCAL_MACHINE, kTrustSettingsKey);
    return rc ? rc : static_cast<DWORD>(RegSetString(key.get(), kTrustAnchorsValue, file));
}

// Explains in words why no anchors can be loaded, or returns an empty string when they can.
std::wstring TrustAnchorsProblem() {
    std::wstring file;
    DWORD rc = TrustAnchorsFile(&file);
    // TrustAnchors overwrites rc with its own reason, so the switch below sees the load's result
    // and not just that of opening the file.
    if (rc == ERROR_SUCCESS && !TrustAnchors(&rc)) {
        if (rc == ERROR_INVALID_DATA)
            return L"the trust-anchor file " + file + L" holds no certificate, so no signature is trusted";
    }
    switch (rc) {
        case ERROR_SUCCESS:
            return {};
        case ERROR_NOT_FOUND:
            return L"no trust-anchor file is set (HKEY_LOCAL_MACHINE\\SOFTWARE\\Nox\\Platform, TrustAnchorsFile), "
                   L"so no signature is trusted";
        case ERROR_FILE_NOT_FOUND:
            return L"the trust-anchor file " + file + L" does not exist, so no signature is trusted";
        default:
            return Format(L"the trust-anchor file %s cannot be read (error %u), so no signature is trusted",
                          file.c_str(), static_cast<unsigned>(rc));
    }
}

std::wstring CertificateSubject(PCCERT_CONTEXT certificate) {
    return certificate && certificate->x509 ? SubjectText(certificate->x509) : std::wstring();
}

// Both the display name and the whole subject must match exactly, case included. This compares
// names only and relies on the caller for proof that the certificate chains to an anchor.
bool IsMakerCertificate(PCCERT_CONTEXT certificate) {
    if (!certificate || !certificate->x509) return false;
    return SimpleDisplayName(certificate->x509) == kMakerSignerName && SubjectText(certificate->x509) == kMakerSubject;
}

// Checks who signed, not whether the image matches its digest or the signer chains to an anchor.
// VerifyPackageSignature gets those answers from VerifyFileTrust before calling this.
bool HasOnlyMakerSigner(const std::wstring& path) {
    std::unique_ptr<IFile> file;
    OpenMode mode = OpenMode::Read();
    mode.share = FILE_SHARE_READ;
    if (Fs().Open(path, mode, &file)) return false;
    DWORD count = 0;
    // With a single entry, the signer examined here belongs to the same entry that VerifyFile
    // judges.
    if (!ImageEnumerateCertificates(*file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count != 1) return false;
    WIN_CERTIFICATE header{};
    if (!ImageGetCertificateHeader(*file, 0, &header)) return false;
    const DWORD length = header.dwLength;
    // Keeps the unsigned subtraction of the header size below from wrapping round to a huge
    // length.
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
    const bool maker = IsMakerCertificate(signer);
    // The context belongs to this function once the verification succeeds, so it is released
    // whatever the comparison said.
    CertFreeCertificateContext(signer);
    return maker;
}

LONG VerifyFileTrust(const std::wstring& path, DWORD stateAction) {
    WINTRUST_FILE_INFO file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data;
    data.pFile = &file;
    data.dwStateAction = stateAction;
    data.dwProvFlags = WTD_SAFER_FLAG;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(nullptr, &action, &data);
}

// Trust is settled before the maker, so kNotMaker means a file whose signature verified but whose
// signer is someone else, or which has more than one entry. why must not be null; it stays empty
// on kTrusted.
PackageSignature VerifyPackageSignature(const std::wstring& path, std::wstring* why) {
    try {
        why->clear();
        const LONG trust = VerifyFileTrust(path);
        if (trust != 0) {
            // VerifyChain gives CERT_E_UNTRUSTEDROOT both for a signer outside the anchors and for
            // anchors that could not be loaded. If they load, TrustAnchorsProblem is empty and the
            // message falls back to the hexadecimal code.
            std::wstring anchors = trust == CERT_E_UNTRUSTEDROOT ? TrustAnchorsProblem() : std::wstring();
            *why = anchors.empty() ? Format(L"its signature is refused (0x%08X)", static_cast<unsigned>(trust))
                                   : std::move(anchors);
            return PackageSignature::kNotTrusted;
        }
        if (!HasOnlyMakerSigner(path)) {
            *why = std::wstring(L"it is not signed by the maker (one certificate entry whose signer is ") +
                   kMakerSubject + L")";
            return PackageSignature::kNotMaker;
        }
        return PackageSignature::kTrusted;
    } catch (const std::bad_alloc&) {
        *why = L"out of memory";
        return PackageSignature::kNotTrusted;
    }
}

}  // namespace plat

// Returns 0 for a file that passes, else an error code. Memory exhaustion becomes a code too, so
// std::bad_alloc does not reach the caller.
LONG WinVerifyTrust(void*, const GUID* action, WINTRUST_DATA* data) {
    try {
        if (!action || std::memcmp(action, &WINTRUST_ACTION_GENERIC_VERIFY_V2, sizeof(GUID)) != 0)
            return TRUST_E_ACTION_UNKNOWN;
        if (!data || data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile) return TRUST_E_PROVIDER_UNKNOWN;
        // No state is kept between calls: a close has nothing to release.
        if (data->dwStateAction == WTD_STATEACTION_CLOSE) return 0;
        if (!data->pFile->pcwszFilePath || !*data->pFile->pcwszFilePath) return TRUST_E_SUBJECT_FORM_UNKNOWN;
        const LONG result = VerifyFile(data->pFile->pcwszFilePath);
        if (result == TRUST_E_NOSIGNATURE) SetLastError(static_cast<DWORD>(TRUST_E_NOSIGNATURE));
        return result;
    } catch (const std::bad_alloc&) {
        return static_cast<LONG>(E_OUTOFMEMORY);
    }
}

// Verifies the blob's signature over its own content and does not compare the digest with any
// file. On success *signer, when asked for, is a new context the caller frees with
// CertFreeCertificateContext; on failure it is null.
BOOL CryptVerifyMessageSignature(DWORD encoding, DWORD signerIndex, const BYTE* blob, DWORD size,
                                 PCCERT_CONTEXT* signer) {
    try {
        if (signer) *signer = nullptr;
        if (!blob || size == 0 || !(encoding & PKCS_7_ASN_ENCODING) || signerIndex != 0)
            return plat::FailWith(ERROR_INVALID_PARAMETER);
        Pkcs7Ptr p7 = DecodePkcs7(blob, static_cast<long>(size));
        IndirectData data;
        // TRUST_E_BAD_DIGEST is let through: the content to verify is already known then, and the
        // image digest plays no part here.
        if (!p7 || ReadIndirectData(p7.get(), &data) == TRUST_E_NOSIGNATURE) return plat::FailWith(ERROR_INVALID_DATA);
        X509* cert = nullptr;
        const LONG result = VerifySigner(p7.get(), data, &cert);
        if (result) return plat::FailWith(static_cast<DWORD>(result));
        if (signer) {
            // The certificate belongs to p7, which is freed on return. The extra reference keeps
            // it alive inside the context.
            X509_up_ref(cert);
            *signer = new CERT_CONTEXT{cert};
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// Returns the count of characters including the terminator, so 1 stands for an empty name, an
// unsupported type or a null certificate. A null or zero-sized buffer asks for the size needed.
DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD, void*, wchar_t* name, DWORD chars) {
    try {
        std::wstring text;
        if (certificate && certificate->x509 && type == CERT_NAME_SIMPLE_DISPLAY_TYPE)
            text = SimpleDisplayName(certificate->x509);
        const DWORD needed = static_cast<DWORD>(text.size()) + 1;
        if (!name || chars == 0) return needed;
        // A short buffer gets a cut but terminated name: for "Nox" needed is 4, and with chars at
        // 3 two characters and the terminator are written and 3 is returned.
        const DWORD n = std::min<DWORD>(needed - 1, chars - 1);
        std::wmemcpy(name, text.data(), n);
        name[n] = L'\0';
        return n + 1;
    } catch (const std::bad_alloc&) {
        if (name && chars) name[0] = L'\0';
        return 1;
    }
}

// Drops the context's reference and the context itself. Null is accepted, and the result is TRUE
// either way.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate) {
    if (certificate) {
        X509_free(certificate->x509);
        delete certificate;
    }
    return TRUE;
}
