/*
 * Creates a differencing VHD on top of a parent disk, or opens an existing one and finds its
 * parent again. Create checks its arguments, has BeginCreate prepare the file, runs CreateNew or
 * OpenExisting, and ends with FinishCreate. CreateNew takes size and geometry from the parent's
 * footer and writes footer copy, header, block table and parent locators. OpenExisting reads the
 * structures back, and FindParent follows the locators until a file carries the identifier kept in
 * the header. The steps share their results through members such as m_stHeader, m_bNativeExtension
 * and m_strParentPath, so their order matters.
 */
#include "DiffVHD.h"

#include <cstring>
#include <vector>

#include "Coding.h"
#include "Files.h"
#include "Helpers.h"
#include "Log/LogStream.h"
#include "Merge/VhdUndoPoint.h"
#include "ParentPlace.h"
#include "Text.h"
#include "Time.h"
#include "VhdEnvironment.h"
#include "VhdHelpers.h"
#include "VhdParentPaths.h"

// A macro, so that __FUNCTION__ and __LINE__ name the place that logs.
#define VHDLOG(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogInfo)

namespace {

// Write sharing is allowed, so a parent that another handle has open for writing can still be
// read, as long as that handle shares reading.
DWORD OpenForReading(const std::wstring& path, std::unique_ptr<plat::IFile>* file) {
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    return plat::Fs().Open(path, mode, file);
}

}  // namespace

// dwDisposition 1 leads to CreateNew and 3 to OpenExisting; other values are refused. pBlockMap is
// required for both, pParams with a parent name for 1 alone. A bad argument answers 2 and leaves
// the cause in m_ulLastError.
DWORD CDiffVHD::Create(const wchar_t* pszFilename, DWORD dwDisposition, CVhdBlockMap* pBlockMap,
                       const VHD_CREATE_PARAMS* pParams) {
    if (!pszFilename || !*pszFilename) {
        VHDLOG(VHD_ERR_BAD_ARGUMENT) << "CDiffVHD::Create: pszFilename == NULL";
        m_ulLastError = VHD_ERR_BAD_ARGUMENT;
        return 2;
    }
    // Checked before the file is touched, so a bad call never creates or
    // truncates a file.
    if ((dwDisposition != 1 && dwDisposition != 3) || !pBlockMap ||
        (dwDisposition == 1 && (!pParams || pParams->szParentDiskFileName[0] == L'\0'))) {
        VHDLOG(VHD_ERR_BAD_ARGUMENT) << "CDiffVHD::Create: default";
        m_ulLastError = VHD_ERR_BAD_ARGUMENT;
        return 2;
    }
    // Both branches work on the file and the block map handed over here, so this comes first.
    // FinishCreate is reached after a branch has answered 0.
    if (!BeginCreate(L"CDiffVHD::Create", pszFilename, dwDisposition, pBlockMap, false)) return 2;
    const DWORD rc = dwDisposition == 1 ? CreateNew(pParams) : OpenExisting();
    if (rc != 0) return rc;
    return FinishCreate("CDiffVHD::Create", false);
}

