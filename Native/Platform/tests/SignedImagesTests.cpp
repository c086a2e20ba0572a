// The PE reader and the signature check on images built and signed at test
// time, read back by outside tools: python3-pefile for resources, osslsigncode
// for signatures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>

#include "Coding.h"
#include "FileVersion.h"
#include "PeImage.h"
#include "Registry.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "WinTrust.h"

using namespace plat;
using nox_test::SignedImages;

namespace {

const SignedImages* Images() {
    std::string why;
    const SignedImages* images = SignedImages::Get(&why);
    if (!images) std::cerr << "skipped: " << why << "\n";
    return images;
}

#define NEED_IMAGES(images)                \
    const SignedImages* images = Images(); \
    if (!images) GTEST_SKIP() << "the signed image fixtures could not be made"

void TrustAnchors(const std::string& pem) {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(key.get(), L"TrustAnchorsFile", FromUtf8(pem)));
}

LONG Verify(const std::string& hostPath) { return VerifyFileTrust(FromUtf8(hostPath)); }

DWORD CertificateCount(const std::string& hostPath, BOOL* ok) {
    std::unique_ptr<IFile> file;
    EXPECT_EQ(0u, Fs().Open(FromUtf8(hostPath), OpenMode::Read(), &file));
    DWORD count = 99;
    *ok = file ? ImageEnumerateCertificates(*file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) : FALSE;
    return count;
}

// The signer's simple display name of the first certificate entry, as the
// package check reads it; empty when any step fails.
std::wstring SignerName(const std::string& hostPath) {
    std::unique_ptr<IFile> file;
    if (Fs().Open(FromUtf8(hostPath), OpenMode::Read(), &file)) return {};
    WIN_CERTIFICATE header{};
    if (!ImageGetCertificateHeader(*file, 0, &header)) return {};
    std::vector<uint8_t> buffer(header.dwLength + 12);
    DWORD length = header.dwLength;
    auto* cert = reinterpret_cast<WIN_CERTIFICATE*>(buffer.data());
    if (!ImageGetCertificateData(*file, 0, cert, &length)) return {};
    PCCERT_CONTEXT signer = nullptr;
    if (!CryptVerifyMessageSignature(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, cert->bCertificate,
                                     header.dwLength - kWinCertificateHeaderSize, &signer))
        return {};
    const DWORD n = CertGetNameStringW(signer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    std::wstring name(n, L'\0');
    CertGetNameStringW(signer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
    name.resize(n - 1);
    CertFreeCertificateContext(signer);
    return name;
}

}  // namespace

TEST(PeImage, ResourceOfANamedTypeEqualsWhatPefileExtracts) {
    NEED_IMAGES(images);
    if (nox_test::RunProgram({"/usr/bin/python3", "-c", "import pefile"}) != 0)
        GTEST_SKIP() << "python3-pefile is not installed";
    for (const std::string name : {"unsigned.dll", "signed.dll"}) {
        const std::string out = nox_test::MakeTempFolder("pefile") + "/xml";
        const std::string script =
            "import pefile,sys\n"
            "p=pefile.PE(sys.argv[1])\n"
            "t=[e for e in p.DIRECTORY_ENTRY_RESOURCE.entries if e.name is not None and str(e.name)=='XML'][0]\n"
            "n=[e for e in t.directory.entries if e.id==101][0]\n"
            "d=n.directory.entries[0].data.struct\n"
            "open(sys.argv[2],'wb').write(p.get_data(d.OffsetToData,d.Size))\n";
        ASSERT_EQ(0, nox_test::RunProgram({"/usr/bin/python3", "-c", script, images->Path(name), out}));
        std::unique_ptr<IFile> file;
        std::unique_ptr<PeImage> image;
        ASSERT_EQ(0u, OpenPeImage(FromUtf8(images->Path(name)), &file, &image));
        std::vector<uint8_t> data;
        ASSERT_EQ(0u, image->ReadResource(PeResourceKey::Name(L"xml"), PeResourceKey::Id(101), &data)) << name;
        EXPECT_EQ(nox_test::ReadHostFile(out), std::string(data.begin(), data.end())) << name;
        EXPECT_EQ(SignedImages::Payload(), std::string(data.begin(), data.end())) << name;
        EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND,
                  image->ReadResource(PeResourceKey::Name(L"XML"), PeResourceKey::Id(102), &data));
        EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND,
                  image->ReadResource(PeResourceKey::Name(L"HTML"), PeResourceKey::Id(101), &data));
        EXPECT_EQ(IMAGE_FILE_MACHINE_AMD64, image->Machine());
        EXPECT_TRUE(image->Is64());
    }
}

