// The block metadata file, as far as the mount reads it: sections of a
// 352-byte file header (signature 0xABBAABBA at 0) followed by stream records,
// each a 32-byte header and its data:
//
//   0  u32 signature 0xACCAACCA     12 u64 data length
//   4  u32 kind (0 or 0xADDA0011    20 u32 length of a block before the data
//          ends the section)        24 u32 class (0xDADA0056 = volume layout)
//
// After the data, padding brings (low 32 bits of the data length + the
// preceding block) to a multiple of 4. After the ending header the position
// goes up to a multiple of 512, a 512-byte block follows, then the next
// section. The volume layout record: the volume name (UTF-16, NUL-ended) at
// 0, the extent count at 652, 560-byte extents from 656 with the disk
// signature at 524, disk offset 528, length 536 and volume offset 544.
//
// Every length read from the file is checked against the file's size and
// the record's own length before it is used.
#include "DiskList/ConfigFile.h"

#include <algorithm>
#include <map>

#include "Coding.h"
#include "Files.h"
#include "Module/MountLog.h"
#include "Text.h"
#include "Xml.h"

namespace {

constexpr uint32_t kFileHeaderSignature = 0xABBAABBAu;
constexpr uint32_t kStreamSignature = 0xACCAACCAu;
constexpr uint32_t kStreamEnd = 0xADDA0011u;
constexpr uint32_t kClassVolumeLayout = 0xDADA0056u;
constexpr size_t kFileHeaderSize = 352;
constexpr size_t kStreamHeaderSize = 32;
// A record shorter than this is passed over unread, which keeps the name (260 units, 520 bytes)
// and the count at 652 inside the data.
constexpr size_t kLayoutFixed = 656;
constexpr size_t kLayoutExtent = 560;
constexpr size_t kLayoutNameChars = 260;

std::wstring WithBackslash(std::wstring s) {
    if (s.empty() || s.back() != L'\\') s += L'\\';
    return s;
}

}  // namespace

// Infers the layout from volume offsets alone, as the record's extents carry no type. Members that
// hold the same part of the volume, or parity, show up as later extents with volume offset 0. The
// order of the extents matters, because neighbours are compared.
DWORD ClassifyVolumeLayout(const std::vector<LayoutExtent>& extents) {
    const size_t n = extents.size();
    if (n == 1) return kLayoutSimple;
    // c counts the first extent and every later one with a nonzero volume offset, so n - c is the
    // number of later extents at offset 0.
    size_t c = 0;
    for (size_t i = 0; i < n; ++i)
        if (i == 0 || extents[i].volumeOffset != 0) ++c;
    // Exactly one later extent at offset 0 among three or more means parity: offsets 0, 65536, 0
    // give n = 3 and c = 2.
    if (n >= 3 && n - c == 1) return kLayoutParity;
    if (n == 0) return kLayoutNone;
    auto diff = [&](size_t k) { return static_cast<int64_t>(extents[k + 1].volumeOffset - extents[k].volumeOffset); };
    if (n == 2) {
        if (extents[0].volumeOffset == 0 && extents[1].volumeOffset == 0) return kLayoutMirror;
        // A step of at most 64 KiB (0x10000) is taken for a stripe unit, a larger one for the
        // length of a preceding extent. Offsets 0 and 65536 are striped, 0 and 1 GiB spanned. The
        // difference is signed, so a falling offset counts as striped.
        return diff(0) < 0x10001 ? kLayoutStriped : kLayoutSpanned;
    }
    // Three or more extents with all later ones at offset 0 fit none of the layouts told apart
    // here.
    if (c == 1) return kLayoutNone;
    // The first c extents in order (those with a volume offset, after the first).
    std::vector<LayoutExtent> firsts;
    for (size_t i = 0; i < n && firsts.size() < c; ++i)
        if (i == 0 || extents[i].volumeOffset != 0) firsts.push_back(extents[i]);
    // One large step is enough to make the volume spanned; it is striped only when every step
    // stays within 64 KiB.
    for (size_t k = 0; k + 1 < firsts.size(); ++k)
        if (static_cast<int64_t>(firsts[k + 1].volumeOffset - firsts[k].volumeOffset) >= 0x10001) return kLayoutSpanned;
    return kLayoutStriped;
}

