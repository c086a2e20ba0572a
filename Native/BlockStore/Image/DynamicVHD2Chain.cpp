// The parent chain of a native image: from one image through the parents its
// header names down to the full image, each header checked, each link
// checked by unique id; and the relative parent path that a new child keeps.
//
// Parent paths come from image headers, so they are data from a file: they
// are only ever opened as existing files for reading until the whole chain
// has proved itself (magic, checksum, unique ids); a relative path climbs only
// through its "..\" prefixes and never through the rest of its text.
#include <cwctype>
#include <set>

#include "Errors.h"
#include "Files.h"
#include "Guid.h"
#include "Helpers.h"
#include "Helpers/BLIHelper.h"
#include "Image/DynamicVHD2.h"
#include "Merge/MergeMarks.h"
#include "Log/LogStream.h"
#include "Text.h"
#include "Vhd/VhdEnvironment.h"
#include "Vhd/ParentPlace.h"
#include "Vhd/VhdParentPaths.h"
#include "Merge/VhdUndoPoint.h"

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// One name per file for the cycle check: the host path without case.
std::wstring ChainKey(const std::wstring& path) {
    std::string host;
    if (plat::MapPath(path, &host) == ERROR_SUCCESS) return plat::ToLower(plat::FromUtf8(host));
    return plat::ToLower(path);
}

// What a header must hold before its sizes and offsets are used anywhere:
// the block size the format has, a disk whose blocks a 32-bit block number
// can count, a data end inside the file, and a stored table inside the file.
bool HeaderFieldsSound(const VHD2_HEADER& h, ULONGLONG fileLength, std::wstring* why) {
    const ULONGLONG blocks = h.BlockCount();
    if (h.BlockSize() != VHD2_BLOCK_SIZE || h.HeaderSize() != VHD2_HEADER_SIZE) {
        *why = plat::Format(L"block size %u, header size %llu", h.BlockSize(),
                            static_cast<unsigned long long>(h.HeaderSize()));
        return false;
    }
    if (h.DiskSize() == 0 || blocks > 0xFFFFFFFEull) {
        *why = plat::Format(L"disk size %llu", static_cast<unsigned long long>(h.DiskSize()));
        return false;
    }
    const ULONGLONG dataEnd = h.BATOffset();
    if (dataEnd < VHD2_HEADER_SIZE || dataEnd % VHD2_SECTOR != 0 || dataEnd > fileLength) {
        *why = plat::Format(L"data end %llu, file length %llu", static_cast<unsigned long long>(dataEnd),
                            static_cast<unsigned long long>(fileLength));
        return false;
    }
    if (h.BATStoredSize() != 0) {
        if (h.BATSize() != blocks * SIBAT_ENTRY_SIZE || dataEnd + h.BATStoredSize() > fileLength ||
            h.BATPaddedSize() < h.BATStoredSize()) {
            *why = plat::Format(L"table size %llu, stored %u, padded %llu for %llu blocks",
                                static_cast<unsigned long long>(h.BATSize()), h.BATStoredSize(),
                                static_cast<unsigned long long>(h.BATPaddedSize()),
                                static_cast<unsigned long long>(blocks));
            return false;
        }
    }
    return true;
}

// The headers of the chain so far and the damaged one (which at least bears
// the image magic), for the header dump.
void DumpWithDamaged(const std::vector<VHD2_DISK_ENTRY>& chain, const VHD2_DISK_ENTRY& damaged) {
    std::vector<VHD2_DISK_ENTRY> dump = chain;
    dump.push_back(damaged);
    CDynamicVHD2::DumpDisksHeader(dump);
}

}  // namespace