DWORD CDiffVHD::CreateNew(const VHD_CREATE_PARAMS* pParams) {
    // Both flags are set before the first step that can fail, so a creation broken off further
    // down is still marked as having made its file.
    m_bDirty = TRUE;
    m_bCreatedFile = TRUE;
    // The scan is bounded: a name without a zero within MAX_PATH characters is cut there and not
    // read on.
    size_t len = 0;
    while (len < MAX_PATH && pParams->szParentDiskFileName[len] != L'\0') ++len;
    m_strParentPath.assign(pParams->szParentDiskFileName, len);

    VHD_FOOTER parent;
    DWORD parentStamp = 0;
    {
        // The handle lives in this block alone, so the parent is closed again before the new disk
        // is written.
        std::unique_ptr<plat::IFile> parentFile;
        const DWORD rc = OpenForReading(m_strParentPath, &parentFile);
        if (rc != ERROR_SUCCESS) {
            VHDLOG(rc) << L"CDiffVHD::Create: Open parent disk[" << m_strParentPath << L"] failed. err[" << rc << L"]";
            Fail(rc);
            ReportFailure(rc, m_strParentPath);
            return 2;
        }
        if (!ReadVHDFooter(*parentFile, &parent, TRUE)) {
            VHDLOG(VHD_ERR_FOOTER) << "CDiffVHD::Create: ReadFooter failed";
            return Fail(VHD_ERR_FOOTER);
        }
        // The time stamp is optional: when GetInfo fails it stays 0 and goes into the header like
        // that.
        plat::FileInfo info;
        if (plat::Fs().GetInfo(m_strParentPath, &info) == ERROR_SUCCESS)
            parentStamp = FileTimeToVHDTimeStamp(info.lastWriteTime);
    }

    // Taken from the new disk's own name, not the parent's. It decides the extension of the stored
    // parent name and is handed to GenParentLocator.
    m_bNativeExtension = HasNativeExtension(m_strPath) ? TRUE : FALSE;

    NewFooter(VHD_DISK_TYPE_DIFFERENCING, parent.OriginalSize, parent.CurrentSize, parent.DiskGeometry);
    // VHD structures are big-endian on disk. A copy is swapped for writing, so m_stFooter stays in
    // host order for later use.
    VHD_FOOTER footer = m_stFooter;
    SwapVHDFooter(&footer);
    DWORD rc = plat::WriteAll(*m_pNativeFile, 0, &footer, sizeof(footer));
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << "CDiffVHD::Create: write copy of footer failed. err[" << rc << "]";
        Fail(rc);
        ReportFailure();
        return 2;
    }

    // A table entry takes 4 bytes, so 0x3FFFFFFF entries make 0xFFFFFFFC bytes: the bound keeps
    // the table's size within 32 bits.
    if (VhdTableEntriesFor(parent.CurrentSize, VHD_DEFAULT_BLOCK_SIZE) > 0x3FFFFFFFull) {
        VHDLOG(ERROR_INVALID_DATA) << "CDiffVHD::Create: parent size[" << parent.CurrentSize << "] too large";
        return Fail(ERROR_INVALID_DATA);
    }
    FillDynamicHeader(parent.CurrentSize);
    std::wstring parentName = plat::FileNamePart(m_strParentPath);
    // A native disk stores its parent under the .VHD name: disk0000000001.Nox goes in as
    // disk0000000001.VHD. FindParent makes the opposite change on the locator paths.
    if (m_bNativeExtension) parentName = ReplaceExtension(parentName, L"VHD");
    // This identifier is what FindParent compares with a candidate's footer, so a file at the
    // right path with another identifier is not taken as the parent.
    m_stHeader.ParentUniqueId = parent.UniqueId;
    m_stHeader.ParentTimeStamp = parentStamp;
    m_ulParentDiskType = parent.DiskType;

    std::vector<BYTE> locators(VHD_LOCATOR_BUFFER_SIZE, 0);
    // The locators follow directly after the table: 2560 entries of 4 bytes put them 10240 bytes
    // behind TableOffset. The count is widened first, so the product is computed in 64 bits.
    const uint64_t locatorBase = m_stHeader.TableOffset + uint64_t{m_stHeader.MaxTableEntries} * sizeof(VHD_BAT_ENTRY);
    // Fills the locator entries of the header as well as the slot data, and answers the number of
    // slots used, with 0 for failure. It has to run before the checksum, which covers those
    // entries.
    const DWORD count = GenParentLocator(&m_stHeader, m_bNativeExtension != FALSE, m_strPath, m_strParentPath,
                                         locatorBase, locators.data());
    // The name field holds 255 UTF-16 characters and a zero.
    if (count == 0 || !plat::ToU16Field(parentName, m_stHeader.ParentUnicodeName, 256)) {
        VHDLOG(VHD_ERR_PARENT_LOCATOR) << L"GenParentLocator[" << m_strPath << L", " << m_strParentPath << L"] failed.";
        return Fail(VHD_ERR_PARENT_LOCATOR);
    }
    // Computed in host order, after the last field is set and before the swap. A field changed
    // later would no longer agree with the stored sum.
    m_stHeader.Checksum = VhdHeaderChecksum(m_stHeader);
    VHD_DYNAMIC_HEADER header = m_stHeader;
    SwapVHDDynamicHeader(&header);
    // Bytes of 0xFF make each entry 0xFFFFFFFF, the VHD mark for a block that is not allocated, so
    // the new disk holds no data of its own yet. The value reads the same in either byte order.
    const std::vector<BYTE> bat(size_t{m_stHeader.MaxTableEntries} * sizeof(VHD_BAT_ENTRY), 0xFF);

    rc = plat::WriteAll(*m_pNativeFile, VHD_HEADER_OFFSET, &header, sizeof(header));
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << "CDiffVHD::Create: write header failed. err[" << rc << "]";
        return Fail(rc);
    }
    // An empty table is not written; rc then still holds the success of the header write.
    if (!bat.empty()) rc = plat::WriteAll(*m_pNativeFile, VHD_TABLE_OFFSET, bat.data(), bat.size());
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << "CDiffVHD::Create: write BAT failed. err[" << rc << "]";
        return Fail(rc);
    }
    // Just the slots in use are written, not the whole zero-filled buffer.
    rc = plat::WriteAll(*m_pNativeFile, locatorBase, locators.data(), size_t{VHD_LOCATOR_SLOT_SIZE} * count);
    if (rc != ERROR_SUCCESS) {
        VHDLOG(rc) << "CDiffVHD::Create: write locator buffer failed. err[" << rc << "]";
        Fail(rc);
        ReportFailure();
        return 2;
    }
    // Computed from the layout instead of asked from the file. It ends with the last used slot,
    // since nothing was written behind the locators up to here.
    m_ullFileLength = locatorBase + uint64_t{VHD_LOCATOR_SLOT_SIZE} * count;
    SetBlockLayout();
    // A map that already has a block size keeps it; one with size 0 takes the size of this disk.
    if (m_pBlockMap->BlockSize() == 0) m_pBlockMap->SetBlockSize(m_stHeader.BlockSize);
    m_pBlockMap->Grow(m_stHeader.MaxTableEntries);
    return 0;
}

