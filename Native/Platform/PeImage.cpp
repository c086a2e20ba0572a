#include "PeImage.h"

#include <algorithm>
#include <cstring>

#include "Coding.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

// ---- PE file layout ------------------------------------------------------------------
constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kPeOffsetField = 0x3C;      // e_lfanew: offset of the "PE\0\0" signature
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint64_t kCoffHeaderSize = 20;       // after the signature
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint64_t kChecksumField = 64;  // CheckSum, the same offset in both forms
// Offsets inside the optional header: NumberOfRvaAndSizes and the data directories.
constexpr uint64_t kRvaCountPe32 = 92, kDirectoriesPe32 = 96;
constexpr uint64_t kRvaCountPe32Plus = 108, kDirectoriesPe32Plus = 112;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kSecurityDirectoryIndex = 4;  // a file offset, not an RVA
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxSections = 96;  // the format's own limit
constexpr uint16_t kMaxOptionalHeader = 4096;
// Resource tree: a directory header of 16 bytes, then 8-byte entries; the
// high bit of an entry's name marks a name string (a 16-bit length, then
// UTF-16 units), of its offset a sub-directory. Leaves are 16-byte data
// entries (RVA, size, code page, 0).
constexpr uint32_t kResourceDirSize = 16;
constexpr uint32_t kResourceEntrySize = 8;
constexpr uint32_t kResourceDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kMaxResourceTree = 64u << 20;

uint16_t U16(const uint8_t* p) { return plat::LoadLe<uint16_t>(p); }
uint32_t U32(const uint8_t* p) { return plat::LoadLe<uint32_t>(p); }

}  // namespace

namespace plat {

DWORD PeImage::Parse(IFile& file, std::unique_ptr<PeImage>* image) {
    uint64_t size = 0;
    DWORD rc = file.GetSize(&size);
    if (rc) return rc;
    std::unique_ptr<PeImage> pe(new PeImage(file, size));
    rc = pe->ParseHeaders();
    if (rc) return rc;
    *image = std::move(pe);
    return ERROR_SUCCESS;
}

DWORD PeImage::Read(uint64_t offset, void* buffer, size_t len) const {
    if (offset > size_ || len > size_ - offset) return ERROR_BAD_EXE_FORMAT;
    const DWORD rc = ReadExact(file_, offset, buffer, len);
    return rc == ERROR_HANDLE_EOF ? ERROR_BAD_EXE_FORMAT : rc;
}

BOOL ImageCallResult(DWORD rc) {
    if (rc) return plat::FailWith(rc == ERROR_HANDLE_EOF ? ERROR_BAD_EXE_FORMAT : rc);
    return TRUE;
}

DWORD PeImage::ParseHeaders() {
    uint8_t dos[kDosHeaderSize];
    DWORD rc = Read(0, dos, sizeof dos);
    if (rc) return rc;
    if (dos[0] != 'M' || dos[1] != 'Z') return ERROR_BAD_EXE_FORMAT;
    const uint64_t pe = U32(dos + kPeOffsetField);
    uint8_t head[4 + kCoffHeaderSize];
    rc = Read(pe, head, sizeof head);
    if (rc) return rc;
    if (U32(head) != kPeSignature) return ERROR_BAD_EXE_FORMAT;
    machine_ = U16(head + 4);
    const uint16_t sectionCount = U16(head + 4 + 2);
    const uint16_t optionalSize = U16(head + 4 + 16);
    if (sectionCount == 0 || sectionCount > kMaxSections) return ERROR_BAD_EXE_FORMAT;
    if (optionalSize < 2 || optionalSize > kMaxOptionalHeader) return ERROR_BAD_EXE_FORMAT;

    const uint64_t optional = pe + sizeof head;
    std::vector<uint8_t> opt(optionalSize);
    rc = Read(optional, opt.data(), opt.size());
    if (rc) return rc;
    const uint16_t magic = U16(opt.data());
    uint64_t countAt, dirsAt;
    if (magic == kMagicPe32) {
        countAt = kRvaCountPe32;
        dirsAt = kDirectoriesPe32;
    } else if (magic == kMagicPe32Plus) {
        countAt = kRvaCountPe32Plus;
        dirsAt = kDirectoriesPe32Plus;
        is64_ = true;
    } else {
        return ERROR_BAD_EXE_FORMAT;
    }
    if (countAt + 4 > optionalSize) return ERROR_BAD_EXE_FORMAT;
    checksumOffset_ = optional + kChecksumField;
    const uint32_t rvaCount = U32(opt.data() + countAt);
    auto directory = [&](uint32_t index, uint32_t* a, uint32_t* s) {
        const uint64_t at = dirsAt + uint64_t{index} * 8;
        if (rvaCount <= index || at + 8 > optionalSize) return false;
        *a = U32(opt.data() + at);
        *s = U32(opt.data() + at + 4);
        return true;
    };
    if (!directory(kResourceDirectoryIndex, &resourceRva_, &resourceSize_)) resourceRva_ = resourceSize_ = 0;
    // The security entry must exist for Authenticode: without it the file
    // cannot carry a signature, and the digest has no entry to leave out.
    if (directory(kSecurityDirectoryIndex, &certOffset_, &certSize_)) {
        securityDirOffset_ = optional + dirsAt + uint64_t{kSecurityDirectoryIndex} * 8;
    } else {
        certOffset_ = certSize_ = 0;
    }
    if (certOffset_ == 0 || certSize_ == 0) certOffset_ = certSize_ = 0;

    std::vector<uint8_t> table(static_cast<size_t>(sectionCount) * kSectionHeaderSize);
    rc = Read(optional + optionalSize, table.data(), table.size());
    if (rc) return rc;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint8_t* s = table.data() + i * kSectionHeaderSize;
        sections_.push_back(Section{U32(s + 12), U32(s + 8), U32(s + 16), U32(s + 20)});
    }
    return ERROR_SUCCESS;
}