TEST(PeImage, VersionFunctionsReadTheSameImages) {
    NEED_IMAGES(images);
    const std::wstring path = FromUtf8(images->Path("signed.dll"));
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    const void* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &len));
    EXPECT_EQ(L"1.2.3.4", FromU16Field(static_cast<const char16_t*>(value), len));
}

TEST(PeImage, CertificateEntriesAreCountedAndReadBounded) {
    NEED_IMAGES(images);
    const struct {
        const char* name;
        BOOL ok;
        DWORD count;
    } cases[] = {{"unsigned.dll", TRUE, 0},
                 {"signed.dll", TRUE, 1},
                 {"twice.dll", TRUE, 2},
                 {"changed.dll", TRUE, 1},
                 {"truncated.dll", FALSE, 99}};
    for (const auto& c : cases) {
        BOOL ok = FALSE;
        const DWORD count = CertificateCount(images->Path(c.name), &ok);
        EXPECT_EQ(c.ok, ok) << c.name;
        EXPECT_EQ(c.count, count) << c.name;
        if (!ok) {
            EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError()) << c.name;
        }
    }
    // A short buffer is told the size it needs.
    std::unique_ptr<IFile> file;
    ASSERT_EQ(0u, Fs().Open(FromUtf8(images->Path("signed.dll")), OpenMode::Read(), &file));
    WIN_CERTIFICATE header{};
    ASSERT_TRUE(ImageGetCertificateHeader(*file, 0, &header));
    EXPECT_EQ(WIN_CERT_TYPE_PKCS_SIGNED_DATA, header.wCertificateType);
    EXPECT_EQ(WIN_CERT_REVISION_2_0, header.wRevision);
    DWORD length = 16;
    std::vector<uint8_t> small(16);
    EXPECT_FALSE(ImageGetCertificateData(*file, 0, reinterpret_cast<WIN_CERTIFICATE*>(small.data()), &length));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(header.dwLength, length);
    EXPECT_FALSE(ImageGetCertificateHeader(*file, 1, &header));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Each damage to one field of a signed image: the reader refuses it or reads
