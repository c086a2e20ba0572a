/*
 * Holds the signature and checksum code against outside tools, osslsigncode for the images and
 * md5sum for the digests. The Signature fixture fetches the test images, makes their CA the trust
 * anchor and raises the debug level, since one case searches the log. A file is accepted when its
 * embedded signature verifies and its signer has the expected name; the cases try both steps
 * together through IsSignValidWith and also one at a time.
 */
#include <cwchar>
#include <random>

#include "PatchCryptography.h"
#include "Registry.h"
#include "Signature/SignCheck.h"
#include "SignedImages.h"
#include "UpdateFixture.h"
#include "WinTrust.h"

namespace {

using nox_test::SignedImages;
using patch_test::UpdateCore;
using patch_test::Wide;

class Signature : public UpdateCore {
protected:
    void SetUp() override {
        UpdateCore::SetUp();
        std::string why;
        images_ = SignedImages::Get(&why);
        // A skip in SetUp keeps GoogleTest from running the case's body, so the cases can use
        // images_ without testing it for null.
        if (!images_) GTEST_SKIP() << why;
        ASSERT_EQ(0u, plat::SetTrustAnchorsFile(Wide(images_->Path("ca.pem"))));
        WriteSettings("[DEBUG]\nDebugLevel=4\n");
    }
    const SignedImages* images_ = nullptr;
};

// The package rule against the outside verifier: valid under the test CA,
// one certificate entry, signed by the expected name exactly.
TEST_F(Signature, IsSignValidAgreesWithOsslsigncodeAndTheSignerRule) {
    ASSERT_STREQ(L"ZQ", kExpectedSignerName) << "the fixtures are signed by the build's signer";
    CCryptography crypto;
    // The expected answer is worked out from the tool's own result for each image, with
    // appended.dll as the one exception by name.
    for (const std::string& name : SignedImages::ImageNames()) {
        const std::string path = images_->Path(name);
        std::string report;
        const int rc =
            nox_test::RunProgram({"osslsigncode", "verify", "-CAfile", images_->Path("ca.pem"), "-in", path}, &report);
        // The maker's whole subject; bytes appended inside the entry, which the
        // peer takes, are refused.
        const bool expected =
            rc == 0 && report.find("Subject: /CN=ZQ/O=ZQ\n") != std::string::npos && name != "appended.dll";
        // The line break in the searched subject matters: without it, a longer subject that merely
        // begins this way would match too.
        EXPECT_EQ(expected ? 1 : 0, IsSignValidWith(crypto, Wide(path).c_str())) << name << "\n" << report;
    }
    // The two that only the signer rule refuses.
    std::wstring twice = Wide(images_->Path("twice.dll"));
    EXPECT_EQ(1, crypto.VerifyEmbeddedSignature(twice.c_str()));
    EXPECT_EQ(0, crypto.IsCertificateOrganizationNameValid(twice.data()));
    std::wstring lower = Wide(images_->Path("case.dll"));
    EXPECT_EQ(1, crypto.VerifyEmbeddedSignature(lower.c_str()));
    EXPECT_EQ(0, crypto.IsCertificateOrganizationNameValid(lower.data()));
    for (const char* name : {"subject.dll", "unit.dll"}) {
        std::wstring other = Wide(images_->Path(name));
        EXPECT_EQ(1, crypto.VerifyEmbeddedSignature(other.c_str())) << name;
        EXPECT_EQ(0, crypto.IsCertificateOrganizationNameValid(other.data())) << name;
    }
    // The counterpart to the refusals above: a name check that refused everything would fail here.
    std::wstring good = Wide(images_->Path("signed.dll"));
    EXPECT_EQ(1, crypto.IsCertificateOrganizationNameValid(good.data()));
}

TEST_F(Signature, AnUnsignedFileIsLoggedAndNeverReachesTheCertificateTest) {
    CCryptography crypto;
    const std::wstring path = Wide(images_->Path("unsigned.dll"));
    EXPECT_EQ(0, IsSignValidWith(crypto, path.c_str()));
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("File " + images_->Path("unsigned.dll") + " is not signed.")) << log;
    EXPECT_EQ(std::string::npos, log.find("Verifying Certificate Organisation")) << log;
    // The unsigned file has left its own lines in the log, and the search below must see only
    // those for the missing path.
    ClearLogs();
    EXPECT_EQ(0, IsSignValidWith(crypto, L"/no/such/file.dll"));
    EXPECT_EQ(std::string::npos, LogText().find("Verifying Embedded Signature")) << "no trust call for a missing file";
    EXPECT_EQ(0, crypto.VerifyEmbeddedSignature(Wide(images_->Path("expired.dll")).c_str()));
    EXPECT_NE(std::string::npos, LogText().find("A required certificate is not within its validity period"));
}

// Digests against the outside tool: the empty input, one byte, 100 MiB.
TEST_F(Signature, ChecksumsEqualMd5sum) {
    CCryptography crypto;
    // The fixed seed gives the same bytes on each run, so a mismatch can be repeated.
    std::mt19937 random(7);
    // 100 shifted left by 20 bits is 104,857,600 bytes, which fits the DWORD that the length is
    // cast to below.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{100} << 20}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string host = nox_test::MakeTempFolder("md5") + "/data";
        nox_test::WriteHostFile(host, bytes);
        std::string out;
        ASSERT_EQ(0, nox_test::RunProgram({"md5sum", host}, &out));
        wchar_t digest[50] = {};
        ASSERT_EQ(1, crypto.GetFileCheckSum(reinterpret_cast<unsigned char*>(bytes.data()),
                                            static_cast<DWORD>(bytes.size()), digest));
        // md5sum prints the 32 hex digits first and the file's path after them, so only the digits
        // are kept.
        EXPECT_EQ(Wide(out.substr(0, 32)), std::wstring(digest)) << size;
        EXPECT_EQ(32u, std::wcslen(digest));
        (void)std::remove(host.c_str());
    }
    wchar_t digest[50] = {};
    // A null pointer is accepted together with length 0 and gives the MD5 of no bytes.
    EXPECT_EQ(1, crypto.GetFileCheckSum(nullptr, 0, digest));
    EXPECT_STREQ(L"d41d8cd98f00b204e9800998ecf8427e", digest);
}

}  // namespace
