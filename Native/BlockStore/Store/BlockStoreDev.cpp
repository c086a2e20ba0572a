// The storage device object and the session disk reader.
#include "Store/BlockStoreDev.h"

#include <new>

#include "Config/StorageConfiguration.h"
#include "Errors.h"
#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "Store/SessionNumbers.h"
#include "Vhd/VHDImage.h"

// The session half may be absent from a build of the library (its tests link
// the store alone): weak references are null then.
extern "C" DWORD NewSession(const wchar_t* root, IQxSession** session, const BYTE* encryption, DWORD diskFormat)
    __attribute__((weak));
// This and the next two functions have C++ linkage, so their parameter types are part of the
// symbol name. If a definition changes its parameters and this declaration does not, the link
// still succeeds, the address is null and the device method that uses it returns FALSE.
DWORD NewSession2(const wchar_t* root, const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                  IQxSession** session, const BYTE* encryption, DWORD diskFormat) __attribute__((weak));
DWORD OpenSession2(const wchar_t* root, DWORD number, IQxSession** session, const BYTE* encryption,
                   IEventMessage* context) __attribute__((weak));
BOOL CreateSessionEnumerator(const std::wstring& root, IQxSessionEnumerator** enumerator) __attribute__((weak));

namespace {

constexpr DWORD kDiskHeaderBytes = 16384;
constexpr DWORD kArithmeticOverflow = 534;

}  // namespace

// The description keeps its own copy of the code, so it stays valid after the object it came from
// runs another operation or is released. The caller ends it with its own Release.
IBlockStoreErrorDesc* CBlockStoreErrorDesc::New(DWORD code) { return new (std::nothrow) CBlockStoreErrorDesc(code); }

// ---- CBlockStoreDev ---------------------------------------------------------------------

CBlockStoreDev::CBlockStoreDev(const std::wstring& root) : m_strRoot(root) {
    if (!m_strRoot.empty() && m_strRoot.back() != L'\\') m_strRoot += L'\\';
}

CBlockStoreDev* CBlockStoreDev::New(const wchar_t* root) {
    try {
        // The nothrow new covers only the object's own memory. Building the root strings can still
        // throw, which is what the catch is for. A null root becomes an empty one.
        return new (std::nothrow) CBlockStoreDev(root ? root : L"");
    } catch (...) {
        return nullptr;
    }
}

IBlockStoreErrorDesc* CBlockStoreDev::GetErrorDesc() { return CBlockStoreErrorDesc::New(m_dwLastError); }

BOOL CBlockStoreDev::Release() {
    // The destructor is private, so the object must live on the heap and end here. No member may
    // be touched after this line.
    delete this;
    return TRUE;
}

BOOL CBlockStoreDev::NotBuilt(const char* function) {
    // The logged name is the caller's, but the line number is this helper's, so look for the name
    // when tracing an entry. The FALSE result lets the BOOL methods return this call directly.
    CLogStream(function, __LINE__, ERROR_CALL_NOT_IMPLEMENTED, 2) << function << ": not available in this build.";
    m_dwLastError = ERROR_CALL_NOT_IMPLEMENTED;
    return FALSE;
}

BOOL CBlockStoreDev::NewSession(IQxSession** session, const BYTE* encryption, IEventMessage*) {
    // The address is null when the session code is not linked in, and calling through it would
    // crash. The :: selects the library function; without it the name would mean this member.
    // Neither this exit nor a failed call changes m_dwLastError.
    if (!&::NewSession) return FALSE;
    return ::NewSession(m_strRoot.c_str(), session, encryption, 0) == 0;
}

BOOL CBlockStoreDev::OpenSession(DWORD number, IQxSession** session, const BYTE* encryption) {
    return OpenSessionEx(number, session, encryption, nullptr);
}

BOOL CBlockStoreDev::OpenSessionEx(DWORD number, IQxSession** session, const BYTE* encryption,
                                   IEventMessage* context) {
    if (!&::OpenSession2) return FALSE;
    return ::OpenSession2(m_strRoot.c_str(), number, session, encryption, context) == 0;
}

