#include "SessionRecords.h"

#include <algorithm>
#include <cstring>

#include "BlockDevices.h"
#include "Coding.h"
#include "Files.h"
#include "Text.h"
#include "Time.h"
#include "Xml.h"

namespace jobengine {

namespace {

// ---- block0000000002.ctf ---------------------------------------------------------------
// A section: a 352-byte file header (signature at 0), then streams, each a
// 32-byte stream header and its data padded to 4 bytes, ended by a stream of
// the end kind; then padding to 512 bytes and a 512-byte block.
constexpr size_t kFileHeaderSize = 352;
constexpr uint32_t kFileHeaderSignature = 0xABBAABBA;
constexpr size_t kStreamHeaderSize = 32;
constexpr uint32_t kStreamSignature = 0xACCAACCA;
constexpr uint32_t kStreamKindData = 1;
constexpr uint32_t kStreamKindEnd = 0xADDA0011;
constexpr uint32_t kClassVolumeLayout = 0xDADA0056;
// Stream header fields.
constexpr size_t kStreamSig = 0, kStreamKind = 4, kStreamLength = 12, kStreamPreceding = 20, kStreamClass = 24;
// The volume layout record: the volume name (UTF-16, NUL-terminated) at 0,
// the extent count at 652, the extents from 656 on, 560 bytes each.
constexpr size_t kLayoutNameUnits = 260;
constexpr size_t kLayoutCount = 652;
constexpr size_t kLayoutExtents = 656;
constexpr size_t kExtentSize = 560;
// Extent fields.
constexpr size_t kExtentDisk = 524, kExtentDiskOffset = 528, kExtentLength = 536, kExtentVolumeOffset = 544;
static_assert(kLayoutNameUnits * 2 <= kLayoutCount && kExtentVolumeOffset + 8 <= kExtentSize);

// Volume types of the disk layout.
constexpr DWORD kVolumeTypeSimple = 10;

void PutStreamHeader(std::string* out, uint32_t kind, uint64_t length, uint32_t cls) {
    char h[kStreamHeaderSize] = {};
    plat::StoreLe<uint32_t>(h + kStreamSig, kStreamSignature);
    plat::StoreLe<uint32_t>(h + kStreamKind, kind);
    plat::StoreLe<uint64_t>(h + kStreamLength, length);
    plat::StoreLe<uint32_t>(h + kStreamPreceding, 0);
    plat::StoreLe<uint32_t>(h + kStreamClass, cls);
    out->append(h, sizeof h);
}

std::string LayoutRecord(const SourceVolume& v, DWORD diskNumber) {
    std::string r(kLayoutExtents + kExtentSize, '\0');
    // The volume name as the mount looks for it: with its final backslash.
    const std::u16string name = plat::ToU16(v.guidPath + L"\\");
    std::memcpy(r.data(), name.data(), std::min(name.size(), kLayoutNameUnits - 1) * 2);
    plat::StoreLe<uint32_t>(r.data() + kLayoutCount, 1);
    char* e = r.data() + kLayoutExtents;
    plat::StoreLe<uint32_t>(e + kExtentDisk, diskNumber);
    plat::StoreLe<uint64_t>(e + kExtentDiskOffset, v.offset);
    plat::StoreLe<uint64_t>(e + kExtentLength, v.length);
    plat::StoreLe<uint64_t>(e + kExtentVolumeOffset, 0);
    return r;
}

// ---- Volume names ----------------------------------------------------------------------

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case from 16 bytes in text order.
std::wstring GuidText(const BYTE b[16]) {
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += plat::FormatA("%02x", b[i]);
    }
    return plat::FromUtf8("{" + hex + "}");
}

// A GUID text as libblkid gives it ("1b2c...-..."), checked and lowered.
bool IsGuidText(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// A name-based GUID (version 5 layout) of a text: the same text, the same GUID.
std::wstring DerivedGuid(const std::string& text) {
    const Digest d = Sha256(text.data(), text.size());
    BYTE b[16];
    std::memcpy(b, d.data(), 16);
    b[6] = static_cast<BYTE>((b[6] & 0x0F) | 0x50);
    b[8] = static_cast<BYTE>((b[8] & 0x3F) | 0x80);
    return GuidText(b);
}

std::wstring VolumeGuidOf(const plat::DiskImageFacts& disk, const plat::ImagePartition& p) {
    std::string lower = p.entryUuid;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (disk.tableType == "gpt" && IsGuidText(lower)) return plat::FromUtf8("{" + lower + "}");
    if (!disk.tableType.empty())
        return DerivedGuid(plat::FormatA("partition|%s|%s|%llu|%llu", disk.tableType.c_str(), disk.tableId.c_str(),
                                         static_cast<unsigned long long>(p.start),
                                         static_cast<unsigned long long>(p.length)));
    return DerivedGuid("disk|" + p.fs.type + "|" + p.fs.uuid);
}

}  // namespace

DWORD DescribeSourceVolumes(const std::wstring& source, uint64_t diskSize, std::vector<SourceVolume>* volumes,
                            std::string* error) {
    volumes->clear();
    std::string host;
    DWORD rc = plat::MapPath(source, &host);
    if (rc) return *error = "mapping the source's path", rc;
    plat::DiskImageFacts disk;
    if ((rc = plat::ProbeDiskImage(host, &disk))) return *error = "reading the source's partition table", rc;
    for (const plat::ImagePartition& p : disk.partitions) {
        // Only what the session holds: a partition past the disk's end is not backed up.
        if (p.start >= diskSize) continue;
        SourceVolume v;
        v.guidPath = L"\\\\?\\Volume" + VolumeGuidOf(disk, p);
        v.partitionNumber = p.number;
        v.offset = p.start;
        v.length = std::min(p.length, diskSize - p.start);
        v.fileSystem = plat::WindowsFileSystemName(p.fs);
        v.label = plat::FromUtf8(p.fs.label);
        v.displayName = !v.label.empty()         ? v.label
                        : disk.tableType.empty() ? std::wstring(L"Disk")
                                                 : plat::Format(L"Partition %u", p.number);
        volumes->push_back(std::move(v));
    }
    if (volumes->empty()) return *error = "finding a volume on the source", ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

std::string VolumeLayoutBlock(const std::vector<SourceVolume>& volumes, DWORD diskNumber) {
    std::string out(kFileHeaderSize, '\0');
    plat::StoreLe<uint32_t>(out.data(), kFileHeaderSignature);
    for (const SourceVolume& v : volumes) {
        const std::string record = LayoutRecord(v, diskNumber);
        PutStreamHeader(&out, kStreamKindData, record.size(), kClassVolumeLayout);
        out += record;
        out.append((4 - record.size() % 4) % 4, '\0');
    }
    PutStreamHeader(&out, kStreamKindEnd, 0, 0);
    out.append((512 - out.size() % 512) % 512, '\0');
    out.append(512, '\0');
    return out;
}

std::string DiskLayoutXml(const std::vector<SourceVolume>& volumes, DWORD diskNumber) {
    using plat::xml::AddAttribute;
    using plat::xml::AddElement;
    using plat::xml::AddNumberAttribute;
    plat::xml::InitParser();
    plat::xml::DocPtr doc(plat::xml::Check(xmlNewDoc(plat::xml::X("1.0"))));
    xmlNode* root = plat::xml::Check(xmlNewDocNode(doc.get(), nullptr, plat::xml::X("VuZidi"), nullptr));
    xmlDocSetRootElement(doc.get(), root);
    xmlNode* layout = AddElement(AddElement(root, "ClientServer"), "DiskLayout");
    xmlNode* volumeProperty = AddElement(layout, "VolumeProperty");
    for (size_t i = 0; i < volumes.size(); ++i) {
        const SourceVolume& v = volumes[i];
        xmlNode* n = AddElement(volumeProperty, "Volume");
        AddAttribute(n, "GuidPath", v.guidPath + L"\\");
        AddNumberAttribute(n, "VolumeId", i + 1);
        AddNumberAttribute(n, "VolumeType", kVolumeTypeSimple);
        AddAttribute(n, "DisplayName", v.displayName);
        AddAttribute(n, "FileSystem", v.fileSystem);
        AddAttribute(n, "Label", v.label);
        AddNumberAttribute(n, "Size", v.length);
    }
    xmlNode* disk = AddElement(AddElement(layout, "DiskProperty"), "Disk");
    AddNumberAttribute(disk, "DiskId", 0);
    AddNumberAttribute(disk, "DiskSignature", diskNumber);
    for (size_t i = 0; i < volumes.size(); ++i) {
        xmlNode* x = AddElement(disk, "DiskExtent");
        AddNumberAttribute(x, "VolumeId", i + 1);
        AddNumberAttribute(x, "Offset", volumes[i].offset);
        AddNumberAttribute(x, "Size", volumes[i].length);
        AddNumberAttribute(x, "DiskId", 0);
    }
    return plat::xml::DumpDocument(doc.get());
}

uint64_t VolumeDataBytes(const DigestMap& map, const SourceVolume& v) {
    if (map.chunkSize == 0 || map.digests.empty()) return 0;
    const std::vector<BYTE> zeros(map.chunkSize, 0);
    const Digest zero = Sha256(zeros.data(), zeros.size());
    const uint64_t end = std::min(v.offset + v.length, map.diskSize);
    uint64_t bytes = 0;
    for (uint64_t c = v.offset / map.chunkSize; c < map.digests.size() && c * map.chunkSize < end; ++c) {
        if (map.digests[c] == zero) continue;
        const uint64_t from = std::max(c * map.chunkSize, v.offset);
        const uint64_t to = std::min((c + 1) * map.chunkSize, end);
        if (to > from) bytes += to - from;
    }
    return bytes;
}

void AddVolumeItems(const std::vector<SourceVolume>& volumes, const std::wstring& source, const DigestMap* map,
                    DWORD diskNumber, BackupInfoItem* d) {
    for (const SourceVolume& v : volumes) {
        BackupInfoRootItem item;
        item.Type = L"Volume";
        item.DisplayName = v.displayName;
        item.GUID = v.guidPath;
        item.VolumeDataSizeB = std::to_wstring(map ? VolumeDataBytes(*map, v) : v.length);
        item.SubSessNo = std::to_wstring(diskNumber);
        d->RootItems.push_back(std::move(item));
        BackupInfoPartItem part;
        part.DosDeviceName = source;
        part.GUID = v.guidPath;
        part.DiskNo = std::to_wstring(diskNumber);
        part.DiskSignature = std::to_wstring(diskNumber);
        part.Offset = std::to_wstring(v.offset);
        part.Size = std::to_wstring(v.length);
        d->PartItems.push_back(std::move(part));
    }
}

BackupInfoRecord MakeSessionInfo(const SessionInfoFields& f, const SessionFacts& facts,
                                 const std::vector<SourceVolume>& volumes, const DigestMap* map, DWORD diskNumber,
                                 const wchar_t* status) {
    BackupInfoRecord rec;
    rec.Version = L"2.1";
    rec.BackupName = f.backupName;
    rec.ServerInfo.HostName = f.hostName;
    SYSTEMTIME st{};
    GetSystemTime(&st);
    rec.TimeStamp.Date = plat::Format(L"%.4d-%.2d-%.2d", st.wYear, st.wMonth, st.wDay);
    rec.TimeStamp.Time = plat::Format(L"%.2d:%.2d:%.2d", st.wHour, st.wMinute, st.wSecond);
    rec.BackupStatus.Status = status;
    BackupInfoItem& d = rec.BackupDetail;
    d.ID = std::to_wstring(facts.session);
    d.JobID = f.jobId;
    d.SessGuid = f.sessionGuid;
    d.BackupType = facts.incremental ? L"Incremental" : L"Full";
    d.CompressType = std::to_wstring(facts.compressionLevel);
    d.DataSizeKB = std::to_wstring(facts.storedBytes / 1024);
    d.TransferDataSizeKB = std::to_wstring(facts.dataBytes / 1024);
    d.CatalogSizeB = L"0";
    d.EncryptType = f.encryptType.empty() ? L"0" : f.encryptType;
    d.EncryptPasswordHash = f.passwordHash;
    d.TotalRawDataSizeWritten = facts.dataBytes;
    d.BackupDest = facts.destination;
    AddVolumeItems(volumes, facts.source, map, diskNumber, &d);
    return rec;
}

std::wstring SourceOfSession(const BackupInfoRecord& info) {
    const BackupInfoItem& d = info.BackupDetail;
    if (!d.PartItems.empty() && !d.PartItems[0].DosDeviceName.empty()) return d.PartItems[0].DosDeviceName;
    return d.RootItems.empty() ? std::wstring() : d.RootItems[0].DisplayName;
}

}  // namespace jobengine