DWORD CDynamicVHD2::CheckParent(const std::wstring& strPath, DWORD dwStandalone, DWORD dwImageAlone) {
    const DWORD attributes = m_bBuffered ? FILE_ATTRIBUTE_NORMAL
                                         : (FILE_FLAG_NO_BUFFERING | (m_bWriteThrough ? FILE_FLAG_WRITE_THROUGH : 0));
    const bool merge = (m_ulFlags & VHD2_FLAG_MERGE_WRITE) != 0;
    std::set<std::wstring> seen;
    for (const VHD2_DISK_ENTRY& e : m_vtDiskList) seen.insert(ChainKey(e.strImagePath));
    // An image of the chain that cannot be opened: a sharing violation is told
    // to the job with the processes that hold it, other errors as I/O failures.
    const auto openFailed = [&](DWORD err, const std::wstring& image) -> DWORD {
        if (err == ERROR_SHARING_VIOLATION) {
            LogJobActivity(m_pEventMessage, 2, 1, image.c_str());
            BLIHelper::DumpHandles(image);
        } else {
            ReportIoFailure(err, image);
        }
        return VHD2_ERR_OPEN;
    };

    std::wstring next = strPath;
    while (!next.empty()) {
        std::wstring image = next, tempIndex;
        GetVhdFileTempName(next, image, tempIndex);

        // A chain that names one of its own images again would never end.
        if (!seen.insert(ChainKey(image)).second) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
                << ": The parent chain leads back to " << image << ", it is not a valid chain.";
            DumpDisksHeader(m_vtDiskList);
            return VHD2_ERR_UNIQUE_ID;
        }

        VHD2_DISK_ENTRY entry;
        entry.strImagePath = image;
        entry.strIndexPath = tempIndex;
        LONGLONG fileLength = 0;
        {
            CQxFile probe(
                QxOpenFile(image, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, attributes));
            if (!probe.IsValid()) {
                const DWORD err = GetLastError();
                probe.Release();
                CLogStream(__FUNCTION__, __LINE__, err, kLogInfo) << "Open file " << image << " , Error code:" << err;
                return openFailed(err, image);
            }
            DWORD got = 0;
            const BOOL read = QxReadFile(probe.Get(), entry.hdr.bytes, VHD2_HEADER_SIZE, &got);
            if (!QxGetFileLength(probe.Get(), &fileLength)) fileLength = 0;
            if (!read || got != VHD2_HEADER_SIZE || !entry.hdr.HasMagic()) {
                CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
                    << ": Check header magic error, hdr.Magic = " << entry.hdr.MagicAsNumber() << ". file :" << image;
                // Not an image: its bytes stay out of the dump.
                DumpDisksHeader(m_vtDiskList);
                return VHD2_ERR_MAGIC;
            }
        }
        if (!entry.hdr.ChecksumMatches()) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
                << ": header check sum error " << entry.hdr.Checksum() << ":" << entry.hdr.ComputeChecksum()
                << " . file:" << image;
            DumpWithDamaged(m_vtDiskList, entry);
            return VHD2_ERR_CHECKSUM;
        }
        // The checksum proves the header is whole, not that its numbers fit the file.
        std::wstring why;
        if (!HeaderFieldsSound(entry.hdr, static_cast<ULONGLONG>(fileLength), &why)) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
                << ": header fields out of range (" << why << "). file:" << image;
            DumpWithDamaged(m_vtDiskList, entry);
            return VHD2_ERR_MAGIC;
        }

        std::wstring parent;
        if (!dwStandalone && !dwImageAlone) {
            DWORD error = 0;
            GetParentDiskName(entry, parent, error);
            if (error) {
                CLogStream(__FUNCTION__, __LINE__, error, kLogInfo)
                    << ": Get parent disk name faild for" << image << ", Error code:" << error;
                return VHD2_ERR_PARENT_NAME;
            }
        }

        entry.hFile =
            QxOpenFile(image, merge ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                       merge ? FILE_SHARE_READ : (FILE_SHARE_READ | FILE_SHARE_WRITE), OPEN_EXISTING, attributes);
        if (entry.hFile == QX_INVALID_HANDLE) {
            entry.hFile = nullptr;
            const DWORD err = GetLastError();
            CLogStream(__FUNCTION__, __LINE__, err, kLogInfo)
                << "Open " << image << " with wirte/read permission failed, Error code:" << err;
            return openFailed(err, image);
        }
        m_vtDiskList.push_back(std::move(entry));
        next = parent;
    }

    for (size_t k = 0; k + 1 < m_vtDiskList.size(); ++k) {
        const VHD2_DISK_ENTRY& child = m_vtDiskList[k];
        const VHD2_DISK_ENTRY& parent = m_vtDiskList[k + 1];
        if (parent.hdr.UniqueID() == child.hdr.ParentUniqueID()) continue;
        bool twice = false;
        for (size_t j = 0; j < m_vtDiskList.size() && !twice; ++j)
            twice = j != k + 1 && m_vtDiskList[j].hdr.UniqueID() == parent.hdr.UniqueID();
        if (twice) continue;
        CLogStream("CDynamicVHD2::CheckParent", __LINE__, 0, kLogInfo).Located() << ": UniqueID is not equal.";
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "ParentId[" << plat::GuidToText(parent.hdr.UniqueID(), plat::GuidCase::kUpper) << "] FileName:["
            << parent.strImagePath << "].";
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "ChileId[" << plat::GuidToText(child.hdr.ParentUniqueID(), plat::GuidCase::kUpper) << "], FileName:["
            << child.strImagePath << "].";
        DumpDisksHeader(m_vtDiskList);
        LogJobActivity(m_pEventMessage, 2, 6, parent.strImagePath.c_str());
        return VHD2_ERR_UNIQUE_ID;
    }
    return 0;
}