// within the file; nothing outside the file is ever read.
TEST(PeImage, DamagedHeadersAndTablesAreRefused) {
    NEED_IMAGES(images);
    const std::string good = nox_test::ReadHostFile(images->Path("signed.dll"));
    const uint32_t pe = LoadLe<uint32_t>(good.data() + 0x3C);
    const uint32_t opt = pe + 24;
    const uint32_t dirs = opt + 112;
    const uint32_t certDir = dirs + 4 * 8;
    const uint32_t resDir = dirs + 2 * 8;
    const uint32_t certOffset = LoadLe<uint32_t>(good.data() + certDir);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        bool headersParse, certificatesParse, resourceFound;
    };
    const Case cases[] = {
        {"no MZ", [](std::string& b) { b[0] = 'X'; }, false, false, false},
        {"signature offset past the end", [](std::string& b) { StoreLe<uint32_t>(&b[0x3C], 0x7FFFFFF0u); }, false,
         false, false},
        {"no sections", [&](std::string& b) { StoreLe<uint16_t>(&b[pe + 6], 0); }, false, false, false},
        {"optional header past the end", [&](std::string& b) { StoreLe<uint16_t>(&b[pe + 20], 0xFFF0); }, false, false,
         false},
        {"table past the end", [&](std::string& b) { StoreLe<uint32_t>(&b[certDir + 4], 0x10000000u); }, true, false,
         true},
        {"table offset wraps", [&](std::string& b) { StoreLe<uint32_t>(&b[certDir], 0xFFFFFFF8u); }, true, false, true},
        {"entry length 0", [&](std::string& b) { StoreLe<uint32_t>(&b[certOffset], 0); }, true, false, true},
        {"entry longer than the table", [&](std::string& b) { StoreLe<uint32_t>(&b[certOffset], 0x7FFFFFFFu); }, true,
         false, true},
        {"resource tree past the end", [&](std::string& b) { StoreLe<uint32_t>(&b[resDir + 4], 0x7FFFFFFFu); }, true,
         true, false},
        {"resource tree outside every section", [&](std::string& b) { StoreLe<uint32_t>(&b[resDir], 0x7FFF0000u); },
         true, true, false},
        {"cut inside the headers", [&](std::string& b) { b.resize(pe + 40); }, false, false, false},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        const std::string host = nox_test::MakeTempFolder("damaged") + "/image.dll";
        nox_test::WriteHostFile(host, bytes);
        std::unique_ptr<IFile> file;
        std::unique_ptr<PeImage> image;
        const DWORD rc = OpenPeImage(FromUtf8(host), &file, &image);
        EXPECT_EQ(c.headersParse, rc == 0) << c.name;
        BOOL ok = FALSE;
        CertificateCount(host, &ok);
        EXPECT_EQ(c.certificatesParse, ok == TRUE) << c.name;
        if (image) {
            std::vector<uint8_t> data;
            EXPECT_EQ(c.resourceFound,
                      image->ReadResource(PeResourceKey::Name(L"XML"), PeResourceKey::Id(101), &data) == 0)
                << c.name;
        }
        if (!c.certificatesParse) {
            EXPECT_NE(0, Verify(host)) << c.name;
        }
    }
}

// Every fixture: the trust answer, and together with the signer rule (one
// entry, the expected name exactly) the same verdict as osslsigncode's.
TEST(WinTrust, EveryFixtureAgreesWithOsslsigncode) {
    NEED_IMAGES(images);
    TrustAnchors(images->Path("ca.pem"));
    const struct {
        const char* name;
        LONG trust;
        const wchar_t* signer;
    } cases[] = {
        {"unsigned.dll", TRUST_E_NOSIGNATURE, L""},
        {"signed.dll", 0, L"ZQ"},
        {"sha1.dll", 0, L"ZQ"},
        {"case.dll", 0, L"zq"},
        {"otherca.dll", CERT_E_UNTRUSTEDROOT, L"ZQ"},
        {"expired.dll", CERT_E_EXPIRED, L"ZQ"},
        {"twice.dll", 0, L"ZQ"},
        {"changed.dll", TRUST_E_BAD_DIGEST, L"ZQ"},
        {"truncated.dll", TRUST_E_NOSIGNATURE, L""},
        {"appended.dll", TRUST_E_NOSIGNATURE, L""},
        {"subject.dll", 0, L"ZQ"},
        {"unit.dll", 0, L"ZQ"},
        {"zqca.dll", CERT_E_UNTRUSTEDROOT, L"ZQ"},
        {"rdn.dll", 0, L"ZQ"},
    };
    for (const auto& c : cases) {
        const std::string path = images->Path(c.name);
        SetLastError(0);
        const LONG trust = Verify(path);
        EXPECT_EQ(c.trust, trust) << c.name << " " << std::hex << trust;
        if (trust == TRUST_E_NOSIGNATURE) {
            EXPECT_EQ(static_cast<DWORD>(TRUST_E_NOSIGNATURE), GetLastError());
        }
        const std::wstring signer = SignerName(path);
        EXPECT_EQ(c.signer, signer) << c.name;
        BOOL ok = FALSE;
        const DWORD entries = CertificateCount(path, &ok);
        const bool ours = trust == 0 && ok && entries == 1 && signer == L"ZQ" && HasOnlyMakerSigner(FromUtf8(path));

        std::string report;
        const int rc =
            nox_test::RunProgram({"osslsigncode", "verify", "-CAfile", images->Path("ca.pem"), "-in", path}, &report);
        const bool theirs = rc == 0 && report.find("Subject: /CN=ZQ/O=ZQ\n") != std::string::npos;
        // The peer takes bytes after the signature inside the entry; they are
        // outside what was signed, and refused here.
        const bool appended = std::string(c.name) == "appended.dll";
        EXPECT_EQ(theirs && !appended, ours) << c.name << "\n" << report;
        if (appended) {
            EXPECT_TRUE(theirs) << report;
        }
    }
    // Another trust anchor trusts none of them.
    TrustAnchors(images->Path("other-ca.pem"));
    EXPECT_EQ(CERT_E_UNTRUSTEDROOT, Verify(images->Path("signed.dll")));
    EXPECT_EQ(0, Verify(images->Path("otherca.dll")));
}

