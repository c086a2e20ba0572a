// The read access to one session disk in either image format.
#include "Store/QxVHD.h"

#include <cstring>
#include <new>

#include "Errors.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "Vhd/VHDImage.h"

namespace {
constexpr DWORD kArithmeticOverflow = 534;
}  // namespace

// Returns null when memory runs out instead of throwing, so GetErrorDesc can hand out null.
IBlockStoreErrorDesc* CBlockStoreErrorDesc::New(DWORD code) { return new (std::nothrow) CBlockStoreErrorDesc(code); }

// The open disk image behind a CQxVHD: one of the two image formats.
class CDiskReader {
public:
    // The methods return 0 or an error code, which CQxVHD turns into BOOL through Result. CQxVHD
    // also does the range checks and the clipping at the disk's end, and it always passes a
    // non-null read pointer, which CVhdReader::Read dereferences.
    virtual ~CDiskReader() = default;
    virtual DWORD Open(const std::wstring& path, const BYTE* encryption, IEventMessage* context) = 0;
    virtual DWORD Read(void* buffer, DWORD length, DWORD* read) = 0;
    virtual DWORD Seek(LONGLONG offset, ULONGLONG* position, DWORD origin) = 0;
    virtual ULONGLONG Size() = 0;
    virtual ULONGLONG Position() = 0;
    virtual DWORD Sort(DWORD* sectors, DWORD count) = 0;
    virtual DWORD MarkOwn(DWORD* sectors, DWORD count) = 0;
    virtual DWORD Bitmap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) = 0;
};

namespace {

class CNativeReader final : public CDiskReader {
public:
    ~CNativeReader() override { m_image.Close(); }
    DWORD Open(const std::wstring& path, const BYTE* encryption, IEventMessage* context) override {
        // The encryption data is set before Create, which opens the image.
        if (encryption) m_image.SetVHDEncInfo(reinterpret_cast<const ENC_INFO*>(encryption));
        m_image.SetEventMessage(context);
        const VHD2_CREATE_PARAMS none{};
        DWORD rc = m_image.Create(path.c_str(), VHD2_MODE_OPEN, &none, nullptr);
        // The size is taken from the position reached by seeking to the end; the second seek goes
        // back to the start so that the first Read begins at byte 0. Size() answers from this
        // stored value afterwards.
        if (rc == 0) rc = m_image.Seek(0, &m_size, 2);
        if (rc == 0) rc = m_image.Seek(0, nullptr, 0);
        return rc;
    }
    DWORD Read(void* buffer, DWORD length, DWORD* read) override { return m_image.Read(buffer, length, read); }
    DWORD Seek(LONGLONG offset, ULONGLONG* position, DWORD origin) override {
        return m_image.Seek(offset, position, origin);
    }
    ULONGLONG Size() override { return m_size; }
    ULONGLONG Position() override { return m_image.GetCurrentPosition(); }
    DWORD Sort(DWORD* sectors, DWORD count) override { return m_image.Sort(sectors, count); }
    DWORD MarkOwn(DWORD* sectors, DWORD count) override {
        // CheckBlocksInDisk yields no code that is used here, so this reader reports success in
        // every case.
        m_image.CheckBlocksInDisk(sectors, count);
        return 0;
    }
    DWORD Bitmap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) override { return m_image.GetDiskBitMap(offset, bitmap); }

private:
    CDynamicVHD2 m_image;
    ULONGLONG m_size = 0;
};