void CDynamicVHD2::GetParentDiskName(VHD2_DISK_ENTRY entry, std::wstring& strParent, DWORD& dwError) {
    strParent.clear();
    dwError = 0;
    const std::wstring relative = entry.hdr.ParentRelativePath();
    std::wstring absolute = entry.hdr.ParentPath();
    if (relative.empty() && absolute.empty()) return;

    const DWORD attributes = m_bBuffered ? FILE_ATTRIBUTE_NORMAL
                                         : (FILE_FLAG_NO_BUFFERING | (m_bWriteThrough ? FILE_FLAG_WRITE_THROUGH : 0));
    // Opens a candidate as an existing file for reading and closes it: 0 or the error.
    const auto tryOpen = [&](const std::wstring& path) -> DWORD {
        HQXFILE h = QxOpenFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, attributes);
        if (h == QX_INVALID_HANDLE) {
            const DWORD err = GetLastError();
            return err ? err : ERROR_FILE_NOT_FOUND;
        }
        QxCloseFile(h);
        return 0;
    };
    const char* const caller = __FUNCTION__;  // in the lambda, __FUNCTION__ names operator()
    const auto undoPointHolds = [&](const std::wstring& path) -> bool {
        if (VHDUndoPoint::CheckUndoPoint(path, m_pEventMessage)) return true;
        CLogStream(caller, __LINE__, 0, kLogInfo)
            << "CDynamicVHD2::GetParentDiskName[" << path << "]::Error checking the undo point.";
        dwError = VHD2_ERR_GENERIC;
        return false;
    };
    const char* const fn = __FUNCTION__;  // in a lambda it would name the lambda
    // Tries one candidate; true when it ends the search: the parent found (or
    // its undo point failed), or the file held by someone else.
    const auto settles = [&](const std::wstring& path) -> bool {
        const DWORD err = tryOpen(path);
        if (err == 0) {
            if (undoPointHolds(path)) strParent = path;
            return true;
        }
        CLogStream(fn, __LINE__, err, kLogInfo) << "Open parent file " << path << " , Error code:" << err;
        if (err != ERROR_SHARING_VIOLATION) return false;
        LogJobActivity(m_pEventMessage, 2, 1, path.c_str());
        dwError = err;
        return true;
    };

    // 1. The relative path: one folder up per "..\" from the child's folder,
    // then the rest, which must stay below the folder reached.
    std::wstring candidate;
    size_t ups = 0;
    for (size_t at = relative.find(L"..\\"); at != std::wstring::npos; at = relative.find(L"..\\", at + 3)) ++ups;
    std::wstring rest = ups ? relative.substr(relative.rfind(L"..\\") + 3) : relative;
    if (rest.compare(0, 2, L".\\") == 0) rest.erase(0, 2);
    const size_t cut = entry.strImagePath.find_last_of(L"\\/");
    if (cut == std::wstring::npos) {
        dwError = VHD2_ERR_GENERIC;
        return;
    }
    candidate = entry.strImagePath.substr(0, cut);
    for (size_t i = 0; i < ups; ++i) {
        const size_t up = candidate.find_last_of(L"\\/");
        if (up == std::wstring::npos) {
            dwError = VHD2_ERR_GENERIC;
            return;
        }
        candidate.erase(up);
    }
    const bool restContained = plat::IsContainedRelativePath(rest);
    if (!restContained && !relative.empty())
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Relative parent path [" << relative << "] of " << entry.strImagePath
            << " is not a path below a folder of the image, the full path is used.";
    candidate += L"\\" + rest;

    // Both recorded paths are data on the destination: neither is followed
    // out of the destination chain.
    CParentPlace place(entry.strImagePath);
    bool refused = false;
    const auto inside = [&](const std::wstring& path) -> bool {
        std::wstring why;
        if (place.Holds(path, &why)) return true;
        CLogStream(fn, __LINE__, ERROR_BAD_PATHNAME, kLogInfo)
            << "Parent path [" << path << "] of " << entry.strImagePath << " is not followed: " << why << ".";
        refused = true;
        return false;
    };

    if (restContained && inside(candidate)) {
        std::wstring mark;
        if (CVhdNameMark::GetVhdMarkFileName(candidate, mark) == 0) {
            strParent = candidate;
            return;
        }
        if (settles(candidate)) return;
    }

    // 2. The full path as recorded.
    if (!absolute.empty() && inside(absolute) && settles(absolute)) return;

    // 3. The same file name in the same session on another destination of the chain.
    std::wstring found;
    const DWORD rc = QxGetVhdPathImport(m_strImagePath, absolute, &found);
    if (rc != 0 || found.empty()) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CDynamicVHD2::GetParentDiskName: QxGetVhdPath[" << absolute << "] failed.";
        // A recorded path that led out of the chain is the reason to name.
        dwError = refused ? ERROR_BAD_PATHNAME : rc ? rc : ERROR_FILE_NOT_FOUND;
        return;
    }
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "CDynamicVHD2::GetParentDiskName: QxGetVhdPath[" << absolute << "] >> [" << found << "].";
    entry.hdr.SetParentPath(found);
    if (undoPointHolds(found)) strParent = found;
}