// Files that must never pass for the maker's: each refused with its reason.
TEST(WinTrust, OnlyTheMakersWholeSubjectUnderTheAnchorFileIsTheMakers) {
    NEED_IMAGES(images);
    TrustAnchors(images->Path("ca.pem"));
    const struct {
        const char* name;
        PackageSignature verdict;
    } cases[] = {
        {"signed.dll", PackageSignature::kTrusted},
        {"sha1.dll", PackageSignature::kTrusted},
        {"appended.dll", PackageSignature::kNotTrusted},  // bytes after the signature in its entry
        {"zqca.dll", PackageSignature::kNotTrusted},      // another CA, its subject the maker's own
        {"otherca.dll", PackageSignature::kNotTrusted},
        {"subject.dll", PackageSignature::kNotMaker},  // common name "ZQ", another organisation
        {"unit.dll", PackageSignature::kNotMaker},     // "ZQ" as the unit only
        {"rdn.dll", PackageSignature::kNotMaker},      // the maker's attributes as one relative name
        {"case.dll", PackageSignature::kNotMaker},
        {"twice.dll", PackageSignature::kNotMaker},
        {"unsigned.dll", PackageSignature::kNotTrusted},
        {"changed.dll", PackageSignature::kNotTrusted},
        {"truncated.dll", PackageSignature::kNotTrusted},
        {"expired.dll", PackageSignature::kNotTrusted},
    };
    for (const auto& c : cases) {
        std::wstring why;
        EXPECT_EQ(static_cast<int>(c.verdict),
                  static_cast<int>(VerifyPackageSignature(FromUtf8(images->Path(c.name)), &why)))
            << c.name << ": " << ToUtf8(why);
        EXPECT_EQ(c.verdict == PackageSignature::kTrusted, why.empty()) << c.name;
    }
    // The subjects the rule compares, as the certificates carry them.
    const auto subjectOf = [&](const char* name) {
        std::unique_ptr<IFile> file;
        EXPECT_EQ(0u, Fs().Open(FromUtf8(images->Path(name)), OpenMode::Read(), &file));
        WIN_CERTIFICATE header{};
        EXPECT_TRUE(file && ImageGetCertificateHeader(*file, 0, &header));
        std::vector<uint8_t> buffer(header.dwLength + 12);
        DWORD length = header.dwLength;
        auto* cert = reinterpret_cast<WIN_CERTIFICATE*>(buffer.data());
        EXPECT_TRUE(ImageGetCertificateData(*file, 0, cert, &length));
        PCCERT_CONTEXT signer = nullptr;
        EXPECT_TRUE(CryptVerifyMessageSignature(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, cert->bCertificate,
                                                header.dwLength - kWinCertificateHeaderSize, &signer));
        const std::wstring subject = CertificateSubject(signer);
        CertFreeCertificateContext(signer);
        return subject;
    };
    EXPECT_EQ(std::wstring(kMakerSubject), subjectOf("signed.dll"));
    EXPECT_EQ(L"/CN=ZQ/O=Someone Else", subjectOf("subject.dll"));
    EXPECT_EQ(L"/OU=ZQ/O=Someone Else", subjectOf("unit.dll"));
    EXPECT_EQ(L"/CN=ZQ+O=ZQ", subjectOf("rdn.dll"));
}

