// The native image object: one native disk image ("disk%010u.Nox", layout in
// Vhd2Format.h) together with the chain of its ancestors.
//
// It keeps the headers of all images of the chain in memory with their open
// files and index files, the position of the caller's byte stream, the block
// being assembled, the compression and encryption worker pool, the file cache
// and the settings taken from the destination type.
//
// Lifecycle: new; SetVHDEncInfo / SetRawAccess / SetUpdateOnClose /
// SetExpectedDataSize / SetEventMessage; Create (or CreateEx); Seek / Read /
// Write / Flush / ...; Close; delete. The destructor closes no file: owners
// call Close first. One thread at a time; the object takes no lock (its worker
// pool runs its own threads).
//
// The members are implemented in several files, one per topic:
//   DynamicVHD2.cpp          construction, setters, Seek
//   DynamicVHD2Create.cpp    CreateEx
//   DynamicVHD2Block.cpp     InitCompress, table entries, the read path
//   DynamicVHD2Write.cpp     the write path, Flush, pre-allocation
//   DynamicVHD2Close.cpp     Close and the root paths
//   DynamicVHD2Chain.cpp     parent chain
//   DynamicVHD2Index.cpp     index file at open and index preparation
//   DynamicVHD2Enc.cpp       encryption information and validation
//   DynamicVHD2Raw.cpp       raw block transfer and hole reuse
//   DynamicVHD2Holes.cpp     hole file compaction
//   DynamicVHD2Query.cpp     block location queries
//   DynamicVHD2Merge.cpp     merge
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BlockIo/DiskIOThrottle.h"
#include "BlockIo/EncCompressor.h"
#include "BlockIo/EncryptPro.h"
#include "BlockIo/FileCache.h"
#include "FileIo/AlignedBuffer.h"
#include "FileIo/QxFile.h"
#include "FileIo/WriteBehind.h"
#include "Files.h"
#include "Image/IndexFile.h"
#include "Image/Vhd2Format.h"
#include "Vhd/VirtualHardDisk.h"
#include "WinTypes.h"

class IEventMessage;
class IVHDMergeCallback;  // the merge's stop query and progress report (merge header)
template <typename T>
class TStackFile;  // the hole stack file (hole file header)
struct _Hole;      // the hole record (Image/HoleStackFile.h)

// What a chain owner hands to a native image it creates: the VHD creation
// parameters and a compression level.
struct VHD2_CREATE_PARAMS {
    DISK_GEOMETRY Geometry;
    ULONGLONG DiskSize;
    wchar_t szParentDiskFileName[MAX_PATH];  // empty for a full image
    DWORD dwCompressLevel;
};

// One image of the chain. Entries are copied by value; a copy shares the file
// handle and the index file object of its source, and only the image object
// that owns the chain closes them.
struct VHD2_DISK_ENTRY {
    VHD2_HEADER hdr;                   // the image's header, kept in memory
    HQXFILE hFile = nullptr;           // the open image file
    CIndexFile* hIndexFile = nullptr;  // the open index file; null when not open
    std::wstring strImagePath;         // after the temporary-name lookup
    std::wstring strIndexPath;         // empty until one is known
    DWORD ulFinalizeOnClose = 0;       // Close stores this entry's table and rewrites its header

    VHD2_DISK_ENTRY() { hdr.Clear(); }
};

// The abstract native disk: the virtual destructor and eighteen operations.
class CVirtualHardDisk2 {
public:
    CVirtualHardDisk2() = default;
    virtual ~CVirtualHardDisk2() = default;
    CVirtualHardDisk2(const CVirtualHardDisk2&) = delete;
    CVirtualHardDisk2& operator=(const CVirtualHardDisk2&) = delete;