DWORD PeImage::Certificates(std::vector<PeCertificateEntry>* entries) const {
    entries->clear();
    if (certSize_ == 0) return ERROR_SUCCESS;
    const uint64_t end = uint64_t{certOffset_} + certSize_;
    // The table is the file's last part: bytes after it would be outside
    // both the digest and the signature.
    if (end != size_ || certOffset_ < securityDirOffset_ + 8) return ERROR_BAD_EXE_FORMAT;
    uint64_t at = certOffset_;
    while (at < end) {
        if (end - at < kWinCertificateHeaderSize) return ERROR_BAD_EXE_FORMAT;
        uint8_t header[kWinCertificateHeaderSize];
        const DWORD rc = Read(at, header, sizeof header);
        if (rc) return rc;
        PeCertificateEntry e{at, U32(header), U16(header + 4), U16(header + 6)};
        if (e.length < kWinCertificateHeaderSize || e.length > end - at) return ERROR_BAD_EXE_FORMAT;
        entries->push_back(e);
        const uint64_t next = (at + e.length + 7) & ~uint64_t{7};
        if (next > end && at + e.length != end) return ERROR_BAD_EXE_FORMAT;
        at = next;
        if (entries->size() > 4096) return ERROR_BAD_EXE_FORMAT;
    }
    return ERROR_SUCCESS;
}

bool PeImage::RvaToOffset(uint32_t rva, uint32_t len, uint64_t* offset) const {
    for (const Section& s : sections_) {
        if (rva < s.virtualAddress) continue;
        const uint64_t into = rva - s.virtualAddress;
        if (into + len > s.rawSize) continue;
        const uint64_t at = static_cast<uint64_t>(s.rawOffset) + into;
        if (at + len > size_) return false;
        *offset = at;
        return true;
    }
    return false;
}

DWORD PeImage::LoadResourceTree() {
    if (treeLoaded_) return treeError_;
    treeLoaded_ = true;
    if (resourceRva_ == 0 || resourceSize_ < kResourceDirSize) return treeError_ = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (resourceSize_ > kMaxResourceTree) return treeError_ = ERROR_RESOURCE_DATA_NOT_FOUND;
    // The tree is read whole, so that every offset in it is checked against
    // what was read.
    uint64_t treeAt = 0;
    if (!RvaToOffset(resourceRva_, resourceSize_, &treeAt)) return treeError_ = ERROR_RESOURCE_DATA_NOT_FOUND;
    tree_.resize(resourceSize_);
    const DWORD rc = Read(treeAt, tree_.data(), tree_.size());
    if (rc) tree_.clear();
    return treeError_ = rc;
}

bool PeImage::EntryNameEquals(uint32_t nameField, const std::wstring& name) const {
    const uint32_t at = nameField & ~kHighBit;
    if (at > tree_.size() || tree_.size() - at < 2) return false;
    const uint32_t units = U16(tree_.data() + at);
    if (uint64_t{units} * 2 > tree_.size() - at - 2) return false;
    std::u16string text(units, u'\0');
    for (uint32_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(U16(tree_.data() + at + 2 + 2 * i));
    return EqualsNoCase(FromU16(text), name);
}

// In the directory at dirOffset of the tree: the entry of that key, or with
// no key the first entry; it must be a sub-directory (wantDir) or a leaf.
bool PeImage::FindEntry(uint32_t dirOffset, const PeResourceKey* key, bool wantDir, uint32_t* target) const {
    if (dirOffset > tree_.size() || tree_.size() - dirOffset < kResourceDirSize) return false;
    const uint8_t* d = tree_.data() + dirOffset;
    const uint32_t count = static_cast<uint32_t>(U16(d + 12)) + U16(d + 14);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = static_cast<uint64_t>(dirOffset) + kResourceDirSize + uint64_t{i} * kResourceEntrySize;
        if (at + kResourceEntrySize > tree_.size()) return false;
        const uint32_t name = U32(tree_.data() + at);
        const uint32_t off = U32(tree_.data() + at + 4);
        if (key) {
            const bool named = (name & kHighBit) != 0;
            if (key->name.empty() ? (named || name != key->id) : (!named || !EntryNameEquals(name, key->name)))
                continue;
        }
        const bool isDir = (off & kHighBit) != 0;
        if (isDir != wantDir) {
            if (key) return false;
            continue;
        }
        *target = off & ~kHighBit;
        return true;
    }
    return false;
}

