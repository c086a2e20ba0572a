// Free-space reclaim: builds the hole file ("<image>.holes") of a native disk
// image from the stretches of the image file that no stored block record
// uses, so that the image writer and the merge can put records there.
//
// A scan copies the image's block index out of the image, sorts it by record
// position through the external sort, and walks the records in file order:
// the space between the end of one record and the start of the next is free
// and is filed as holes of at most 129 sectors. Only records of the image
// itself count: an incremental image's index also names blocks that its
// ancestors hold, at positions of the ancestors' files.
//
// A scan can be cut off at any point (failure, stop request, the process
// killed). Before the holes after a record are filed, the record's sector is
// written to the progress file ("<image>.prg"); a later scan resumes with the
// record after it. The gap after the interrupted record is therefore never
// filed twice (at worst it is not filed at all), so a hole never overlaps a
// live record or another hole.
//
// Images of format level 16 and above get no new hole file here (their writer
// keeps one); only their interrupted scans are finished.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileIo/QxFile.h"
#include "IQxReclaim.h"
#include "Image/HoleStackFile.h"
#include "Image/ScanProgress.h"
#include "Image/Vhd2Format.h"
#include "Store/BlockStoreBase.h"
#include "WinTypes.h"

// The format level from which an image's writer keeps its own hole file.
constexpr DWORD RECLAIM_WRITER_KEEPS_HOLES_LEVEL = 16;
// The progress value of a finished (or never started) scan.
constexpr ULONGLONG RECLAIM_PROGRESS_DONE = SCAN_PROGRESS_NONE;
// The file names beside an image and in the work folder.
constexpr const wchar_t* RECLAIM_INDEX_COPY_SUFFIX = L".tidx";
constexpr const wchar_t* RECLAIM_SORTED_INDEX_SUFFIX = L".sidx";
// The largest hole filed at once: the slot of a 64 KiB block stored as is.
constexpr ULONGLONG RECLAIM_MAX_HOLE_SECTORS = 129;

// The hole scanner of one disk image. One thread at a time.
class CQxReclaim {
public:
    CQxReclaim() = default;
    // Closes the image.
    ~CQxReclaim();
    CQxReclaim(const CQxReclaim&) = delete;
    CQxReclaim& operator=(const CQxReclaim&) = delete;

    // Opens the image for reading (sharing reads) and reads its header.
    // FALSE with the thread's last error when the image cannot be opened or
    // its header is short.
    BOOL Open(const std::wstring& imagePath, const std::wstring& workFolder);
    BOOL IsNeedScan();
    // Scans the image and files its holes (none without a callback); TRUE
    // when the scan reached its end. See the top of this file.
    BOOL Scan(IReclaimCallback* callback);

    DWORD FormatLevel() const { return m_header.FormatLevel(); }
    const std::wstring& ImagePath() const { return m_strImagePath; }
    std::wstring HoleFilePath() const { return m_strImagePath + VHD2_HOLES_SUFFIX; }
    std::wstring ProgressFilePath() const { return m_strImagePath + VHD2_PROGRESS_SUFFIX; }

private:
    CQxFile m_hImage;
    VHD2_HEADER m_header{};
    std::wstring m_strImagePath;
    std::wstring m_strWorkFolder;  // with a trailing backslash
};

class QxReclaimMgr final : public IQxReclaim {
public:
    QxReclaimMgr() = default;
    QxReclaimMgr(const QxReclaimMgr&) = delete;
    QxReclaimMgr& operator=(const QxReclaimMgr&) = delete;

    // Reads the session map of sessionFolder and opens every disk image it
    // lists, in map order. FALSE with the thread's last error otherwise (the
    // disks opened so far stay, for Release to close).
    BOOL Create(const std::wstring& sessionFolder, const std::wstring& workFolder);

    // The manager gives no error description: null.
    IBlockStoreErrorDesc* GetErrorDesc() override { return nullptr; }
    BOOL Release() override;
    BOOL Reclaim(IReclaimCallback* callback) override;
    BOOL IsNeedScan() override;
    BOOL CreateEmptyHoleFile() override;

    const std::vector<std::unique_ptr<CQxReclaim>>& Disks() const { return m_disks; }

private:
    ~QxReclaimMgr() = default;
    std::vector<std::unique_ptr<CQxReclaim>> m_disks;
};

// Closes a hole file and marks its header as closed cleanly (state 1 at offset 0).
BOOL CloseHoleFileCleanly(TStackFile<_Hole>& holes);