BOOL CBlockStoreDev::FindSessNumOfParentDisk(DWORD disk, DWORD* session) {
    const DWORD found = ::FindSessNumOfParentDisk(m_strRoot.c_str(), disk);
    if (session) *session = found;
    return found != 0 && found != 0xFFFFFFFF;
}

BOOL CBlockStoreDev::GetVDiskName(DWORD number, DWORD disk, wchar_t* buffer, INT size) {
    return ::GetVDiskName(m_strRoot.c_str(), number, disk, buffer, size) == 0;
}

BOOL CBlockStoreDev::EnumSessions(IQxSessionEnumerator** enumerator) {
    if (!enumerator) return FALSE;
    *enumerator = nullptr;
    // The address test must stand first: the || then skips the call when the function is absent.
    // *enumerator was cleared above, so an absent function leaves the caller with null.
    if (!&::CreateSessionEnumerator || !::CreateSessionEnumerator(m_strRoot, enumerator)) {
        CLogStream(__FUNCTION__, __LINE__, 0, 2) << "CBlockStoreDev::EnumSessions: allocate CQxSessionEnumerator failed.";
        return FALSE;
    }
    return TRUE;
}

BOOL CBlockStoreDev::NewSession2(const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                                 IQxSession** session, const BYTE* encryption, DWORD diskFormat) {
    if (!&::NewSession2) return FALSE;
    return ::NewSession2(m_strRoot.c_str(), domain, user, password, session, encryption, diskFormat) == 0;
}

// Purge, merge and the finished-session test belong to the merge and purge
// engine, which this build does not carry yet.
BOOL CBlockStoreDev::PurgeSession(DWORD, IMergeCallback*, IEventMessage*) { return NotBuilt(__FUNCTION__); }
BOOL CBlockStoreDev::ContinueFailedPurge(IMergeCallback*) { return NotBuilt(__FUNCTION__); }
BOOL CBlockStoreDev::DeleteSession(DWORD) { return NotBuilt(__FUNCTION__); }
BOOL CBlockStoreDev::Merge(INT, DWORD, DWORD, IMergeCallback*, IEventMessage*) { return NotBuilt(__FUNCTION__); }
BOOL CBlockStoreDev::PurgeSessionEx(DWORD, DWORD, DWORD, IMergeCallback*, IEventMessage*) {
    CConfiguration::Load();
    return NotBuilt(__FUNCTION__);
}

DWORD CBlockStoreDev::CheckSessionFailure_Use_BackupInfoXmlFile(DWORD) {
    // Without the information-file test a session cannot be shown finished.
    NotBuilt(__FUNCTION__);
    return 1;
}

DWORD CBlockStoreDev::GetSessionDiskHeader(BYTE* buffer, DWORD* size, DWORD, DWORD*) {
    if (!size) return m_dwLastError = static_cast<DWORD>(E_INVALIDARG);
    if (!buffer || *size < kDiskHeaderBytes) {
        *size = kDiskHeaderBytes;
        return m_dwLastError = ERROR_MORE_DATA;
    }
    // NotBuilt returns FALSE, which is 0 and would mean success in this method. The code it stored
    // is returned instead.
    NotBuilt(__FUNCTION__);
    return m_dwLastError;
}

// ---- CQxVHD -------------------------------------------------------------------------------