// Returns the extents of a single disk, the one with the fewest. The map is ordered by signature
// and the comparison is strict, so on a tie the lowest signature wins: one extent each on disks
// 0x20 and 0x10 gives the extent on 0x10. Empty input gives an empty result.
std::vector<LayoutExtent> AddMirrorDisks(const std::vector<LayoutExtent>& extents) {
    std::map<DWORD, std::vector<LayoutExtent>> groups;
    for (const LayoutExtent& e : extents) groups[e.diskSignature].push_back(e);
    const std::vector<LayoutExtent>* best = nullptr;
    for (const auto& [signature, group] : groups)
        if (!best || group.size() < best->size()) best = &group;
    return best ? *best : std::vector<LayoutExtent>{};
}

bool IsCtfPresent(const std::wstring& sessionFolder) {
    return plat::PathExists(WithBackslash(sessionFolder) + kCtfFileName);
}

ConfigFile::ConfigFile(std::wstring sessionFolder, std::wstring volumeName)
    : sessionFolder_(WithBackslash(std::move(sessionFolder))), volumeName_(std::move(volumeName)) {}

std::wstring ConfigFile::DiskFile(DWORD signature) const {
    // Ten digits hold any 32-bit value, so the name has a fixed width: signature 305419896 gives
    // Disk0305419896.Nox.
    return sessionFolder_ + plat::Format(L"Disk%010u.Nox", signature);
}

void ConfigFile::TakeLayout(const std::vector<LayoutExtent>& extents, DWORD* volumeType) {
    *volumeType = ClassifyVolumeLayout(extents);
    // Each side of a mirror holds the whole volume, so one side is enough; for other layouts every
    // extent is needed. The entries are appended to disks_, which is not cleared first.
    const auto taken = *volumeType == kLayoutMirror ? AddMirrorDisks(extents) : extents;
    for (const LayoutExtent& e : taken) disks_.push_back({DiskFile(e.diskSignature), e.diskOffset, e.length});
}

