/*
 * Locates the version resource of a PE file, copies it out and finds values inside the copy. The
 * size call and the copy call each open the file anew through LocateVersionResource and keep
 * nothing between them. A caller asks for the size, has a buffer of that size filled, then queries
 * that buffer as often as needed. ParseBlock reads the nested format for both the check of the
 * root and each step of a query.
 */
#include "FileVersion.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Coding.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "Files.h"
#include "PeImage.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

uint16_t U16(const uint8_t* p) { return plat::LoadLe<uint16_t>(p); }

// A version resource is one block whose length is a 16-bit field.
constexpr uint32_t kMaxVersionSize = 0xFFFF;

// On success *file stays open for the caller, because *offset is a position in that file and the
// bytes have not been read yet.
DWORD LocateVersionResource(const wchar_t* path, std::unique_ptr<plat::IFile>* file,
                            std::unique_ptr<plat::PeImage>* image, uint64_t* offset, uint32_t* size) {
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    DWORD rc = plat::OpenPeImage(path, file, image);
    if (rc) return rc;
    // The first name and language of the type.
    rc = (*image)->FindResource(plat::PeResourceKey::Id(plat::RT_VERSION_ID), plat::PeResourceKey{}, offset, size);
    if (rc == ERROR_RESOURCE_NAME_NOT_FOUND) rc = ERROR_RESOURCE_DATA_NOT_FOUND;
    // Six bytes are the three 16-bit fields that start a block; anything shorter cannot hold even
    // an empty header.
    if (!rc && (*size < 6 || *size > kMaxVersionSize)) rc = ERROR_RESOURCE_DATA_NOT_FOUND;
    return rc;
}

// ---- Version blocks ------------------------------------------------------------------------
// Each block: wLength, wValueLength, wType (1 text, 0 binary), a NUL-terminated
// UTF-16 key, padding to 4 bytes, the value (wValueLength characters of text
// or bytes), padding to 4 bytes, then child blocks, each 4-byte aligned, up to
// wLength. Offsets are relative to the first block.

struct Block {
    uint32_t begin = 0, end = 0;  // the block's bytes
    std::u16string key;
    uint32_t valueAt = 0, valueLen = 0;  // in bytes
    bool text = false;
    uint32_t childrenAt = 0;
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
uint32_t Align4(uint32_t v) { return (v + 3u) & ~3u; }

// The block at offset, inside [offset, limit).
bool ParseBlock(const uint8_t* data, uint32_t offset, uint32_t limit, Block* b) {
    // Testing offset > limit first keeps the unsigned subtraction from wrapping.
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
        // The key must end with its NUL inside the block; otherwise the scan would run on into the
        // next block's bytes.
        if (p + 2 > b->end) return false;
        const char16_t c = static_cast<char16_t>(U16(data + p));
        p += 2;
        if (c == 0) break;
        b->key.push_back(c);
    }
    // For the root, the key VS_VERSION_INFO takes 32 bytes with its NUL, so p is 6 + 32 = 38 and
    // the value starts at 40. A block that ends right after its key has no padding, hence the
    // clamp to its end.
    p = Align4(p);
    if (p > b->end) p = b->end;
    uint32_t bytes = b->text ? valueLength * 2u : valueLength;
    if (bytes > b->end - p) bytes = b->end - p;  // some compilers count text in bytes
    b->valueAt = p;
    b->valueLen = bytes;
    // This may lie up to 3 bytes past the end when the last value is unpadded; the child loop then
    // does not run.
    b->childrenAt = Align4(p + bytes);
    return true;
}

bool KeyEquals(const std::u16string& key, const std::wstring& wanted) {
    return plat::EqualsNoCase(plat::FromU16(key), wanted);
}

}  // namespace

DWORD GetFileVersionInfoSizeW(const wchar_t* path, DWORD* handle) {
    if (handle) *handle = 0;
    // Running out of memory is reported through the last error, so that this exception does not
    // reach callers of a Windows-style function.
    try {
        std::unique_ptr<plat::IFile> file;
        std::unique_ptr<plat::PeImage> image;
        uint64_t offset = 0;
        uint32_t size = 0;
        const DWORD rc = LocateVersionResource(path, &file, &image, &offset, &size);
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
        if (!data) return plat::FailWith(ERROR_INVALID_PARAMETER);
        std::unique_ptr<plat::IFile> file;
        std::unique_ptr<plat::PeImage> image;
        uint64_t offset = 0;
        uint32_t size = 0;
        DWORD rc = LocateVersionResource(path, &file, &image, &offset, &size);
        if (!rc && len < size) rc = ERROR_INSUFFICIENT_BUFFER;
        // The bytes go straight into the caller's buffer and are checked there, so a FALSE result
        // can leave data overwritten.
        if (!rc) rc = plat::ReadExact(*file, offset, data, size);
        if (!rc) {
            // The first block must be the whole resource's version block.
            Block root;
            if (!ParseBlock(static_cast<const uint8_t*>(data), 0, size, &root) ||
                !KeyEquals(root.key, L"VS_VERSION_INFO"))
                rc = ERROR_RESOURCE_DATA_NOT_FOUND;
        }
        return plat::ImageCallResult(rc);
    } catch (const std::bad_alloc&) {
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, const void** buffer, UINT* len) {
    if (!block || !subBlock || !buffer || !len) return plat::FailWith(ERROR_INVALID_PARAMETER);
    const auto* data = static_cast<const uint8_t*>(block);
    Block current;
    // No buffer length is passed in, so the block's own length field is the bound.
    // GetFileVersionInfoW has checked that this length fits the resource it copied.
    if (!ParseBlock(data, 0, U16(data), &current)) return plat::FailWith(ERROR_RESOURCE_DATA_NOT_FOUND);
    // Walk the path's parts down the tree of blocks.
    const std::wstring path(subBlock);
    size_t pos = 0;
    // Empty parts are skipped, so the path "\" matches no child and leaves current at the root,
    // whose value is the fixed file information.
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
            // A malformed child ends the search at this level, since its length is needed to find
            // the next one. A good child is at least 6 bytes long, so the loop always moves
            // forward.
            if (!ParseBlock(data, at, current.end, &child)) break;
            if (KeyEquals(child.key, part)) {
                current = child;
                found = true;
                break;
            }
            at = Align4(child.end);
        }
        if (!found) return plat::FailWith(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    *buffer = data + current.valueAt;
    // Text length is counted in characters up to and including the first NUL. A value of 8 bytes
    // holding "1.0" and its NUL has 4 units, the NUL is at index 3, and *len is 4. Without a NUL,
    // *len is the full unit count and the text is unterminated.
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