    // Create or open (CreateEx with standalone 0).
    virtual DWORD Create(const wchar_t* pszFilename, DWORD dwFlags, const VHD2_CREATE_PARAMS* pParam,
                         const wchar_t* pszIndexFolder) = 0;
    virtual DWORD Close() = 0;
    virtual DWORD Seek(LONGLONG llOffset, ULONGLONG* pullNewPos, DWORD dwMethod) = 0;
    virtual DWORD Read(void* pBuffer, DWORD dwLength, DWORD* pdwRead) = 0;
    virtual DWORD Write(const void* pBuffer, DWORD dwLength, DWORD* pdwWritten) = 0;
    virtual DWORD Flush() = 0;
    virtual DWORD RawBlockRead(BYTE** ppRecord, DWORD dwBlock, DWORD dwBlockSize, const SIBAT_ENTRY& entry) = 0;
    // The merge write of one stored record (forwards to CDynamicVHD2::MergeWrite).
    virtual DWORD RawBlockWrite(const BYTE* pRecord, DWORD dwBlock, DWORD dwBlockSize, TStackFile<_Hole>* pHoles,
                                ULONGLONG ullSectorLimit) = 0;
    virtual void SetRawAccess(DWORD dwValue) = 0;
    virtual DWORD Merge(ULONGLONG ullUnused, IVHDMergeCallback* pCallback) = 0;
    virtual BOOL SetVHDEncInfo(const ENC_INFO* pEncInfo) = 0;
    virtual BOOL GetUsedFileSize(ULONGLONG* pullSize) = 0;
    virtual void SetExpectedDataSize(ULONGLONG ullSize) = 0;
    virtual BOOL SetEventMessage(IEventMessage* pMessage) = 0;
    virtual BOOL SetMaxWriteThroughput(ULONGLONG ullBytesPerSecond) = 0;
    virtual BOOL GetRootImagePath(std::wstring& strPath) = 0;
    virtual BOOL GetRootIndexPath(std::wstring& strPath) = 0;
    virtual DWORD GetDiskBitMap(ULONGLONG ullOffset, VHD_DISK_BITMAP** ppBitmap) = 0;
};

class CDynamicVHD2 : public CVirtualHardDisk2 {
public:
    CDynamicVHD2();
    ~CDynamicVHD2() override;

    // ---- Virtual operations, in slot order -------------------------------------
    DWORD Create(const wchar_t* pszFilename, DWORD dwFlags, const VHD2_CREATE_PARAMS* pParam,
                 const wchar_t* pszIndexFolder) override;
    DWORD Close() override;
    DWORD Seek(LONGLONG llOffset, ULONGLONG* pullNewPos, DWORD dwMethod) override;
    DWORD Read(void* pBuffer, DWORD dwLength, DWORD* pdwRead) override;
    DWORD Write(const void* pBuffer, DWORD dwLength, DWORD* pdwWritten) override;
    DWORD Flush() override;
    DWORD RawBlockRead(BYTE** ppRecord, DWORD dwBlock, DWORD dwBlockSize, const SIBAT_ENTRY& entry) override;
    DWORD RawBlockWrite(const BYTE* pRecord, DWORD dwBlock, DWORD dwBlockSize, TStackFile<_Hole>* pHoles,
                        ULONGLONG ullSectorLimit) override;
    void SetRawAccess(DWORD dwValue) override { m_bRawAccess = dwValue; }
    DWORD Merge(ULONGLONG ullUnused, IVHDMergeCallback* pCallback) override;
    BOOL SetVHDEncInfo(const ENC_INFO* pEncInfo) override;
    BOOL GetUsedFileSize(ULONGLONG* pullSize) override;
    void SetExpectedDataSize(ULONGLONG ullSize) override;
    BOOL SetEventMessage(IEventMessage* pMessage) override {
        m_pEventMessage = pMessage;
        return TRUE;
    }
    BOOL SetMaxWriteThroughput(ULONGLONG ullBytesPerSecond) override;
    // From now on an encoded image with more than one worker gathers the
    // whole blocks of its Write calls and encodes many at once: a Write may
    // then return before its blocks are stored, and a failure to store them
    // is returned by a later call (the next Write that cannot take its block,
    // Seek, Read, Flush, Close or a query of the table). For a writer that
    // keeps its first failure, as a backup session does.
    void GatherWrites() { m_bGatherWrites = true; }
    BOOL GetRootImagePath(std::wstring& strPath) override;
    BOOL GetRootIndexPath(std::wstring& strPath) override;
    DWORD GetDiskBitMap(ULONGLONG ullOffset, VHD_DISK_BITMAP** ppBitmap) override;
    // The one operation the native image adds after the eighteen.
    virtual void SetUpdateOnClose(DWORD dwValue) { m_bUpdateOnClose = dwValue; }