DWORD CDiffVHD::OpenExisting() {
    // Comes before the reads below, because a left-over undo point can change the footers and the
    // table they depend on.
    if (!VHDUndoPoint::CheckUndoPoint(m_strPath, m_pEventMessage)) {
        VHDLOG(VHD_ERR_UNDO_POINT) << "CDiffVHD::Create::Error checking the undo point.";
        return Fail(VHD_ERR_UNDO_POINT);
    }
    if (!ReadVHDFooter(*m_pNativeFile, &m_stFooter, TRUE)) {
        VHDLOG(VHD_ERR_FOOTER) << "CDiffVHD::Create: ReadFooter failed.";
        return Fail(VHD_ERR_FOOTER);
    }
    if (m_stFooter.DiskType != VHD_DISK_TYPE_DIFFERENCING) {
        VHDLOG(VHD_ERR_DISK_TYPE) << "CDiffVHD::Create: Disk type mismatch.";
        return Fail(VHD_ERR_DISK_TYPE);
    }
    uint64_t length = 0;
    // A failed size query is logged and does not stop the open; m_ullFileLength then keeps its
    // earlier value.
    DWORD rc = m_pNativeFile->GetSize(&length);
    if (rc == ERROR_SUCCESS)
        m_ullFileLength = length;
    else
        VHDLOG(rc) << "CDynamicVHD2::Create::Get VHD file's size error. [ms=" << rc << "]";
    // FindParent needs the locator entries and the parent identifier from this header, so it
    // cannot run earlier.
    if (ReadDynamicHeader("CDiffVHD::Create") != ERROR_SUCCESS) return Fail(m_ulLastError);

    // The disk's own name says whether its locators name native images: a
    // chain of .VHD files finds .VHD parents.
    m_bNativeExtension = HasNativeExtension(m_strPath) ? TRUE : FALSE;
    rc = FindParent();
    if (rc != 0) return Fail(rc);

    // FindParent keeps the parent's path but neither its handle nor its footer, so the footer is
    // read once more here for the disk type.
    VHD_FOOTER parent;
    {
        std::unique_ptr<plat::IFile> parentFile;
        rc = OpenForReading(m_strParentPath, &parentFile);
        if (rc != ERROR_SUCCESS) {
            VHDLOG(rc) << L"CDiffVHD::Create: CreateFileW[" << m_strParentPath << L"] failed. err[" << rc << L"]";
            Fail(rc);
            // A sharing violation means that another handle holds the parent. It goes to the job's
            // activity log with the parent's path, other errors to ReportFailure.
            if (rc == ERROR_SHARING_VIOLATION)
                LogJobActivity(m_pEventMessage, 2, 1, m_strParentPath.c_str());
            else
                ReportFailure(rc, m_strParentPath);
            return 2;
        }
        if (!ReadVHDFooter(*parentFile, &parent, TRUE)) {
            VHDLOG(VHD_ERR_FOOTER) << "CDiffVHD::Create: ReadFooter failed.";
            return Fail(VHD_ERR_FOOTER);
        }
    }
    m_ulParentDiskType = parent.DiskType;
    // Read last, so an open that fails on the header or the parent has not yet put table entries
    // into the caller's block map.
    if (ReadTableIntoMap("CDiffVHD::Create") != ERROR_SUCCESS) return Fail(m_ulLastError);
    return 0;
}

