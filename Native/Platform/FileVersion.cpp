#include "FileVersion.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Coding.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

// ---- PE file layout ------------------------------------------------------------------
constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kPeOffsetField = 0x3C;       // e_lfanew: offset of the "PE\0\0" signature
constexpr uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
constexpr uint64_t kCoffHeaderSize = 20;        // after the signature
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
// Offsets inside the optional header: NumberOfRvaAndSizes and the data directories.
constexpr uint64_t kRvaCountPe32 = 92, kDirectoriesPe32 = 96;
constexpr uint64_t kRvaCountPe32Plus = 108, kDirectoriesPe32Plus = 112;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxSections = 96;  // the format's own limit
// Resource tree: a directory header of 16 bytes, then 8-byte entries; the
// high bit of an entry's name marks a name string, of its offset a
// sub-directory. Leaves are 16-byte data entries (RVA, size, code page, 0).
constexpr uint32_t kResourceDirSize = 16;
constexpr uint32_t kResourceEntrySize = 8;
constexpr uint32_t kResourceDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kRtVersion = 16;
// A version resource is one block whose length is a 16-bit field.
constexpr uint32_t kMaxVersionSize = 0xFFFF;

uint16_t U16(const uint8_t* p) { return plat::LoadLe<uint16_t>(p); }
uint32_t U32(const uint8_t* p) { return plat::LoadLe<uint32_t>(p); }

struct Section {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawOffset;
};

class PeReader {
public:
    explicit PeReader(plat::IFile& file, uint64_t size) : file_(file), size_(size) {}

    // 0, or a read error, or ERROR_BAD_EXE_FORMAT when the bytes are not there.
    DWORD Read(uint64_t offset, void* buffer, size_t len) {
        if (offset > size_ || len > size_ - offset) return ERROR_BAD_EXE_FORMAT;
        const DWORD rc = plat::ReadExact(file_, offset, buffer, len);
        return rc == ERROR_HANDLE_EOF ? ERROR_BAD_EXE_FORMAT : rc;
    }