    // ---- Creating and opening ---------------------------------------------------
    // Flags: VHD2_MODE_CREATE (1) or VHD2_MODE_OPEN (3) in the low byte, plus
    // VHD2_FLAG_*. standalone: see the creation and open rules.
    DWORD CreateEx(const wchar_t* pszFilename, DWORD dwFlags, const VHD2_CREATE_PARAMS* pParam,
                   const wchar_t* pszIndexFolder, DWORD dwStandalone);

    // ---- Parent chain -------------------------------------------------------------
    DWORD CheckParent(const std::wstring& strPath, DWORD dwStandalone, DWORD dwImageAlone);
    // entry is a copy: its header's ParentPath may be changed in it.
    void GetParentDiskName(VHD2_DISK_ENTRY entry, std::wstring& strParent, DWORD& dwError);
    static DWORD GenParentRelitivePath(const std::wstring& strChild, const std::wstring& strParent,
                                       std::wstring& strRelative);

    // ---- Index file at open and index preparation -----------------------------------
    DWORD SplitSIBat(VHD2_DISK_ENTRY& entry, const wchar_t* pszIndexFolder, DWORD dwRoot, DWORD dwWindow);
    static void GetVhdFileTempName(const std::wstring& strPath, std::wstring& strImageName, std::wstring& strIndexName);
    DWORD VerifyIdxIntegrity(VHD2_DISK_ENTRY& entry, DWORD& dwValid);
    DWORD UncompressSIBATIdxFile(VHD2_DISK_ENTRY& entry);
    DWORD CopyIndexFile(VHD2_DISK_ENTRY& entry);
    static void DumpDisksHeader(const std::vector<VHD2_DISK_ENTRY>& list);

    // ---- Encryption information and validation ---------------------------------------
    DWORD InitEncrypt();
    BOOL CheckEncInfo(const VHD2_HEADER* pHeader);
    BOOL WriteEncInfo(VHD2_HEADER* pHeader);

    // ---- Block set-up and allocation-table entries --------------------------------------
    DWORD InitCompress();
    // report false: a failure is neither logged nor reported (a read ahead).
    DWORD GetSIBat(CIndexFile* pIndex, DWORD dwBlock, SIBAT_ENTRY* pEntry, bool report = true);
    DWORD SetSIBat(CIndexFile* pIndex, DWORD dwBlock, const SIBAT_ENTRY& entry);
    DWORD InitSiBatFromParent(CIndexFile* pParent, DWORD dwCount, CIndexFile* pTarget);
    // True when length bytes at sector lie inside the image's data: after its
    // header and, for a closed image, before its stored table.
    static bool RecordInsideImage(const VHD2_DISK_ENTRY& disk, ULONGLONG sector, ULONGLONG length);

    // ---- Read path ----------------------------------------------------------------------
    DWORD ReadInternal(void* pDest, DWORD dwLength, DWORD* pdwRead);
    DWORD ReadOneBlock(SIBAT_ENTRY* pEntryOut);
    // Where block n's record lies: *k the chain entry that holds it, or
    // kNoRecord for a block never written (it reads as zeros); *e its entry.
    static constexpr size_t kNoRecord = static_cast<size_t>(-1);
    DWORD LocateRecord(DWORD n, SIBAT_ENTRY* e, size_t* k, bool report = true);
    // Reads block n's record (entry e of chain entry k) into record, which
    // has room for m_recordBuffer.Size() bytes, and checks its header and
    // sizes; *h gets the header. 0 or a code (logged and reported unless
    // report is false).
    DWORD LoadRecord(DWORD n, size_t k, const SIBAT_ENTRY& e, BYTE* record, VHD2_RECORD_HEADER* h, bool report = true);
    // The record of block n does not decode to a block: logged and reported. VHD2_ERR_DECODE.
    DWORD RefuseRecord(DWORD n, size_t k, const SIBAT_ENTRY& e, const VHD2_RECORD_HEADER& h, DWORD produced);
    // Reads count whole blocks from the position, a block boundary, into out:
    // the records are read first, then decoded on the worker pool at once,
    // straight into out. The position does not move. 0 or a code.
    // With ahead, up to that many blocks after them are decoded in the same
    // batch into the read-ahead window, as far as their records read and
    // decode (quietly: a block that fails there is read again, and
    // reported, when a caller asks for it).
    DWORD ReadWholeBlocks(BYTE* out, DWORD count, DWORD ahead = 0);
    // True when this object never writes the image (opened without merge
    // writing): only then are blocks decoded ahead of the reads.
    bool ReadsAhead() const;

