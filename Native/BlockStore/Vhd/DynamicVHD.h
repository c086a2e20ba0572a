// One Microsoft dynamic VHD file (disk type 3): created, opened, read,
// written and closed in the layout of VhdFormat.h.
//
// Beyond the standard, the disk chooses its file buffering by the kind of
// destination, grows its file ahead of the data (pre-allocation), limits its
// write rate, copies a block of the older disks whole before it changes part of
// it, and reports failures to the job's activity log once per file and error.
//
// Lifecycle: construct; SetOwnerTag / SetExpectedDataSize / SetEventMessage;
// Create; SetParentDisk (differencing chains); Seek / Read / Write / ...;
// Close; destroy. A created disk is dirty from the start; an opened disk
// becomes dirty with its first new block (its trailing footer is cut off
// then). Close of a dirty disk writes the BAT and the trailing footer.
//
// Crash safety: blocks are appended and the BAT that names them is written
// only at Close, after the blocks are flushed, and the footer only after the
// BAT is flushed. Until Close completes, the file has no valid trailing footer
// and does not open; once it opens, its BAT names only blocks that reached the
// disk.
#pragma once

#include <memory>
#include <string>

#include "BlockIo/DiskIOThrottle.h"
#include "FileIo/QxFile.h"
#include "FileIo/WriteBehind.h"
#include "Files.h"
#include "VirtualHardDisk.h"

class CDynamicVHD : public CVirtualHardDisk {
public:
    CDynamicVHD();
    ~CDynamicVHD() override;

    DWORD Create(const wchar_t* pszFilename, DWORD dwDisposition, CVhdBlockMap* pBlockMap,
                 const VHD_CREATE_PARAMS* pParams) override;
    DWORD Close() override;
    DWORD Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) override;
    DWORD Read(void* buffer, DWORD length, DWORD* bytesRead) override;
    DWORD Write(const void* buffer, DWORD length, DWORD* bytesWritten) override;
    DWORD GetParentDiskType() override { return 0; }
    BOOL GetUsedFileSize(ULONGLONG* length) override;
    BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) override;
    void SetOwnerTag(DWORD tag) override { m_ulOwnerTag = tag; }
    void SetExpectedDataSize(ULONGLONG bytes) override;
    BOOL SetEventMessage(IEventMessage* message) override {
        m_pEventMessage = message;
        return TRUE;
    }
    DWORD GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) override;
    DWORD GetBlockStatus(ULONGLONG block, BOOL* allocated) override;
    DWORD GetLastErrorCode() const override { return m_ulLastError; }

    // Extends the file by bytes beyond its end and leaves the position where it
    // was; on failure the file loses any part of the extension. 0 or the error.
    static DWORD AllocBuffer(HQXFILE file, LONGLONG bytes);

    // Introspection for the chain owner and tests.
    const std::wstring& GetPath() const { return m_strPath; }
    ULONGLONG GetPosition() const { return m_ullCurPos; }
    DWORD GetStoredBlockLength() const { return m_ulStoredBlockLength; }
    LONGLONG GetPreAllocatedTail() const { return m_llPreAllocTail; }
    LONGLONG GetPreAllocStep() const { return m_llPreAllocStep; }
    BOOL IsDirty() const { return m_bDirty; }
    BOOL IsBuffered() const { return m_bBuffering; }
    BOOL IsWriteThrough() const { return m_bWriteThrough; }
    BOOL HasNativeExtensionFlag() const { return m_bNativeExtension; }
    CDiskIOThrottleer* GetThrottle() { return m_pThrottle.get(); }
    // While set, a block this file stored before the call is never written in
    // place: its new data goes to a new block at the end and the table names
    // that block from the next Close on. A merge sets it on the disk it writes
    // into, so that the disk's own blocks stay as its undo point expects.
    void SetKeepStoredBlocks(BOOL keep);

protected:
    // Opens the file by the caller's disposition for the header work (read and
    // write, else read only). FALSE with the last error set and logged.
    BOOL OpenNative(const wchar_t* who, DWORD disposition, bool reportFailure);
    // The start of every Create once its arguments are checked: forgets any
    // file still open, takes the path and the block map, opens the file
    // (OpenNative) and starts clean. FALSE as OpenNative.
    BOOL BeginCreate(const wchar_t* who, const wchar_t* path, DWORD disposition, CVhdBlockMap* map, bool reportFailure);
    // Sets m_stFooter to the footer of a new disk of this type, sizes and
    // geometry (as the footer stores it), made now, with a new unique id and
    // its checksum.
    void NewFooter(DWORD diskType, uint64_t originalSize, uint64_t currentSize, DWORD geometry);
    // Reads the dynamic header at the footer's data offset and checks it.
    // 0 or the code for the last error.
    DWORD ReadDynamicHeader(const char* who);
    // Reads this file's BAT and gives every map entry that no newer disk holds
    // the sector of this file. 0 or the code.
    DWORD ReadTableIntoMap(const char* who);
    // Sizes, buffering and the file-layer handle, common to every Create.
    DWORD FinishCreate(const char* who, bool withThrottle);
    // A failure of this disk's file (or of path) to the activity log.
    void ReportFailure(DWORD code, const std::wstring& path);
    void ReportFailure() { ReportFailure(m_ulLastError, m_strPath); }
    // A failed seek (or end-of-file cut) of the write path to pos from
    // whence: the code kept, logged under fn and reported. The code.
    DWORD SeekFailed(const char* fn, LONGLONG pos, const char* whence);
    // Fills the header's fixed values for a disk of diskSize bytes.
    void FillDynamicHeader(uint64_t diskSize);
    // The sectors per block, the bitmap before each stored block and the stored
    // block's length, all from the header's block size.
    void SetBlockLayout();
    void CloseNative() { m_pNativeFile.reset(); }
    DWORD PreAllocBuffer(DWORD bytesNeeded);
    DWORD WriteFailure(DWORD code, DWORD bytesDone);

    DWORD m_ulLastError = 0;
    BOOL m_bNativeExtension = TRUE;
    std::wstring m_strPath;
    std::unique_ptr<plat::IFile> m_pNativeFile;  // while Create works on the headers
    CQxFile m_hVHDFile;                          // afterwards
    CVhdBlockMap* m_pBlockMap = nullptr;         // not owned
    DWORD m_ulSectorsPerBlock = 0;
    DWORD m_ulBlockBitmapSectorCount = 0;
    DWORD m_ulStoredBlockLength = 0;
    CWriteBehind m_writeBehind;  // of new blocks appended to the file
    ULONGLONG m_ullCurPos = 0;
    DWORD m_ulOwnerTag = 0;
    LONGLONG m_llPreAllocStep = 0;
    LONGLONG m_llPreAllocTail = 0;
    ULONGLONG m_ullExpectedDataSize = 0;
    ULONGLONG m_ullBytesRequested = 0;
    IEventMessage* m_pEventMessage = nullptr;  // not owned
    BOOL m_bDirty = FALSE;
    BOOL m_bBuffering = FALSE;
    BOOL m_bWriteThrough = TRUE;
    ULONGLONG m_ullFileLength = 0;
    std::unique_ptr<CDiskIOThrottleer> m_pThrottle;
    ULONGLONG m_ullMinimalFreeSpace = 65536;

    // Whether this object created its file: its folder entry is made durable at Close.
    BOOL m_bCreatedFile = FALSE;
    // SetKeepStoredBlocks: blocks at sectors below this limit are kept (0: none).
    ULONGLONG m_ullKeepBelowSector = 0;
};
