// A PE file read as data, as a downloaded update package is: its headers, its
// certificate table and entries, a named resource, its version resource and
// its Authenticode signature.
#include <memory>
#include <vector>

#include "FileVersion.h"
#include "Files.h"
#include "FuzzSupport.h"
#include "PeImage.h"
#include "Text.h"
#include "WinTrust.h"

// Three passes run over the same path: the certificates, the version block and the trust check.
// The last two stand outside the first one's condition, so bytes that don't open as an image still
// reach them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::ClearWorkFolder();
    const std::wstring path = plat::FromUtf8(nox_fuzz::PlaceFile("package.dll", data, size));
    // Declared before image, so the image is destroyed first and the file it was opened with
    // outlives it.
    std::unique_ptr<plat::IFile> file;
    std::unique_ptr<plat::PeImage> image;
    if (plat::OpenPeImage(path, &file, &image) == 0) {
        std::vector<uint8_t> resource;
        (void)image->ReadResource(plat::PeResourceKey::Name(L"XML"), plat::PeResourceKey::Id(101), &resource);
        DWORD count = 0;
        DWORD indices[4] = {};
        if (ImageEnumerateCertificates(*file, CERT_SECTION_TYPE_ANY, &count, indices, 4)) {
            // The second bound keeps the loop within indices, which has room for four, even if
            // count is larger.
            for (DWORD i = 0; i < count && i < 4; ++i) {
                WIN_CERTIFICATE header{};
                if (!ImageGetCertificateHeader(*file, indices[i], &header)) continue;
                std::vector<uint8_t> entry(header.dwLength + 12);
                // Passed by address as the buffer's capacity, so it is set anew for each
                // certificate.
                DWORD length = header.dwLength;
                auto* cert = reinterpret_cast<WIN_CERTIFICATE*>(entry.data());
                if (!ImageGetCertificateData(*file, indices[i], cert, &length)) continue;
                PCCERT_CONTEXT signer = nullptr;
                if (CryptVerifyMessageSignature(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, cert->bCertificate,
                                                header.dwLength - kWinCertificateHeaderSize, &signer)) {
                    wchar_t name[64];
                    (void)CertGetNameStringW(signer, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
                    // A successful verification hands over a certificate context that the caller
                    // must free, or memory would grow with each signed input.
                    CertFreeCertificateContext(signer);
                }
            }
        }
    }
    const DWORD versionSize = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (versionSize) {
        std::vector<uint8_t> block(versionSize);
        if (GetFileVersionInfoW(path.c_str(), 0, versionSize, block.data())) {
            // Receives a pointer into block, not a copy, so it is valid only while block lives.
            const void* value = nullptr;
            UINT len = 0;
            (void)VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &len);
        }
    }
    // request points to info, and info to path's characters, so all three must stay alive and
    // unchanged until the call returns.
    WINTRUST_FILE_INFO info;
    info.pcwszFilePath = path.c_str();
    WINTRUST_DATA request;
    request.pFile = &info;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    (void)WinVerifyTrust(nullptr, &action, &request);
    return 0;
}