// Trust rests on the anchor file the setting names and on nothing else: the
// host's store (here the store OpenSSL's defaults would read, pointed at CAs
// that sign the maker's subject) never stands in for it.
TEST(WinTrust, WithoutTheAnchorFileNothingIsTrusted) {
    NEED_IMAGES(images);
    struct Restore {
        ~Restore() {
            ::unsetenv("SSL_CERT_FILE");
            ::unsetenv("SSL_CERT_DIR");
        }
    } restore;
    ::setenv("SSL_CERT_DIR", images->Folder().c_str(), 1);
    const std::string garbage = images->Folder() + "/not-a-ca.pem";
    nox_test::WriteHostFile(garbage, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    const struct {
        const char* what;
        const char* hostStore;  // what SSL_CERT_FILE names
        std::string anchors;    // the setting; empty: unset
        const char* why;
    } cases[] = {
        {"the host store holds the maker's CA", "ca.pem", "", "no trust-anchor file is set"},
        {"the host store holds a CA that reads ZQ", "zq-ca.pem", "", "no trust-anchor file is set"},
        {"a missing anchor file", "ca.pem", images->Folder() + "/absent.pem", "does not exist"},
        {"an anchor file without a certificate", "ca.pem", garbage, "holds no certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("SSL_CERT_FILE", images->Path(c.hostStore).c_str(), 1);
        RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"));
        if (c.anchors.empty()) {
            (void)RegDeleteValueW(key.get(), L"TrustAnchorsFile");
        } else {
            ASSERT_EQ(ERROR_SUCCESS, RegSetString(key.get(), L"TrustAnchorsFile", FromUtf8(c.anchors)));
        }
        for (const char* name : {"signed.dll", "zqca.dll"}) {
            EXPECT_EQ(CERT_E_UNTRUSTEDROOT, Verify(images->Path(name))) << name;
            std::wstring why;
            EXPECT_EQ(static_cast<int>(PackageSignature::kNotTrusted),
                      static_cast<int>(VerifyPackageSignature(FromUtf8(images->Path(name)), &why)));
            EXPECT_NE(std::wstring::npos, why.find(FromUtf8(c.why))) << ToUtf8(why);
        }
    }
    // The setting naming the installation's CA file: the maker's file passes.
    TrustAnchors(images->Path("ca.pem"));
    std::wstring why;
    EXPECT_EQ(static_cast<int>(PackageSignature::kTrusted),
              static_cast<int>(VerifyPackageSignature(FromUtf8(images->Path("signed.dll")), &why)))
        << ToUtf8(why);
}

TEST(WinTrust, RequestsOtherThanOneFileAreRefused) {
    GUID other{};
    WINTRUST_DATA data;
    EXPECT_EQ(TRUST_E_ACTION_UNKNOWN, WinVerifyTrust(nullptr, &other, &data));
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(TRUST_E_PROVIDER_UNKNOWN, WinVerifyTrust(nullptr, &action, &data));
    WINTRUST_FILE_INFO file;
    file.pcwszFilePath = L"/nonexistent/file.dll";
    data.pFile = &file;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), WinVerifyTrust(nullptr, &action, &data));
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(0, WinVerifyTrust(nullptr, &action, &data));
    const BYTE junk[4] = {1, 2, 3, 4};
    PCCERT_CONTEXT signer = nullptr;
    EXPECT_FALSE(CryptVerifyMessageSignature(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, junk, 4, &signer));
    EXPECT_EQ(nullptr, signer);
}