    // ---- Write path ---------------------------------------------------------------------
    DWORD WriteOneBlock(DWORD dwForce);
    DWORD PreAllocBuffer(HQXFILE hFile, DWORD dwNeed);

    // ---- Raw block transfer and hole reuse --------------------------------------------------
    DWORD ReadRawBlockHeader(VHD2_DISK_ENTRY& disk, const SIBAT_ENTRY& entry, DWORD dwBlock,
                             VHD2_RECORD_HEADER* pHeader);
    DWORD WriteOneRawBlock(VHD2_DISK_ENTRY& disk, const SIBAT_ENTRY& entry, DWORD dwBlock, const BYTE* pRecord,
                           DWORD dwLength, DWORD dwSetEntry);
    DWORD MergeWrite(const BYTE* pRecord, DWORD dwBlock, DWORD dwBlockSize, TStackFile<_Hole>* pHoles,
                     ULONGLONG ullSectorLimit);
    static BOOL FindSuitableHole(TStackFile<_Hole>* pHoles, DWORD dwNeed, _Hole* pHole);
    static DWORD PushHoleElement(TStackFile<_Hole>* pHoles, _Hole* pHole);
    // Uses no member of the object.
    static BOOL CompactHoleFile(TStackFile<_Hole>* pHoles);

    // ---- Block location queries -----------------------------------------------------------
    DWORD GetBlockStatus(ULONGLONG ullBlock, BOOL* pbStored);
    DWORD CheckBlocksInDisk(DWORD* pPositions, DWORD dwCount);
    DWORD Sort(DWORD* pPositions, DWORD dwCount);
    std::vector<VHD2_DISK_ENTRY>& GetDiskChain(std::vector<VHD2_DISK_ENTRY>& list);

    // ---- Small accessors (tests, the merge and the readers) ---------------------------------
    const std::vector<VHD2_DISK_ENTRY>& DiskList() const { return m_vtDiskList; }
    const std::wstring& GetImagePath() const { return m_strImagePath; }
    ULONGLONG GetCurrentPosition() const { return m_ullCurPos; }
    DWORD GetBlockCount() const { return m_ulBlockCount; }
    DWORD GetSectorSize() const { return m_ulSectorSize; }
    ULONGLONG GetTableBytes() const { return m_ullTableBytes; }
    DWORD GetLogHole() const { return m_ulLogHole; }
    DWORD GetCompressLevel() const { return m_ulCompressLevel; }
    BOOL IsBuffered() const { return m_bBuffered; }
    BOOL IsWriteThrough() const { return m_bWriteThrough; }
    BOOL IsEncryptOn() const { return m_bEncryptOn; }
    ULONGLONG GetMinimalFreeSpace() const { return m_ullMinimalFreeSpace; }
    ULONGLONG GetPreAllocStep() const { return m_ullPreAllocStep; }
    LONGLONG GetPreAllocTail() const { return m_llPreAllocTail; }
    BOOL IsMergeResume() const { return m_bMergeResume; }
    // The merge keeps its images off the write-back file cache.
    void SetCacheBypass(DWORD dwValue) { m_bCacheBypass = dwValue; }
    // While set, MergeWrite never writes over a record of the image's last
    // close (the state an undo point keeps): the new record goes to a hole or
    // the data end, and the old record's slot becomes a hole only through
    // PushKeptSlots, once the merge is done with the image.
    void SetKeepCommitted(DWORD dwValue) { m_bKeepCommitted = dwValue; }
    // Files the slots that MergeWrite freed while SetKeepCommitted was set.
    // 0 or the code of the first push that failed.
    DWORD PushKeptSlots(TStackFile<_Hole>* pHoles);
    const ENC_INFO& GetEncInfo() const { return m_stEncInfo; }
    // The block that ReadOneBlock decoded last (BlockSize bytes; null before InitCompress).
    const BYTE* DecodedBlock() const { return m_pBlockBuffer.get(); }
    CMultipleThreadEncCompressor& EncCompressor() { return *m_pEncCompressor; }