DWORD PeImage::FindResource(const PeResourceKey& type, const PeResourceKey& name, uint64_t* offset, uint32_t* size) {
    const DWORD rc = LoadResourceTree();
    if (rc) return rc;
    // type -> name -> first language -> data entry
    uint32_t dir = 0;
    if (!FindEntry(0, &type, true, &dir)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!FindEntry(dir, name.id == 0 && name.name.empty() ? nullptr : &name, true, &dir))
        return ERROR_RESOURCE_NAME_NOT_FOUND;
    uint32_t leaf = 0;
    if (!FindEntry(dir, nullptr, false, &leaf)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (leaf > tree_.size() || tree_.size() - leaf < kResourceDataEntrySize) return ERROR_RESOURCE_DATA_NOT_FOUND;
    const uint32_t dataRva = U32(tree_.data() + leaf);
    const uint32_t dataSize = U32(tree_.data() + leaf + 4);
    if (!RvaToOffset(dataRva, dataSize, offset)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    *size = dataSize;
    return ERROR_SUCCESS;
}

DWORD PeImage::ReadResource(const PeResourceKey& type, const PeResourceKey& name, std::vector<uint8_t>* data,
                            uint32_t maxSize) {
    uint64_t offset = 0;
    uint32_t size = 0;
    DWORD rc = FindResource(type, name, &offset, &size);
    if (rc) return rc;
    if (size > maxSize) return ERROR_RESOURCE_DATA_NOT_FOUND;
    data->resize(size);
    rc = Read(offset, data->data(), size);
    if (rc) data->clear();
    return rc;
}

DWORD OpenPeImage(const std::wstring& path, std::unique_ptr<IFile>* file, std::unique_ptr<PeImage>* image) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    OpenMode mode = OpenMode::Read();
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    mode.followLinks = true;
    const DWORD rc = Fs().Open(path, mode, file);
    if (rc) return rc;
    return PeImage::Parse(**file, image);
}

}  // namespace plat

namespace {

DWORD EntriesOf(plat::IFile& file, std::vector<plat::PeCertificateEntry>* entries) {
    std::unique_ptr<plat::PeImage> image;
    DWORD rc = plat::PeImage::Parse(file, &image);
    if (!rc) rc = image->Certificates(entries);
    return rc;
}

}  // namespace

BOOL ImageEnumerateCertificates(plat::IFile& file, WORD typeFilter, DWORD* count, DWORD* indices, DWORD indexCount) {
    try {
        if (!count) return plat::FailWith(ERROR_INVALID_PARAMETER);
        std::vector<plat::PeCertificateEntry> entries;
        const DWORD rc = EntriesOf(file, &entries);
        if (rc) return plat::FailWith(rc);
        DWORD n = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (typeFilter != CERT_SECTION_TYPE_ANY && entries[i].type != typeFilter) continue;
            if (indices && n < indexCount) indices[n] = static_cast<DWORD>(i);
            ++n;
        }
        *count = n;
        return TRUE;
    } catch (const std::bad_alloc&) {
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL ImageGetCertificateHeader(plat::IFile& file, DWORD index, WIN_CERTIFICATE* header) {
    try {
        std::vector<plat::PeCertificateEntry> entries;
        DWORD rc = header ? EntriesOf(file, &entries) : ERROR_INVALID_PARAMETER;
        if (!rc && index >= entries.size()) rc = ERROR_INVALID_PARAMETER;
        if (rc) return plat::FailWith(rc);
        header->dwLength = entries[index].length;
        header->wRevision = entries[index].revision;
        header->wCertificateType = entries[index].type;
        return TRUE;
    } catch (const std::bad_alloc&) {
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL ImageGetCertificateData(plat::IFile& file, DWORD index, WIN_CERTIFICATE* certificate, DWORD* requiredLength) {
    try {
        std::vector<plat::PeCertificateEntry> entries;
        DWORD rc = requiredLength ? EntriesOf(file, &entries) : ERROR_INVALID_PARAMETER;
        if (!rc && index >= entries.size()) rc = ERROR_INVALID_PARAMETER;
        if (rc) return plat::FailWith(rc);
        const plat::PeCertificateEntry& e = entries[index];
        if (!certificate || *requiredLength < e.length) {
            *requiredLength = e.length;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        rc = plat::ReadExact(file, e.offset, certificate, e.length);
        return plat::ImageCallResult(rc);
    } catch (const std::bad_alloc&) {
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}