DWORD CDynamicVHD2::GenParentRelitivePath(const std::wstring& strChild, const std::wstring& strParent,
                                          std::wstring& strRelative) {
    strRelative.clear();
    std::wstring childRoot, parentRoot;
    if (!GetVhdVolumeRoot(strChild, &childRoot) || !GetVhdVolumeRoot(strParent, &parentRoot))
        return ERROR_PATH_NOT_FOUND;
    if (!plat::EqualsNoCase(childRoot, parentRoot)) {
        strRelative = parentRoot;
        return 0;
    }
    // The longest leading run of whole components, each ended by a separator,
    // that both paths share (compared without case).
    size_t common = 0;
    for (size_t i = 0; i < strChild.size() && i < strParent.size(); ++i) {
        const bool sepChild = IsSep(strChild[i]), sepParent = IsSep(strParent[i]);
        if (sepChild != sepParent) break;
        if (!sepChild && std::towlower(strChild[i]) != std::towlower(strParent[i])) break;
        if (sepChild) common = i + 1;
    }
    size_t levels = 0;
    for (size_t i = common; i < strChild.size(); ++i)
        if (IsSep(strChild[i])) ++levels;
    std::wstring relative = levels ? std::wstring() : std::wstring(L".\\");
    for (size_t i = 0; i < levels; ++i) relative += L"..\\";
    for (size_t i = common; i < strParent.size(); ++i) relative += IsSep(strParent[i]) ? L'\\' : strParent[i];
    if (relative.size() > MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
    strRelative = relative;
    return 0;
}