    // True when chain entry 0's file goes through the write-back file cache.
    bool UseFileCache() const { return !m_bBuffered && !m_bCacheBypass; }
    // A failure of a file of this image to the job's activity log, once in a
    // row per code and path. Nothing for code 0 or without a message object.
    void ReportIoFailure(DWORD dwCode, const std::wstring& strPath);

    // Reads the LogHole registry value into the log hole field (creating it with 0).
    void ReadLogHoleSetting();

protected:
    // The given path of the chain's root (its last entry); false and empty
    // without a chain.
    BOOL RootPath(std::wstring VHD2_DISK_ENTRY::*field, std::wstring& strPath) const;
    // Releases everything Close releases, without storing anything.
    void ReleaseChain();
    // Stores one block (BlockSize bytes of data) as block number n: in its own
    // slot when that is allowed and fits, else at the data end. The table
    // entry changes only after the record is written.
    DWORD StoreBlock(DWORD dwBlock, const BYTE* pData);
    // Whether blocks are compressed or encrypted (else stored as they are).
    bool EncodesBlocks() const;
    // Whether Write gathers whole blocks: asked for, an encoded image, more
    // than one worker, and room for the gathered blocks (made here).
    bool StagesBlocks();
    // Whether the block at pData is the next of those PreEncodeBlocks encoded.
    bool PreEncodedNext(const BYTE* pData) const {
        return m_pre.next < m_pre.count && m_pre.first + static_cast<size_t>(m_pre.next) * BlockSize() == pData;
    }
    // Takes the whole block at the current position from pData into the
    // gathered blocks (storing every gathered block first when it does not
    // come after them, or when the last set sent could not be stored); once it
    // makes kStageBlocks the set is sent (SendStagedBlocks). 0 or the code of
    // a store. *pTaken tells whether the block was taken (a block taken is
    // stored later if its store failed). REQUIRES: StagesBlocks().
    DWORD StageBlock(const BYTE* pData, bool* pTaken);
    // Hands the full gathered set to the workers and, while they encode it,
    // stores the set sent before; the gathered set then goes in flight and
    // the other set's room takes the next blocks. 0 or the code of a store
    // (both sets then stay for the next try).
    DWORD SendStagedBlocks();
    // Stores every gathered block in order, those in flight first; those not
    // stored when one fails stay for the next try. 0 or the code.
    DWORD StoreStagedBlocks();
    // Whether any block is gathered or in flight, and the position after the
    // last one gathered (valid when there is one): blocks gathered go up, with
    // or without gaps (the blocks of a run that a stream leaves out between
    // them), so that a move forward keeps them gathered.
    bool HasStagedBlocks() const { return m_stagedSets[0].count != 0 || m_stagedSets[1].count != 0; }
    ULONGLONG StagedEnd() const;
    // Encodes data into the record buffer and fills the record header;
    // *pdwLength gets the record length. 0 or a code. A block stored as is
    // on a buffered file is not copied: the record is then its header in the
    // record buffer, the caller's data and a zeroed tail after the header,
    // and pData must stay valid until the record is written.
    DWORD BuildRecord(const BYTE* pData, DWORD* pdwLength);
    // Writes the record BuildRecord made (dwLength bytes) at the file's position.
    BOOL WriteRecordTop(DWORD dwLength, DWORD* pdwWritten);
    // Encodes the count whole blocks at pData (count * BlockSize bytes) on the
    // worker pool at once, for the BuildRecord calls of these blocks that
    // follow, in order. Nothing when the blocks are stored as they are.
    void PreEncodeBlocks(const BYTE* pData, DWORD count);
    // Writes the record built in the record buffer (dwLength bytes) at the
    // data end and points block n's entry at it.
    DWORD AppendRecord(DWORD dwBlock, DWORD dwLength);
    // Reads / writes count bytes of entry 0's image at its file position,
    // through the file cache while it is in use.
    BOOL ReadTop(void* pBuffer, DWORD dwCount, DWORD* pdwRead);
    BOOL WriteTop(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten);
    // The first change of an opened image's index in a write session is
    // preceded by this: the image file becomes durably longer than its last
    // close left it (see DynamicVHD2Create.cpp).
    DWORD BeginSession();
    void EndSession();
    // At open: drops the index file of an image that a write session changed
    // after its last close and did not close.
    void DropStaleIndex(const VHD2_DISK_ENTRY& top);
    // Finalises one chain entry at close: table into the image, header rewritten.
    DWORD FinalizeEntry(VHD2_DISK_ENTRY& entry);
    // Open mode with merge writing: where new records of entry 0 go.
    DWORD PrepareOpenedImage();
    DWORD CreateNewImage(const wchar_t* pszFilename, const VHD2_CREATE_PARAMS* pParam, const wchar_t* pszIndexFolder,
                         const std::wstring& indexPath);
    DWORD OpenExistingImage(const wchar_t* pszFilename, const wchar_t* pszIndexFolder);
    ULONGLONG DiskSize() const { return m_vtDiskList.empty() ? 0 : m_vtDiskList[0].hdr.DiskSize(); }
    DWORD BlockSize() const { return m_vtDiskList.empty() ? 0 : m_vtDiskList[0].hdr.BlockSize(); }
    ULONGLONG BlockOf(ULONGLONG position) const {
        const DWORD bs = BlockSize();
        return bs ? position / bs : 0;
    }