// The open disk image behind a CQxVHD: one of the two image formats.
class CDiskReader {
public:
    // CQxVHD owns its reader through a pointer to this base, so the destructor must be virtual for
    // the image to be closed.
    virtual ~CDiskReader() = default;
    virtual DWORD Open(const std::wstring& path, const BYTE* encryption, IEventMessage* context) = 0;
    // read must not be null: CVhdReader adds *read to its position. CQxVHD::Read passes a local
    // variable for that reason, even when its own caller wants no count.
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
    // Runs after a failed Open too, because CQxVHD::Open then drops the object together with its
    // reader.
    ~CNativeReader() override { m_image.Close(); }
    DWORD Open(const std::wstring& path, const BYTE* encryption, IEventMessage* context) override {
        // Encryption data and event context are handed over before Create, which opens the image.
        if (encryption) m_image.SetVHDEncInfo(reinterpret_cast<const ENC_INFO*>(encryption));
        m_image.SetEventMessage(context);
        const VHD2_CREATE_PARAMS none{};
        DWORD rc = m_image.Create(path.c_str(), VHD2_MODE_OPEN, &none, nullptr);
        // Seeking to the end (origin 2) yields the disk size, kept for Size(). The second seek
        // goes back to 0, or the first Read would start at the end and return nothing.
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
        // Works in place: the sector numbers in the array are replaced by the marks, so a caller
        // that still needs them must keep a copy.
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
    DWORD Open(const std::wstring& path, const BYTE*, IEventMessage* context) override {
        m_image.SetActivityLog(context);
        // A failure for which the image holds no code becomes BS_ERR_GENERAL, since CQxVHD::Open
        // takes 0 for success.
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
        if (!m_image.Seek(offset, &at, origin)) return m_image.GetErrorCode();
        // Set only after the image has moved, so a failed seek leaves Position() where it was.
        m_position = at;
        if (position) *position = at;
        return 0;
    }
    ULONGLONG Size() override { return m_size; }
    ULONGLONG Position() override { return m_position; }
    // A VHD chain's blocks are read in disk order already.
    DWORD Sort(DWORD*, DWORD) override { return 0; }
    DWORD MarkOwn(DWORD* sectors, DWORD count) override {
        CVirtualHardDisk* top = m_image.GetDisk(0);
        // The disk keeps its header in host order.
        const DWORD blockSize = top ? top->GetDynamicHeader()->BlockSize : 0;
        // The sector number is widened to 64 bits before the multiplication, which would overflow
        // 32 bits from sector 8388608 on. With blocks of 2097152 bytes, sector 8192 is byte
        // 4194304 and so block 2. Without a top disk or block size, each entry becomes 0.
        for (DWORD i = 0; i < count; ++i) {
            BOOL stored = FALSE;
            if (blockSize != 0)
                top->GetBlockStatus(static_cast<ULONGLONG>(sectors[i]) * 512 / blockSize, &stored);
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

// Tells the image format by the first 8 bytes. FALSE has two meanings: with *error 0 the file is
// simply not native, otherwise it could not be read, so the caller must check *error first. The
// file is closed on return, before a reader opens the path itself.
bool IsNativeImage(const std::wstring& path, DWORD* error) {
    std::unique_ptr<plat::IFile> file;
    *error = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
    if (*error != ERROR_SUCCESS) return false;
    char magic[8] = {};
    size_t done = 0;
    *error = file->ReadAt(0, magic, sizeof(magic), &done);
    // A file shorter than 8 bytes gives a smaller done and counts as not native. memcmp is used
    // because magic has no terminating zero.
    return *error == ERROR_SUCCESS && done == sizeof(magic) && std::memcmp(magic, "ZQ.VDISK", 8) == 0;
}

}  // namespace

// Constructor and destructor are defined here, not in the header, because the unique_ptr needs the
// complete CDiskReader to delete it.
CQxVHD::CQxVHD() = default;
CQxVHD::~CQxVHD() = default;

DWORD CQxVHD::Open(const std::wstring& path, const BYTE* encryption, DWORD, IEventMessage* context, CQxVHD** out) {
    if (!out || path.empty()) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    try {
        DWORD rc = 0;
        const bool native = IsNativeImage(path, &rc);
        if (rc != ERROR_SUCCESS) return rc;
        auto release = [](CQxVHD* p) { p->Release(); };
        // The destructor is private, so the default deleter of unique_ptr would not compile.
        // Release as deleter frees the half-made object on each early return or exception, until
        // object.release() hands it to the caller.
        std::unique_ptr<CQxVHD, decltype(release)> object(new CQxVHD, release);
        if (native)
            object->m_reader = std::make_unique<CNativeReader>();
        else
            object->m_reader = std::make_unique<CVhdReader>();
        rc = object->m_reader->Open(path, encryption, context);
        if (rc != 0) {
            CLogStream(__FUNCTION__, __LINE__, rc, 2) << "CVHDBlock::Open: m_cVHD.Create [" << path << "] failed.";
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

// Success stores 0 and so clears an earlier error. Methods that return TRUE directly, such as Sort
// and FreeBuffer, leave the last code standing.
BOOL CQxVHD::Result(DWORD code) {
    m_dwLastError = code;
    return code == 0;
}

IBlockStoreErrorDesc* CQxVHD::GetErrorDesc() { return CBlockStoreErrorDesc::New(m_dwLastError); }

BOOL CQxVHD::Release() {
    delete this;
    return TRUE;
}

BOOL CQxVHD::Read(void* buffer, DWORD length, DWORD* read) {
    if (!buffer || length % 512 != 0) return Result(0xFFFFFFFF);
    const ULONGLONG size = m_reader->Size(), position = m_reader->Position();
    // The request is cut at the end of the disk: with size 10240, position 9728 and length 4096,
    // want is 512. At or past the end want is 0 and the call succeeds with *read 0, so a read loop
    // must stop on the count, not on FALSE. Testing position first keeps size - position from
    // wrapping.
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
    // The sum is formed in floating point because an unsigned 64-bit base plus a negative or huge
    // offset could wrap around and pass the range test below.
    const long double target = static_cast<long double>(base) + static_cast<long double>(offset);
    // Up to 512 bytes past the end are allowed: for a disk of 1048576 bytes, 1049088 is accepted
    // and 1049089 refused. The reader gets an absolute offset with origin 0, whatever origin the
    // caller used.
    if (target < 0 || target > static_cast<long double>(size) + 512) return Result(0xFFFFFFFF);
    return Result(m_reader->Seek(static_cast<LONGLONG>(target), newPosition, 0));
}

BOOL CQxVHD::Sort(DWORD* sectors, DWORD count) {
    // The order only affects how fast later reads are, so the reader's result is dropped and the
    // caller gets TRUE.
    if (sectors && count) m_reader->Sort(sectors, count);
    return TRUE;
}

BOOL CQxVHD::GetSectorCount64(ULONGLONG* count) {
    if (!count) return Result(ERROR_INVALID_PARAMETER);
    *count = m_reader->Size() / 512;
    return TRUE;
}

BOOL SectorCount32(ULONGLONG bytes, DWORD* count) {
    const ULONGLONG sectors = bytes / 512;
    // The largest size that fits is 2 TiB less 512 bytes, which gives 0xFFFFFFFF sectors. One
    // sector more gives 0x100000000, which a cast would turn into 0.
    if (sectors > 0xFFFFFFFFull) return FALSE;
    *count = static_cast<DWORD>(sectors);
    return TRUE;
}

BOOL CQxVHD::GetSectorCount(DWORD* count) {
    if (!count) return Result(ERROR_INVALID_PARAMETER);
    // A disk of 2 TiB or more has more sectors than 32 bits count: a cut
    // count would make a caller read a fraction of the disk as if it were all.
    if (!SectorCount32(m_reader->Size(), count)) {
        CLogStream(__FUNCTION__, __LINE__, kArithmeticOverflow, 2)
            << "CQxVHD::GetSectorCount: " << m_reader->Size() << " bytes do not fit a 32-bit sector count.";
        return Result(kArithmeticOverflow);
    }
    return TRUE;
}

BOOL CQxVHD::MarkOwnSectors(DWORD* sectors, DWORD count) {
    if (!sectors && count) return Result(ERROR_INVALID_PARAMETER);
    return Result(m_reader->MarkOwn(sectors, count));
}

BOOL CQxVHD::GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) {
    if (!bitmap) return Result(ERROR_INVALID_PARAMETER);
    return Result(m_reader->Bitmap(offset, bitmap));
}

BOOL CQxVHD::FreeBuffer(VHD_DISK_BITMAP* bitmap) {
    // The memory is released as a BYTE array, so the pointer must come from new BYTE[], as with a
    // bitmap from GetDiskBitMap. Null is accepted, since delete[] ignores it.
    delete[] reinterpret_cast<BYTE*>(bitmap);
    return TRUE;
}