// Walks the sections and streams in file order and hands each layout record of this volume to
// TakeLayout. Nothing is returned: when the file cannot be opened or no record matches,
// *volumeType and disks_ stay as they were, so the caller must set the type beforehand.
void ConfigFile::GetDiskListFromCtf(DWORD* volumeType) {
    VdLog().Log(kLogInfo, 0, L"ConfigFile::GetDiskListFromCtf Begin");
    std::unique_ptr<plat::IFile> file;
    uint64_t size = 0;
    if (plat::Fs().Open(sessionFolder_ + kCtfFileName, plat::OpenMode::Read(), &file) != ERROR_SUCCESS ||
        file->GetSize(&size) != ERROR_SUCCESS) {
        VdLog().Log(kLogInfo, 0, L"ConfigFile::GetDiskListFromCtf end");
        return;
    }
    uint64_t pos = 0;
    bool walking = true;
    // The loop ends only through a failed read, a wrong signature or a position past the end.
    // Layouts taken before that are kept.
    while (walking) {
        BYTE header[kFileHeaderSize];
        if (DWORD rc = plat::ReadExact(*file, pos, header, sizeof header)) {
            VdLog().Log(kLogError, rc, L"ReadFile failed, Errorcode %d", rc);
            break;
        }
        if (plat::LoadLe<uint32_t>(header) != kFileHeaderSignature) {
            VdLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"Fail to recognise FileHeader.signature,%d",
                        plat::LoadLe<uint32_t>(header));
            break;
        }
        pos += sizeof header;
        for (;;) {
            BYTE stream[kStreamHeaderSize];
            DWORD rc = plat::ReadExact(*file, pos, stream, sizeof stream);
            if (rc != ERROR_SUCCESS || plat::LoadLe<uint32_t>(stream) != kStreamSignature) {
                if (rc != ERROR_SUCCESS)
                    VdLog().Log(kLogInfo, rc, L"Fail to read UnivStream Signature");
                else
                    VdLog().Log(kLogInfo, 0, L"Fail to pass UnivStream Signature checking");
                VdLog().Log(kLogInfo, rc, L"GetNextUnivStream failed with %d", rc);
                walking = false;
                break;
            }
            pos += sizeof stream;
            const uint32_t kind = plat::LoadLe<uint32_t>(stream + 4);
            // This leaves the stream loop with walking still true, so the code after it moves on
            // to the next section.
            if (kind == 0 || kind == kStreamEnd) break;
            const uint64_t dataLength = plat::LoadLe<uint64_t>(stream + 12);
            const uint32_t preceding = plat::LoadLe<uint32_t>(stream + 20);
            const uint32_t cls = plat::LoadLe<uint32_t>(stream + 24);
            // The two lengths are compared with the size one by one first, so that a huge value
            // cannot wrap the 64-bit sum and pass. The check also bounds the allocation below by
            // the file's size.
            if (dataLength > size || preceding > size || pos + preceding + dataLength > size) {
                VdLog().Log(kLogError, ERROR_HANDLE_EOF, L"SetFilePointer failed for class %0x, Errorcode %d", cls,
                            ERROR_HANDLE_EOF);
                walking = false;
                break;
            }
            std::wstring name = L"XXX";
            std::vector<LayoutExtent> extents;
            bool haveLayout = false;
            pos += preceding;
            if (cls == kClassVolumeLayout && dataLength >= kLayoutFixed) {
                std::vector<BYTE> data(static_cast<size_t>(dataLength));
                if ((rc = plat::ReadExact(*file, pos, data.data(), data.size()))) {
                    VdLog().Log(kLogError, rc, L"ReadFile failed, Errorcode %d", rc);
                    walking = false;
                    break;
                }
                std::u16string units;
                for (size_t i = 0; i < kLayoutNameChars; ++i) {
                    const auto u = plat::LoadLe<uint16_t>(data.data() + 2 * i);
                    if (u == 0) break;
                    units.push_back(static_cast<char16_t>(u));
                }
                name = plat::FromU16(units);
                // Dividing the space left avoids a product that could overflow. A record of 1776
                // bytes has (1776 - 656) / 560 = 2 places, so a count of 2 is accepted and 3
                // refused.
                const uint32_t count = plat::LoadLe<uint32_t>(data.data() + 652);
                // A record without extents, or with more than its data holds, is refused.
                haveLayout = count > 0 && count <= (data.size() - kLayoutFixed) / kLayoutExtent;
                for (uint32_t i = 0; haveLayout && i < count; ++i) {
                    const BYTE* x = data.data() + kLayoutFixed + size_t{i} * kLayoutExtent;
                    extents.push_back({plat::LoadLe<uint32_t>(x + 524), plat::LoadLe<uint64_t>(x + 528),
                                       plat::LoadLe<uint64_t>(x + 536), plat::LoadLe<uint64_t>(x + 544)});
                }
            }
            pos += dataLength;
            // The name must match exactly, including case and any trailing backslash.
            if (haveLayout && name == volumeName_) TakeLayout(extents, volumeType);
            // The outer & 3 turns a padding of 4 into 0: lengths adding up to 13 are followed by 3
            // bytes, those adding up to 12 by none.
            pos += (4 - ((static_cast<uint32_t>(dataLength) + preceding) & 3)) & 3;
        }
        if (!walking) break;
        // Rounds up, then steps over the 512-byte block: an ending header that stops at 384 leads
        // to 512 and then 1024.
        pos = (pos + 511) / 512 * 512 + 512;
        if (pos > size) {
            VdLog().Log(kLogError, ERROR_HANDLE_EOF, L"ReadFile failed, Errorcode %d", ERROR_HANDLE_EOF);
            break;
        }
    }
    VdLog().Log(kLogInfo, 0, L"ConfigFile::GetDiskListFromCtf end");
}

namespace {

// The element children of node named name.
std::vector<const xmlNode*> Children(const xmlNode* node, const char* name) {
    std::vector<const xmlNode*> out;
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
        if (plat::xml::IsElement(c, name)) out.push_back(c);
    return out;
}

// The elements at a path of element names below the root element rootName.
std::vector<const xmlNode*> Select(xmlDoc* doc, const char* rootName, std::initializer_list<const char*> path) {
    // Each step replaces the current level with the matching children of all its nodes, so the
    // result keeps document order. A missing root or one of another name leaves the level empty,
    // and so the result.
    const xmlNode* root = xmlDocGetRootElement(doc);
    std::vector<const xmlNode*> level;
    if (root && plat::xml::IsElement(root, rootName)) level.push_back(root);
    for (const char* step : path) {
        std::vector<const xmlNode*> next;
        for (const xmlNode* n : level)
            for (const xmlNode* c : Children(n, step)) next.push_back(c);
        level = std::move(next);
    }
    return level;
}

bool HasAttribute(const xmlNode* node, const char* name) {
    return xmlHasProp(const_cast<xmlNode*>(node), plat::xml::X(name)) != nullptr;
}

// Reads at most 64 MiB. Failure is reported only through the pointer, which the caller tests
// before use.
plat::xml::DocPtr LoadDocument(const std::wstring& path) {
    std::string bytes;
    plat::xml::DocPtr doc;
    if (plat::xml::ReadBounded(path, 64u << 20, &bytes) != ERROR_SUCCESS) return doc;
    plat::xml::SafeParser parser;
    parser.Parse(bytes, plat::xml::ParseSettings{}, &doc);
    return doc;
}

uint64_t Number(const xmlNode* node, const char* name) {
    return plat::xml::ParseUnsignedValue(plat::xml::GetAttribute(node, name), UINT64_MAX);
}

}  // namespace