class CVhdReader final : public CDiskReader {
public:
    ~CVhdReader() override { m_image.Close(); }
    // The encryption argument is ignored for this format. A failure for which the image holds no
    // error code becomes BS_ERR_GENERAL, because returning 0 would make CQxVHD::Open hand out an
    // unopened disk.
    DWORD Open(const std::wstring& path, const BYTE*, IEventMessage* context) override {
        m_image.SetActivityLog(context);
        if (!m_image.Create(path.c_str(), nullptr, 3) || !m_image.GetSize(&m_size))
            return m_image.GetErrorCode() ? m_image.GetErrorCode() : BS_ERR_GENERAL;
        return 0;
    }
    DWORD Read(void* buffer, DWORD length, DWORD* read) override {
        const DWORD rc = m_image.Read(buffer, length, read) ? 0 : m_image.GetErrorCode();
        // The image does not report its position: Position() answers from this count.
        if (rc == 0) m_position += *read;
        return rc;
    }
    DWORD Seek(LONGLONG offset, ULONGLONG* position, DWORD origin) override {
        ULONGLONG at = 0;
        // The seek result goes into a local first, so that m_position follows the image even when
        // the caller passes no position pointer, and keeps its value when the seek fails.
        if (!m_image.Seek(offset, &at, origin)) return m_image.GetErrorCode();
        m_position = at;
        if (position) *position = at;
        return 0;
    }
    ULONGLONG Size() override { return m_size; }
    ULONGLONG Position() override { return m_position; }
    // A VHD chain's blocks are read in disk order already.
    DWORD Sort(DWORD*, DWORD) override { return 0; }
    // Replaces each sector number in the array by 1 when disk 0 of the image has its block stored,
    // else by 0. With 2 MiB blocks, sector 8192 is byte 4194304 and so block 2. Without a disk or
    // a block size, all entries become 0.
    DWORD MarkOwn(DWORD* sectors, DWORD count) override {
        CVirtualHardDisk* top = m_image.GetDisk(0);
        // The disk keeps its header in host order.
        const DWORD blockSize = top ? top->GetDynamicHeader()->BlockSize : 0;
        for (DWORD i = 0; i < count; ++i) {
            BOOL stored = FALSE;
            // The product needs 64 bits: in a DWORD it would wrap from sector 8388608 (4 GiB) on.
            if (blockSize != 0) top->GetBlockStatus(static_cast<ULONGLONG>(sectors[i]) * 512 / blockSize, &stored);
            sectors[i] = stored ? 1 : 0;
        }
        return 0;
    }
    DWORD Bitmap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) override { return m_image.GetDiskBitMap(offset, bitmap); }

private:
    CVHDImage m_image;
    ULONGLONG m_size = 0;
    ULONGLONG m_position = 0;
};

// *error tells a file that cannot be opened or read from one that is merely not native. A file
// shorter than 8 bytes gives false with no error, so Open goes on to try it as a VHD. The probe's
// handle is closed on return, before the chosen reader opens the path itself.
bool IsNativeImage(const std::wstring& path, DWORD* error) {
    std::unique_ptr<plat::IFile> file;
    *error = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (*error != ERROR_SUCCESS) return false;
    char magic[8] = {};
    size_t done = 0;
    *error = file->ReadAt(0, magic, sizeof(magic), &done);
    return *error == ERROR_SUCCESS && done == sizeof(magic) && std::memcmp(magic, "ZQ.VDISK", 8) == 0;
}

}  // namespace

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// CDiskReader, which the header only declares.
CQxVHD::CQxVHD() = default;
CQxVHD::~CQxVHD() = default;

DWORD CQxVHD::Open(const std::wstring& path, const BYTE* encryption, DWORD, IEventMessage* context, CQxVHD** out) {
    if (!out || path.empty()) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    // Exceptions end here as error codes, so none reaches the caller.
    try {
        DWORD rc = 0;
        const bool native = IsNativeImage(path, &rc);
        if (rc != ERROR_SUCCESS) return rc;
        auto release = [](CQxVHD* p) { p->Release(); };
        // The destructor is private, so the default deleter could not be used; this one goes
        // through Release. The object is freed on each early return and on an exception, and
        // ownership passes to the caller only once the reader has opened.
        std::unique_ptr<CQxVHD, decltype(release)> object(new CQxVHD, release);
        if (native)
            object->m_reader = std::make_unique<CNativeReader>();
        else
            object->m_reader = std::make_unique<CVhdReader>();
        rc = object->m_reader->Open(path, encryption, context);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "CVHDBlock::Open: m_cVHD.Create [" << path << "] failed.";
            return rc;
        }
        *out = object.release();
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return BS_ERR_GENERAL;
    }
}

// Stores the code on success too, so a call that ends here with 0 clears an earlier error.
BOOL CQxVHD::Result(DWORD code) {
    m_dwLastError = code;
    return code == 0;
}

IBlockStoreErrorDesc* CQxVHD::GetErrorDesc() { return CBlockStoreErrorDesc::New(m_dwLastError); }

