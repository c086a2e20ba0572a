/*
 * Turns backup operations into a byte stream of fixed-size command records and data parts for a
 * sink. An operation fills a zeroed Record and sends it, then any data, through Append, which
 * gathers small parts in m_pending and passes large ones straight on. Drain cuts the gathered
 * bytes into pieces. The first sink error stays in m_error and stops later output. Bytes short of
 * a whole piece stay held until a large part or Flush pushes them out, so a stream ends with
 * EndOfStream and then Flush.
 */
#include "BackupStream.h"

#include <algorithm>
#include <cstring>

#include "Errors.h"
#include "Text.h"

namespace jobengine {

namespace {

template <typename T>
void Put(BYTE* record, size_t offset, T value) {
    PutRecordField<T>(record, offset, value);
}

struct Record {
    BYTE bytes[kBackupCommandSize] = {};
    explicit Record(DWORD command) { Put(bytes, bcmd::kCommand, command); }
};

}  // namespace

DISK_GEOMETRY GeometryForSize(uint64_t diskSize) {
    DISK_GEOMETRY g{};
    g.MediaType = 12;  // FixedMedia
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    const uint64_t cylinderBytes = uint64_t{g.TracksPerCylinder} * g.SectorsPerTrack * g.BytesPerSector;
    // Rounds down, so the geometry can cover less than the disk: 1 GiB / 8,225,280 gives 130
    // cylinders, with 4,455,424 bytes left over. CreateDisk sends the disk size in a field of its
    // own.
    g.Cylinders = static_cast<int64_t>(diskSize / cylinderBytes);
    return g;
}

// A piece size of 0 is raised to 1, since Drain would otherwise hand on 0 bytes per turn and never
// finish.
CBackupStreamWriter::CBackupStreamWriter(StreamSink sink, DWORD pieceSize)
    : m_sink(std::move(sink)), m_pieceSize(std::max<DWORD>(pieceSize, 1)) {}

DWORD CBackupStreamWriter::Drain(bool all) {
    size_t used = 0;
    // With all false, a remainder below one piece stays held: 2500 bytes at a piece size of 1000
    // go out as 1000 and 1000, and 500 wait. With all true, they follow as a short piece.
    while (m_error == 0 && m_pending.size() - used >= (all ? 1 : m_pieceSize)) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(m_pieceSize, m_pending.size() - used));
        m_error = m_sink(m_pending.data() + used, n);
        used += n;
    }
    // Erasing after the loop moves the remainder only once. A refused piece counts as used too, so
    // it is not offered again.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
    return m_error;
}

DWORD CBackupStreamWriter::Append(const void* data, size_t length) {
    if (m_error) return m_error;
    const BYTE* p = static_cast<const BYTE*>(data);
    if (length >= kDirectBytes) {
        // A large data part goes to the sink straight from the caller's
        // buffer, after what is held: its bytes are not copied here.
        if (Drain(true)) return m_error;
        while (length > 0 && m_error == 0) {
            const DWORD n = static_cast<DWORD>(std::min<size_t>(length, m_pieceSize));
            m_error = m_sink(p, n);
            p += n;
            length -= n;
            m_produced += n;
        }
        return m_error;
    }
    // Small parts are gathered into whole pieces.
    while (length > 0) {
        // Less than one piece is held here, so room is at least 1. With 4000 bytes held and
        // 4096-byte pieces, a 512-byte record adds 96, a piece goes out, and 416 bytes start the
        // next.
        const size_t room = m_pieceSize - std::min<size_t>(m_pending.size(), m_pieceSize);
        const size_t take = std::min(length, std::max<size_t>(room, 1));
        m_pending.insert(m_pending.end(), p, p + take);
        p += take;
        length -= take;
        m_produced += take;
        if (Drain(false)) return m_error;
    }
    return m_error;
}

DWORD CBackupStreamWriter::AppendRecord(const BYTE* record) { return Append(record, kBackupCommandSize); }