    // The file offset of len bytes at rva, inside one section's raw data.
    bool RvaToOffset(uint32_t rva, uint32_t len, uint64_t* offset) const {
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

    // Locates the version resource: its file offset and size.
    DWORD Locate(uint64_t* offset, uint32_t* size) {
        uint8_t dos[kDosHeaderSize];
        DWORD rc = Read(0, dos, sizeof dos);
        if (rc) return rc;
        if (dos[0] != 'M' || dos[1] != 'Z') return ERROR_BAD_EXE_FORMAT;
        const uint64_t pe = U32(dos + kPeOffsetField);
        uint8_t head[4 + kCoffHeaderSize];
        rc = Read(pe, head, sizeof head);
        if (rc) return rc;
        if (U32(head) != kPeSignature) return ERROR_BAD_EXE_FORMAT;
        const uint16_t sectionCount = U16(head + 4 + 2);
        const uint16_t optionalSize = U16(head + 4 + 16);
        if (sectionCount == 0 || sectionCount > kMaxSections) return ERROR_BAD_EXE_FORMAT;

        const uint64_t optional = pe + sizeof head;
        std::vector<uint8_t> opt(optionalSize);
        rc = Read(optional, opt.data(), opt.size());
        if (rc) return rc;
        if (optionalSize < 2) return ERROR_BAD_EXE_FORMAT;
        const uint16_t magic = U16(opt.data());
        uint64_t countAt, dirsAt;
        if (magic == kMagicPe32) {
            countAt = kRvaCountPe32;
            dirsAt = kDirectoriesPe32;
        } else if (magic == kMagicPe32Plus) {
            countAt = kRvaCountPe32Plus;
            dirsAt = kDirectoriesPe32Plus;
        } else {
            return ERROR_BAD_EXE_FORMAT;
        }
        if (countAt + 4 > optionalSize) return ERROR_BAD_EXE_FORMAT;
        const uint32_t rvaCount = U32(opt.data() + countAt);
        const uint64_t resourceDir = dirsAt + kResourceDirectoryIndex * 8;
        if (rvaCount <= kResourceDirectoryIndex || resourceDir + 8 > optionalSize) return ERROR_RESOURCE_TYPE_NOT_FOUND;
        const uint32_t resourceRva = U32(opt.data() + resourceDir);
        const uint32_t resourceSize = U32(opt.data() + resourceDir + 4);
        if (resourceRva == 0 || resourceSize < kResourceDirSize) return ERROR_RESOURCE_TYPE_NOT_FOUND;

        std::vector<uint8_t> table(static_cast<size_t>(sectionCount) * kSectionHeaderSize);
        rc = Read(optional + optionalSize, table.data(), table.size());
        if (rc) return rc;
        for (uint16_t i = 0; i < sectionCount; ++i) {
            const uint8_t* s = table.data() + i * kSectionHeaderSize;
            sections_.push_back(Section{U32(s + 12), U32(s + 8), U32(s + 16), U32(s + 20)});
        }

        // The resource tree, read whole, so that every offset in it is checked
        // against what was read.
        uint64_t treeAt = 0;
        if (!RvaToOffset(resourceRva, resourceSize, &treeAt)) return ERROR_RESOURCE_DATA_NOT_FOUND;
        tree_.resize(resourceSize);
        rc = Read(treeAt, tree_.data(), tree_.size());
        if (rc) return rc;

        // type (RT_VERSION) -> first name -> first language -> data entry
        uint32_t dir = 0;
        if (!FindEntry(dir, kRtVersion, true, &dir)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
        if (!FindEntry(dir, 0, true, &dir)) return ERROR_RESOURCE_DATA_NOT_FOUND;
        uint32_t leaf = 0;
        if (!FindEntry(dir, 0, false, &leaf)) return ERROR_RESOURCE_DATA_NOT_FOUND;
        if (leaf > tree_.size() || tree_.size() - leaf < kResourceDataEntrySize) return ERROR_RESOURCE_DATA_NOT_FOUND;
        const uint32_t dataRva = U32(tree_.data() + leaf);
        const uint32_t dataSize = U32(tree_.data() + leaf + 4);
        if (dataSize < 6 || dataSize > kMaxVersionSize) return ERROR_RESOURCE_DATA_NOT_FOUND;
        if (!RvaToOffset(dataRva, dataSize, offset)) return ERROR_RESOURCE_DATA_NOT_FOUND;
        *size = dataSize;
        return ERROR_SUCCESS;
    }

private:
    // In the directory at dirOffset of the tree: with byId the entry of that
    // id, else the first entry; it must be a sub-directory (wantDir) or a leaf.
    bool FindEntry(uint32_t dirOffset, uint32_t id, bool wantDir, uint32_t* target) const {
        if (dirOffset > tree_.size() || tree_.size() - dirOffset < kResourceDirSize) return false;
        const uint8_t* d = tree_.data() + dirOffset;
        const uint32_t count = static_cast<uint32_t>(U16(d + 12)) + U16(d + 14);
        const bool byId = id != 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t at = static_cast<uint64_t>(dirOffset) + kResourceDirSize + uint64_t{i} * kResourceEntrySize;
            if (at + kResourceEntrySize > tree_.size()) return false;
            const uint32_t name = U32(tree_.data() + at);
            const uint32_t off = U32(tree_.data() + at + 4);
            if (byId && ((name & kHighBit) || name != id)) continue;
            const bool isDir = (off & kHighBit) != 0;
            if (isDir != wantDir) {
                if (byId) return false;
                continue;
            }
            *target = off & ~kHighBit;
            return true;
        }
        return false;
    }

    plat::IFile& file_;
    uint64_t size_;
    std::vector<Section> sections_;
    std::vector<uint8_t> tree_;
};

DWORD LocateVersionResource(const wchar_t* path, std::unique_ptr<plat::IFile>* file, uint64_t* offset,
                            uint32_t* size) {
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    mode.followLinks = true;  // installed modules are often reached through links
    DWORD rc = plat::Fs().Open(path, mode, file);
    if (rc) return rc;
    uint64_t fileSize = 0;
    rc = (*file)->GetSize(&fileSize);
    if (rc) return rc;
    PeReader reader(**file, fileSize);
    return reader.Locate(offset, size);
}

// ---- Version blocks ------------------------------------------------------------------------
// Each block: wLength, wValueLength, wType (1 text, 0 binary), a NUL-terminated
// UTF-16 key, padding to 4 bytes, the value (wValueLength characters of text
// or bytes), padding to 4 bytes, then child blocks, each 4-byte aligned, up to
// wLength. Offsets are relative to the first block.

struct Block {
    uint32_t begin = 0, end = 0;        // the block's bytes
    std::u16string key;
    uint32_t valueAt = 0, valueLen = 0;  // in bytes
    bool text = false;
    uint32_t childrenAt = 0;
};

uint32_t Align4(uint32_t v) { return (v + 3u) & ~3u; }

// The block at offset, inside [offset, limit).
bool ParseBlock(const uint8_t* data, uint32_t offset, uint32_t limit, Block* b) {
    if (offset > limit || limit - offset < 6) return false;
    const uint32_t length = U16(data + offset);
    if (length < 6 || length > limit - offset) return false;
    b->begin = offset;
    b->end = offset + length;
    const uint32_t valueLength = U16(data + offset + 2);
    b->text = U16(data + offset + 4) == 1;
    b->key.clear();
    uint32_t p = offset + 6;
    for (;;) {
        if (p + 2 > b->end) return false;
        const char16_t c = static_cast<char16_t>(U16(data + p));
        p += 2;
        if (c == 0) break;
        b->key.push_back(c);
    }
    p = Align4(p);
    if (p > b->end) p = b->end;
    uint32_t bytes = b->text ? valueLength * 2u : valueLength;
    if (bytes > b->end - p) bytes = b->end - p;  // some compilers count text in bytes
    b->valueAt = p;
    b->valueLen = bytes;
    b->childrenAt = Align4(p + bytes);
    return true;
}

bool KeyEquals(const std::u16string& key, const std::wstring& wanted) {
    return plat::EqualsNoCase(plat::FromU16(key), wanted);
}

}  // namespace