// There is no reference count: the first call destroys the object and its reader, and the pointer
// must not be used afterwards.
BOOL CQxVHD::Release() {
    delete this;
    return TRUE;
}

BOOL CQxVHD::Read(void* buffer, DWORD length, DWORD* read) {
    if (!buffer || length % 512 != 0) return Result(0xFFFFFFFF);
    const ULONGLONG size = m_reader->Size(), position = m_reader->Position();
    // Clips the read at the disk's end: size 2048, position 1536 and length 1024 leave 512 bytes.
    // The comparison comes first because size - position would wrap for a position past the end,
    // which Seek permits. At or past the end the call succeeds with *read = 0.
    const DWORD want = position >= size ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(length, size - position));
    DWORD done = 0;
    const DWORD rc = want == 0 ? 0 : m_reader->Read(buffer, want, &done);
    if (read) *read = done;
    return Result(rc);
}

BOOL CQxVHD::Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) {
    if (origin > 2) return Result(ERROR_INVALID_PARAMETER);
    const ULONGLONG size = m_reader->Size();
    const ULONGLONG base = origin == 0 ? 0 : origin == 1 ? m_reader->Position() : size;
    // Added in floating point so that a huge offset cannot wrap into the valid range. Targets up
    // to 512 bytes past the end are accepted: for a size of 1048576, 1049088 passes and 1049089 is
    // refused. The reader then gets an absolute position, whatever the origin was.
    const long double target = static_cast<long double>(base) + static_cast<long double>(offset);
    if (target < 0 || target > static_cast<long double>(size) + 512) return Result(0xFFFFFFFF);
    return Result(m_reader->Seek(static_cast<LONGLONG>(target), newPosition, 0));
}

BOOL CQxVHD::Sort(DWORD* sectors, DWORD count) {
    // A null array or a count of 0 skips the reader and still gives TRUE; m_dwLastError keeps its
    // earlier value.
    if (sectors && count) m_reader->Sort(sectors, count);
    return TRUE;
}

BOOL CQxVHD::GetSectorCount64(ULONGLONG* count) {
    if (!count) return Result(ERROR_INVALID_PARAMETER);
    *count = m_reader->Size() / 512;
    return TRUE;
}

BOOL SectorCount32(ULONGLONG bytes, DWORD* count) {
    // Bytes beyond the last whole sector are not counted. 2199023255552 bytes (2 TiB) make
    // 4294967296 sectors, one more than a DWORD holds.
    const ULONGLONG sectors = bytes / 512;
    if (sectors > 0xFFFFFFFFull) return FALSE;
    *count = static_cast<DWORD>(sectors);
    return TRUE;
}

BOOL CQxVHD::GetSectorCount(DWORD* count) {
    if (!count) return Result(ERROR_INVALID_PARAMETER);
    // A disk of 2 TiB or more has more sectors than 32 bits count: a cut
    // count would make a caller read a fraction of the disk as if it were all.
    if (!SectorCount32(m_reader->Size(), count)) {
        CLogStream(__FUNCTION__, __LINE__, kArithmeticOverflow, kLogInfo)
            << "CQxVHD::GetSectorCount: " << m_reader->Size() << " bytes do not fit a 32-bit sector count.";
        return Result(kArithmeticOverflow);
    }
    return TRUE;
}

// The array is both input and output, so a caller that still needs the sector numbers keeps a
// copy. Null is accepted only with a count of 0.
BOOL CQxVHD::MarkOwnSectors(DWORD* sectors, DWORD count) {
    if (!sectors && count) return Result(ERROR_INVALID_PARAMETER);
    return Result(m_reader->MarkOwn(sectors, count));
}

BOOL CQxVHD::GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) {
    if (!bitmap) return Result(ERROR_INVALID_PARAMETER);
    return Result(m_reader->Bitmap(offset, bitmap));
}

// Frees the bitmap as a BYTE array, so it must have been allocated as one: pass only what
// GetDiskBitMap returned, and only once. Null does nothing.
BOOL CQxVHD::FreeBuffer(VHD_DISK_BITMAP* bitmap) {
    delete[] reinterpret_cast<BYTE*>(bitmap);
    return TRUE;
}