    // ---- Fields, in the order of the object's layout -------------------------------------
    std::wstring m_strImagePath;
    DWORD m_ulLogHole = 0;
    ULONGLONG m_ullCurPos = 0;
    DWORD m_bBlockDirty = 0;
    std::unique_ptr<BYTE[]> m_pBlockBuffer;
    DWORD m_ulBlockBufferSize = 0;
    CAlignedBuffer m_recordBuffer;        // 20-byte header + payload room
    const BYTE* m_pRecordData = nullptr;  // the payload of a record built without a copy, else null
    // Blocks encoded ahead by PreEncodeBlocks: block i of the run at first
    // (count blocks) has its payload at dests[i] (lengths[i] bytes, when
    // ok[i]); next is the one BuildRecord takes next.
    struct PreEncoded {
        const BYTE* first = nullptr;
        DWORD count = 0;
        DWORD next = 0;
        CAlignedBuffer buffer;
        std::vector<BYTE*> dests;
        std::vector<DWORD> lengths;
        std::unique_ptr<bool[]> ok;
        void Swap(PreEncoded& other);
    } m_pre;
    // Whole blocks of an encoded image's writes, gathered over Write calls so
    // that the workers encode many at once (a call brings at most a queue
    // buffer's worth, and every block of it waited for the slowest): count
    // blocks, numbers[i] the block whose data is the i-th in data (ascending,
    // not always one after another). Two sets take turns: while
    // the workers encode a full set (sent, its payloads into pre), the other
    // gathers the next blocks, and the set sent before is stored when the
    // next one is sent. Everything is stored, in the order written, before
    // anything else reads, moves from or changes the image (StoreStagedBlocks).
    struct StagedBlocks {
        std::vector<DWORD> numbers;  // room for kStageBlocks
        DWORD count = 0;
        CAlignedBuffer data;
        PreEncoded pre;         // the payloads of a set sent
        bool sent = false;      // handed to the workers, payloads in pre
        bool encoding = false;  // the workers may still be at it (EndEncodeBlocks)
    };
    StagedBlocks m_stagedSets[2];
    DWORD m_gathering = 0;  // the set that gathers; the other is in flight, sent before it
    StagedBlocks& Gathered() { return m_stagedSets[m_gathering]; }
    StagedBlocks& InFlight() { return m_stagedSets[m_gathering ^ 1]; }
    // Stores the blocks of one set in order (waiting for its encoding first);
    // those not stored when one fails move to the front of its room and are
    // encoded again at the next try. 0 or the code.
    DWORD StoreStagedSet(StagedBlocks& set);
    // Ends a set's encoding on the workers, if it is still going.
    void EndStagedEncoding(StagedBlocks& set);
    // PreEncodeBlocks's work into pre, left running on the workers when
    // begin (BeginEncodeBlocks). True when it was left running, to be ended
    // with EndEncodeBlocks.
    bool EncodeBlocksInto(PreEncoded& pre, const BYTE* pData, DWORD count, bool begin);
    bool m_bGatherWrites = false;
    CAlignedBuffer m_readBatch;  // the records ReadWholeBlocks reads, one after another
    // The read-ahead window of a sequential reader: count whole blocks from
    // block first, decoded, in data. next is where the last Read ended, so
    // that a Read that goes on from there is known as sequential.
    struct ReadAheadWindow {
        DWORD first = 0;
        DWORD count = 0;
        ULONGLONG next = ~0ull;
        CAlignedBuffer data;
    } m_ahead;
    CWriteBehind m_writeBehind;      // of records appended to entry 0's image
    DWORD m_ulRecordBufferSize = 0;  // payload capacity: 2 x BlockSize
    ULONGLONG m_ullAssemblyPos = 0;
    DWORD m_bEncryptOn = 0;
    DWORD m_ulSectorSize = 0;
    ULONGLONG m_ullTableBytes = 0;
    DWORD m_ulCachedChainIndex = 0xFFFFFFFFu;
    ULONGLONG m_ullCachedRecordPos = 0;
    std::vector<VHD2_DISK_ENTRY> m_vtDiskList;
    DWORD m_ulBlockCount = 0;
    DWORD m_ulCompressLevel = 0;
    std::unique_ptr<CMultipleThreadEncCompressor> m_pEncCompressor;
    DWORD m_bBuffered = 0;
    DWORD m_bWriteThrough = 1;
    DWORD m_bCacheBypass = 0;
    DWORD m_bSeqReadBuffering = 0;
    std::unique_ptr<CFileCache> m_pFileCache;
    ENC_INFO m_stEncInfo{};
    DWORD m_bEncInitialized = 0;
    DWORD m_bRawAccess = 0;
    ULONGLONG m_ullFileLength = 0;
    std::unique_ptr<CDiskIOThrottleer> m_pThrottle;
    ULONGLONG m_ullPreAllocStep = 0;
    LONGLONG m_llPreAllocTail = 0;
    ULONGLONG m_ullExpectedDataSize = 0;
    ULONGLONG m_ullWrittenDataSize = 0;
    IEventMessage* m_pEventMessage = nullptr;  // not owned
    DWORD m_ulFlags = 0;
    ULONGLONG m_ullMinimalFreeSpace = 65536;
    DWORD m_bMergeResume = 0;
    DWORD m_bUpdateOnClose = 1;
    DWORD m_ulStandalone = 0;