DWORD GetFileVersionInfoSizeW(const wchar_t* path, DWORD* handle) {
    if (handle) *handle = 0;
    try {
        std::unique_ptr<plat::IFile> file;
        uint64_t offset = 0;
        uint32_t size = 0;
        const DWORD rc = LocateVersionResource(path, &file, &offset, &size);
        if (rc) {
            SetLastError(rc);
            return 0;
        }
        return size;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

BOOL GetFileVersionInfoW(const wchar_t* path, DWORD, DWORD len, void* data) {
    try {
        if (!data) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::unique_ptr<plat::IFile> file;
        uint64_t offset = 0;
        uint32_t size = 0;
        DWORD rc = LocateVersionResource(path, &file, &offset, &size);
        if (!rc && len < size) rc = ERROR_INSUFFICIENT_BUFFER;
        if (!rc) rc = plat::ReadExact(*file, offset, data, size);
        if (!rc) {
            // The first block must be the whole resource's version block.
            Block root;
            if (!ParseBlock(static_cast<const uint8_t*>(data), 0, size, &root) ||
                !KeyEquals(root.key, L"VS_VERSION_INFO"))
                rc = ERROR_RESOURCE_DATA_NOT_FOUND;
        }
        if (rc) {
            SetLastError(rc == ERROR_HANDLE_EOF ? ERROR_BAD_EXE_FORMAT : rc);
            return FALSE;
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, const void** buffer, UINT* len) {
    if (!block || !subBlock || !buffer || !len) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* data = static_cast<const uint8_t*>(block);
    Block current;
    if (!ParseBlock(data, 0, U16(data), &current)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    // Walk the path's parts down the tree of blocks.
    const std::wstring path(subBlock);
    size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == L'\\') ++pos;
        if (pos >= path.size()) break;
        size_t next = path.find(L'\\', pos);
        if (next == std::wstring::npos) next = path.size();
        const std::wstring part = path.substr(pos, next - pos);
        pos = next;
        bool found = false;
        for (uint32_t at = current.childrenAt; at < current.end;) {
            Block child;
            if (!ParseBlock(data, at, current.end, &child)) break;
            if (KeyEquals(child.key, part)) {
                current = child;
                found = true;
                break;
            }
            at = Align4(child.end);
        }
        if (!found) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return FALSE;
        }
    }
    *buffer = data + current.valueAt;
    if (current.text) {
        const uint32_t units = current.valueLen / 2;
        uint32_t n = 0;
        while (n < units && U16(data + current.valueAt + 2 * n) != 0) ++n;
        *len = n < units ? n + 1 : units;
    } else {
        *len = current.valueLen;
    }
    return TRUE;
}