// The selections of the layout file are made by walking the elements and
// comparing attributes, not by XPath text built from the file's values, so a
// quote in a value cannot change what is selected.
void ConfigFile::GetDiskListFromXML(DWORD* volumeType) {
    VdLog().Log(kLogInfo, 0, L"ConfigFile::GetDiskListFromXML Begin");
    plat::xml::InitParser();
    plat::xml::DocPtr info = LoadDocument(sessionFolder_ + L"BackupInfo.XML");
    plat::xml::DocPtr layout = LoadDocument(sessionFolder_ + L"AdrConfigure.xml");
    if (info && layout) {
        // The backup information confirms that the volume was a root item of the session; type and
        // extents then come from the layout file. Both documents are needed, otherwise nothing is
        // changed.
        for (const xmlNode* item : Select(info.get(), "BackupInfo", {"BackupDetail", "RootItem"})) {
            // An item without a GUID ends the whole search and drops what was already collected.
            if (!HasAttribute(item, "GUID")) {
                disks_.clear();
                break;
            }
            const std::wstring guid = plat::xml::GetAttribute(item, "GUID");
            // The attribute is stored without the trailing backslash that volumeName_ carries, so
            // it is added for the comparison.
            if (guid + L"\\" != volumeName_) continue;
            const xmlNode* volume = nullptr;
            for (const xmlNode* v :
                 Select(layout.get(), "VuZidi", {"ClientServer", "DiskLayout", "VolumeProperty", "Volume"}))
                if (plat::xml::GetAttribute(v, "GuidPath") == guid + L"\\") {
                    volume = v;
                    break;
                }
            if (!volume) continue;
            *volumeType = static_cast<DWORD>(Number(volume, "VolumeType"));
            const std::wstring volumeId = plat::xml::GetAttribute(volume, "VolumeId");
            // Extents refer to their volume by VolumeId and are spread over the disks, so every
            // Disk element is searched.
            for (const xmlNode* disk :
                 Select(layout.get(), "VuZidi", {"ClientServer", "DiskLayout", "DiskProperty", "Disk"})) {
                bool bad = false;
                for (const xmlNode* extent : Children(disk, "DiskExtent")) {
                    if (!HasAttribute(extent, "VolumeId") || plat::xml::GetAttribute(extent, "VolumeId") != volumeId)
                        continue;
                    // An extent of this volume that lacks a needed attribute empties the list and
                    // stops the disk search, rather than leaving a partial volume.
                    if (!HasAttribute(extent, "Offset") || !HasAttribute(extent, "Size") ||
                        !HasAttribute(extent, "DiskId")) {
                        disks_.clear();
                        bad = true;
                        break;
                    }
                    const uint64_t offset = Number(extent, "Offset"), length = Number(extent, "Size");
                    const std::wstring diskId = plat::xml::GetAttribute(extent, "DiskId");
                    uint64_t signature = 0;
                    // The signature belongs to the Disk whose DiskId the extent names, which need
                    // not be its parent. Two steps up from the extent is the element holding all
                    // the disks.
                    for (const xmlNode* d : Children(extent->parent ? extent->parent->parent : nullptr, "Disk"))
                        if (plat::xml::GetAttribute(d, "DiskId") == diskId) {
                            signature = Number(d, "DiskSignature");
                            break;
                        }
                    // The signature is kept in 64 bits until here so that a value above 32 bits is
                    // rejected instead of being cut to another disk's file name. Extents with a
                    // zero offset, length or signature are left out.
                    if (offset && length && signature && signature <= 0xFFFFFFFFu)
                        disks_.push_back({DiskFile(static_cast<DWORD>(signature)), offset, length});
                }
                if (bad) break;
            }
        }
    }
    VdLog().Log(kLogInfo, 0, L"ConfigFile::GetDiskListFromXML end");
}