    // ---- Write-session state (crash safety of opened images) -------------------------------
    // Records below this byte offset of entry 0 belong to the state of the
    // image's last close: an opened image never overwrites them (0 for a
    // created image, which has no committed state).
    ULONGLONG m_ullCommittedEnd = 0;
    // Set once the session's first change was made durable (BeginSession).
    DWORD m_bSessionStarted = 0;
    // Entry 0 was created by this object (its folder entries are made durable at close).
    DWORD m_bCreatedImage = 0;
    // The data end that the index preparation set from a merge checkpoint (0 for none).
    ULONGLONG m_ullCheckpointEnd = 0;
    // A page-aligned sector for the first 512 bytes of a record rewritten in place.
    CAlignedBuffer m_headerBuffer;
    // SetKeepCommitted and the slots it kept: {first sector, sectors}.
    DWORD m_bKeepCommitted = 0;
    std::vector<std::pair<ULONGLONG, ULONGLONG>> m_keptSlots;

    // ---- Members added by the other topics (keep this block last) ----------------------------
    // Merge (DynamicVHD2Merge.cpp): the block loop, the close of both images and
    // the renames, run on the parent opened for merge writing with the child
    // opened for reading.
    DWORD MergeInto(CDynamicVHD2& vhdRead, const std::wstring& childPath, const std::wstring& parentPath,
                    DWORD formatLevel, IVHDMergeCallback* pCallback);
    // -- parent chain, index preparation, encryption (DynamicVHD2Chain/Index/Enc.cpp)
public:
    // Tests: the wait between attempts on an index file held by another
    // process, and before a delete is retried (0 restores 1,000 ms). Process-wide.
    static void SetIndexRetryWaitForTesting(DWORD milliseconds);

protected:
    // -- end of parent chain, index preparation, encryption
};