DWORD CBackupStreamWriter::InitBackup(const std::wstring& baseFolder) {
    Record r(CMD_INIT_BACKUP);
    // The folder and its terminator must fit in the record after its arguments' offset.
    if (baseFolder.empty() ||
        !plat::ToU16Field(baseFolder, reinterpret_cast<char16_t*>(r.bytes + bcmd::kArgs), bcmd::kBaseFolderUnits))
        return ERROR_INVALID_PARAMETER;
    return AppendRecord(r.bytes);
}

DWORD CBackupStreamWriter::CreateDisk(const CreateDiskArgs& a) {
    Record r(CMD_CREATE_DISK);
    Put(r.bytes, bcmd::kDisk, a.disk);
    Put(r.bytes, bcmd::kParentDisk, a.parentDisk);
    Put(r.bytes, bcmd::kParentSession, a.parentSession);
    std::memcpy(r.bytes + bcmd::kGeometry, &a.geometry, sizeof(a.geometry));
    Put(r.bytes, bcmd::kDiskSize, a.diskSize);
    Put(r.bytes, bcmd::kCompressLevel, a.compressionLevel);
    return AppendRecord(r.bytes);
}

DWORD CBackupStreamWriter::CloseDisk(DWORD disk) {
    Record r(CMD_CLOSE_DISK);
    Put(r.bytes, bcmd::kDisk, disk);
    return AppendRecord(r.bytes);
}

DWORD CBackupStreamWriter::DiskData(DWORD disk, uint64_t offset, const void* data, DWORD length) {
    // Refused before the record is queued, so no record goes out without its data; m_error is not
    // set, and the writer can go on.
    if (length % 512 != 0 || offset % 512 != 0) return ERROR_INVALID_PARAMETER;
    Record r(CMD_DISK_DATA);
    Put(r.bytes, bcmd::kDisk, disk);
    Put(r.bytes, bcmd::kMoveMethod, DWORD{0});  // from the start of the disk
    Put(r.bytes, bcmd::kOffset, offset);
    Put(r.bytes, bcmd::kLength, length);
    if (AppendRecord(r.bytes)) return m_error;
    return Append(data, length);
}

DWORD CBackupStreamWriter::CreateBlock(DWORD block, DWORD sectionType, DWORD disk) {
    Record r(CMD_CREATE_BLOCK);
    Put(r.bytes, bcmd::kBlock, block);
    Put(r.bytes, bcmd::kSectionType, sectionType);
    Put(r.bytes, bcmd::kBlockDisk, disk);
    return AppendRecord(r.bytes);
}

DWORD CBackupStreamWriter::BlockData(DWORD block, uint64_t offset, const void* data, DWORD length) {
    Record r(CMD_BLOCK_DATA);
    Put(r.bytes, bcmd::kBlock, block);
    Put(r.bytes, bcmd::kMoveMethod, DWORD{0});
    Put(r.bytes, bcmd::kOffset, offset);
    Put(r.bytes, bcmd::kLength, length);
    if (AppendRecord(r.bytes)) return m_error;
    return Append(data, length);
}

DWORD CBackupStreamWriter::SetBackupSize(DWORD disk, uint64_t size) {
    Record r(CMD_SET_BACKUP_SIZE);
    Put(r.bytes, bcmd::kDisk, disk);
    Put(r.bytes, bcmd::kBackupSize, size);
    return AppendRecord(r.bytes);
}

DWORD CBackupStreamWriter::DummyData(DWORD length) {
    Record r(CMD_DUMMY_DATA);
    Put(r.bytes, bcmd::kDummyLength, length);
    if (AppendRecord(r.bytes)) return m_error;
    // One block of zeros serves the whole length: 150,000 bytes go as 65,536, 65,536 and 18,928.
    // Full blocks take Append's direct path; the rest is gathered.
    const std::vector<BYTE> zeros(std::min<DWORD>(length, 65536), 0);
    for (DWORD left = length; left > 0 && m_error == 0;) {
        const DWORD n = std::min<DWORD>(left, static_cast<DWORD>(zeros.size()));
        Append(zeros.data(), n);
        left -= n;
    }
    return m_error;
}

DWORD CBackupStreamWriter::EndOfStream() {
    Record r(CMD_EOS);
    return AppendRecord(r.bytes);
}

DWORD CBackupStreamWriter::Flush() {
    if (m_error) return m_error;
    return Drain(true);
}

}  // namespace jobengine
