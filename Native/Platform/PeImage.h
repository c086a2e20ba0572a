// Windows programs and libraries (PE files) read as data: one bounded reader
// for the headers, the section table, the resource tree and the certificate
// table. Nothing in the file runs and nothing is mapped; the file is outside
// input (it may come from a download server), so every offset, count and
// length read from it is checked against the file's size and against the
// structure that holds it before it is used. A file that does not parse has
// no resource and no certificate.
//
// The version functions (FileVersion.h), the Image Help certificate functions
// below and the signature check (WinTrust.h) all read through this one reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Files.h"
#include "WinTypes.h"

constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Machine types of the PE header.
constexpr WORD IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;

// Certificate entries (the attribute certificate table, data directory 4).
constexpr WORD WIN_CERT_REVISION_1_0 = 0x0100;
constexpr WORD WIN_CERT_REVISION_2_0 = 0x0200;
constexpr WORD WIN_CERT_TYPE_X509 = 0x0001;
constexpr WORD WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr WORD CERT_SECTION_TYPE_ANY = 0x00FF;

// One entry as it stands in the file: the length counts the 8-byte header.
struct WIN_CERTIFICATE {
    DWORD dwLength;
    WORD wRevision;
    WORD wCertificateType;
    BYTE bCertificate[1];
};
static_assert(sizeof(WIN_CERTIFICATE) == 12, "the entry header and its first byte, padded as on Windows");
constexpr DWORD kWinCertificateHeaderSize = 8;

namespace plat {

// A resource type or name: a number, or a text (compared without case).
struct PeResourceKey {
    WORD id = 0;
    std::wstring name;
    static PeResourceKey Id(WORD id) { return PeResourceKey{id, {}}; }
    static PeResourceKey Name(std::wstring name) { return PeResourceKey{0, std::move(name)}; }
};

constexpr WORD RT_VERSION_ID = 16;

struct PeCertificateEntry {
    uint64_t offset = 0;  // of the entry's header in the file
    DWORD length = 0;     // dwLength: header and certificate bytes
    WORD revision = 0;
    WORD type = 0;
};

class PeImage {
public:
    // Reads the headers of the file (which the image keeps a reference to and
    // does not own). 0, a read error, or ERROR_BAD_EXE_FORMAT (193) for bytes
    // that are not a well-formed PE file.
    [[nodiscard]] static DWORD Parse(IFile& file, std::unique_ptr<PeImage>* image);

    PeImage(const PeImage&) = delete;
    PeImage& operator=(const PeImage&) = delete;

    uint64_t FileSize() const { return size_; }
    WORD Machine() const { return machine_; }
    bool Is64() const { return is64_; }

    // The file ranges that Authenticode leaves out of the image digest: the
    // 4-byte checksum field, the 8-byte certificate table directory entry, and
    // the certificate table itself (offset 0 and size 0 when there is none).
    uint64_t ChecksumOffset() const { return checksumOffset_; }
    uint64_t SecurityDirectoryOffset() const { return securityDirOffset_; }
    uint32_t CertificateTableOffset() const { return certOffset_; }
    uint32_t CertificateTableSize() const { return certSize_; }

    // The entries of the certificate table, in file order (none without a
    // table). ERROR_BAD_EXE_FORMAT when the table does not lie inside the file,
    // does not end the file, or its entries do not tile it (each at least the
    // header, each starting 8-byte aligned, none running past the table).
    [[nodiscard]] DWORD Certificates(std::vector<PeCertificateEntry>* entries) const;

    // The resource of that type and name, first language: its file offset and
    // size. ERROR_RESOURCE_TYPE_NOT_FOUND (1813), ERROR_RESOURCE_NAME_NOT_FOUND
    // (1814), ERROR_RESOURCE_DATA_NOT_FOUND (1812) for a damaged tree or data
    // that does not lie inside one section's bytes in the file.
    [[nodiscard]] DWORD FindResource(const PeResourceKey& type, const PeResourceKey& name, uint64_t* offset,
                                     uint32_t* size);
    // The same, read whole (at most maxSize bytes, else ERROR_RESOURCE_DATA_NOT_FOUND).
    [[nodiscard]] DWORD ReadResource(const PeResourceKey& type, const PeResourceKey& name, std::vector<uint8_t>* data,
                                     uint32_t maxSize = 64u << 20);

    // len bytes at offset of the file; ERROR_BAD_EXE_FORMAT when they are not all there.
    [[nodiscard]] DWORD Read(uint64_t offset, void* buffer, size_t len) const;

private:
    struct Section {
        uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
    };
    PeImage(IFile& file, uint64_t size) : file_(file), size_(size) {}
    DWORD ParseHeaders();
    DWORD LoadResourceTree();
    bool RvaToOffset(uint32_t rva, uint32_t len, uint64_t* offset) const;
    bool FindEntry(uint32_t dirOffset, const PeResourceKey* key, bool wantDir, uint32_t* target) const;
    bool EntryNameEquals(uint32_t nameField, const std::wstring& name) const;

    IFile& file_;
    uint64_t size_;
    WORD machine_ = 0;
    bool is64_ = false;
    uint64_t checksumOffset_ = 0, securityDirOffset_ = 0;
    uint32_t certOffset_ = 0, certSize_ = 0;
    uint32_t resourceRva_ = 0, resourceSize_ = 0;
    std::vector<Section> sections_;
    bool treeLoaded_ = false;
    DWORD treeError_ = 0;
    std::vector<uint8_t> tree_;
};

// Opens a file for reading (links followed: installed files are often reached
// through them) and parses it; the image refers to *file, which must outlive it.
[[nodiscard]] DWORD OpenPeImage(const std::wstring& path, std::unique_ptr<IFile>* file,
                                std::unique_ptr<PeImage>* image);

// The answer of an image call as Windows gives it: TRUE for 0; otherwise
// FALSE with the last error set (an image that ends too soon is a bad image).
BOOL ImageCallResult(DWORD rc);

}  // namespace plat

// The Image Help certificate functions over an open file. They set the
// thread's last error: ERROR_BAD_EXE_FORMAT for a file whose headers or
// certificate table do not parse, ERROR_INVALID_PARAMETER for an index past
// the entries, ERROR_INSUFFICIENT_BUFFER for a short buffer.
//
// The number of entries of the type (CERT_SECTION_TYPE_ANY: all) in *count;
// their indices into indices (up to indexCount of them; indices may be null).
BOOL ImageEnumerateCertificates(plat::IFile& file, WORD typeFilter, DWORD* count, DWORD* indices, DWORD indexCount);
// The entry's header (length, revision, type); bCertificate is left alone.
BOOL ImageGetCertificateHeader(plat::IFile& file, DWORD index, WIN_CERTIFICATE* header);
// The whole entry (header and certificate bytes, dwLength bytes) into
// certificate, whose size *requiredLength gives; a short one gets the size
// needed in *requiredLength.
BOOL ImageGetCertificateData(plat::IFile& file, DWORD index, WIN_CERTIFICATE* certificate, DWORD* requiredLength);