// Tries the locators in header order. Each one is read from its slot, decoded, given the right
// extension, made absolute if it is relative, and opened directly or through the chain lookup. The
// first file whose footer has the wanted identifier sets m_strParentPath and answers 0.
DWORD CDiffVHD::FindParent() {
    // A locator that leads nowhere, or to a file that is not a VHD, is passed
    // over for the next one; its code is answered when no locator leads to the
    // parent.
    DWORD firstFailure = 0;
    // The first code wins: if one locator ends with a failed chain lookup and the next with a bad
    // footer, VHD_ERR_PARENT_NOT_FOUND is answered.
    auto remember = [&](DWORD code) {
        if (firstFailure == 0) firstFailure = code;
    };
    // The locators are data on the destination: none is followed out of the
    // destination chain (the chain lookup below stays inside it).
    CParentPlace place(m_strPath);
    for (int i = 0; i < static_cast<int>(VHD_LOCATOR_COUNT); ++i) {
        const VHD_PARENT_LOCATOR& e = m_stHeader.ParentLocatorEntries[i];
        // The code is four characters without a closing zero, so its length is passed.
        const std::string code(e.PlatformCode, 4);
        // W2ku and W2ru slots hold UTF-16 text, Wi2k and Wi2r slots single bytes. The forms ending
        // in u and k are used as they stand, W2ru and Wi2r are resolved against this disk's path.
        // Entries with other codes are skipped.
        const bool wide = code == "W2ku" || code == "W2ru";
        if (!wide && code != "Wi2k" && code != "Wi2r") continue;

        BYTE slot[VHD_LOCATOR_SLOT_SIZE + 2] = {};
        // The slot belongs to this disk itself. Failing to read it ends the search, whereas a
        // candidate that cannot be opened leads on to the next locator.
        const DWORD rc = plat::ReadExact(*m_pNativeFile, e.PlatformDataOffset, slot, VHD_LOCATOR_SLOT_SIZE);
        if (rc != ERROR_SUCCESS) {
            VHDLOG(rc) << "CDiffVHD::Create: ReadFile2 failed. err[" << rc << "]";
            m_ulLastError = rc;
            ReportFailure();
            return rc;
        }
        // The slot's text ends at its first zero (or with the slot).
        std::wstring candidate;
        if (wide) {
            std::u16string text;
            for (size_t k = 0; k + 1 < VHD_LOCATOR_SLOT_SIZE; k += 2) {
                const char16_t c = plat::LoadLe<char16_t>(slot + k);
                if (c == 0) break;
                text.push_back(c);
            }
            std::wstring path = plat::FromU16(text);
            // In a native disk the stored .VHD name is turned back: S0000000001\disk0000000001.VHD
            // becomes S0000000001\disk0000000001.Nox. A path without a dot stays as it is.
            if (m_bNativeExtension) {
                const size_t dot = path.rfind(L'.');
                if (dot != std::wstring::npos) path = path.substr(0, dot) + L".Nox";
            }
            if (code == "W2ku") {
                candidate = path;
            } else if (!GetParentFilenameW(path, m_strPath, &candidate)) {
                break;
            }
        } else {
            std::string path(reinterpret_cast<const char*>(slot),
                             strnlen(reinterpret_cast<const char*>(slot), VHD_LOCATOR_SLOT_SIZE));
            if (m_bNativeExtension) {
                const size_t dot = path.rfind('.');
                if (dot != std::string::npos) path = path.substr(0, dot) + ".Nox";
            }
            std::string narrow;
            if (code == "Wi2k") {
                narrow = path;
            } else if (!GetParentFilename(path, plat::ToUtf8(m_strPath), &narrow)) {
                VHDLOG(VHD_ERR_PARENT_LOCATOR) << "CDiffVHD::Create: GetParentFilename[" << path << "] failed.";
                remember(VHD_ERR_PARENT_LOCATOR);
                continue;
            }
            candidate = plat::FromUtf8(narrow);
        }

        const char* openText = wide ? "CDiffVHD::Create: CreateFileW[" : "CDiffVHD::Create: CreateFileA[";
        // A parent whose merge was cut off has a left-over undo point: its
        // footers and table are put back before they are read here, else the
        // child could not find it (the trailing footer may be missing, the
        // identifier may be the merged child's).
        const char* const function = __FUNCTION__;  // the lambda's own is operator()
        const auto openParent = [&](const std::wstring& path, std::unique_ptr<plat::IFile>* out) -> DWORD {
            if (!VHDUndoPoint::CheckUndoPoint(path, m_pEventMessage)) {
                CLogStream(function, __LINE__, VHD_ERR_UNDO_POINT, kLogInfo)
                    << "CDiffVHD::Create::Error checking the undo point of " << path << ".";
                return VHD_ERR_UNDO_POINT;
            }
            return OpenForReading(path, out);
        };
        std::unique_ptr<plat::IFile> file;
        std::wstring why;
        // Stands for a candidate that is not opened at all, so a path outside the chain goes on to
        // the chain lookup just like one that failed to open.
        DWORD openRc = ERROR_BAD_PATHNAME;
        if (place.Holds(candidate, &why)) {
            openRc = openParent(candidate, &file);
        } else {
            VHDLOG(openRc) << "CDiffVHD::Create: parent locator [" << candidate << "] is not followed: " << why << ".";
            remember(openRc);
        }
        if (openRc != ERROR_SUCCESS) {
            // The file exists but another handle holds it. For a wide locator the search ends
            // here, without the chain lookup or the later locators; a narrow one goes on to the
            // lookup.
            if (wide && openRc == ERROR_SHARING_VIOLATION) {
                LogJobActivity(m_pEventMessage, 2, 1, candidate.c_str());
                m_ulLastError = VHD_ERR_PARENT_NOT_FOUND;
                return m_ulLastError;
            }
            VHDLOG(openRc) << openText << candidate << "] failed. err[" << openRc << "]";
            VHDLOG(0) << "CDiffVHD::Create: Get another possible parent file name";
            std::wstring found;
            if (QxGetVhdPathImport(m_strPath, candidate, &found) != 0) {
                VHDLOG(VHD_ERR_PARENT_NOT_FOUND) << "CDiffVHD::QxGetVhdPath[" << candidate << "] failed.";
                remember(VHD_ERR_PARENT_NOT_FOUND);
                continue;
            }
            if (wide && found.size() > VHD_PARENT_NAME_CHARS) found.resize(VHD_PARENT_NAME_CHARS);
            // Replaced so that the messages below and m_strParentPath name the file that was
            // really opened.
            candidate = found;
            openRc = openParent(candidate, &file);
            if (openRc != ERROR_SUCCESS) {
                VHDLOG(openRc) << openText << candidate << "] failed. err[" << openRc << "]";
                if (wide && openRc == ERROR_SHARING_VIOLATION) {
                    LogJobActivity(m_pEventMessage, 2, 1, candidate.c_str());
                    m_ulLastError = openRc;
                    return m_ulLastError;
                }
                ReportFailure(openRc, candidate);
                remember(openRc);
                continue;
            }
        }
        VHD_FOOTER footer;
        if (!ReadVHDFooter(*file, &footer, TRUE)) {
            VHDLOG(VHD_ERR_FOOTER) << "CDiffVHD::Create: ReadFooter failed.";
            remember(VHD_ERR_FOOTER);
            continue;
        }
        // A valid VHD with another identifier is passed over without a remembered code. If no
        // locator leaves a code, VHD_ERR_PARENT_LOCATOR is answered at the end.
        if (footer.UniqueId == m_stHeader.ParentUniqueId) {
            m_strParentPath = candidate;
            return 0;
        }
    }
    VHDLOG(VHD_ERR_PARENT_LOCATOR) << "CDiffVHD::Create: GetParentFilenameW failed.";
    m_ulLastError = firstFailure ? firstFailure : VHD_ERR_PARENT_LOCATOR;
    return m_ulLastError;
}
