/*
 * Works out which byte ranges of a disk a smart copy has to transfer and reads them piece by
 * piece. InitNox2VMDK comes first: it loads two libraries, picks the job type from the session
 * numbers, builds the difference object and has InitLocalAllocRange turn that object's bitmap into
 * ranges_. Then rewindRanges or setResumePoint places the cursor, and each readNextBlock call
 * moves it on by one piece. The cursor consists of currentRange_, rangeBytesDone_, beginSector_
 * and endSector_; no lock guards it here, so one thread at a time may drive it.
 */
#include "Convert/SmartCopy.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "BlockStoreExports.h"
#include "Convert/ConversionLog.h"
#include "Errors.h"
#include "FileIo/QxFile.h"
#include "Files.h"
#include "Readers/VHDFileCreator.h"
#include "Text.h"

namespace {

constexpr uint32_t kSector = 512;
// One bitmap request covers 32,768 * 8 = 262,144 sectors, which is 128 MiB of disk.
constexpr uint32_t kBitmapBytes = 32768;
// The two HRESULT values for lack of memory and a bad argument, kept as DWORD; they turn negative
// where InitNox2VMDK casts them to int32_t.
constexpr DWORD kOutOfMemory = 0x8007000Eu;
constexpr DWORD kInvalidArg = 0x80070057u;

ConversionLog& Log() { return ConversionLog::Instance(); }

std::wstring LibraryPath(const wchar_t* name) {
    // The function's own address identifies the module it lives in, so the folder is that of this
    // library and not that of the running program.
    return plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&LibraryPath)) + L"/" + name;
}

// Path components split at either separator.
std::vector<std::wstring> Split(const std::wstring& path) {
    // Empty components are kept: two separators in a row give an empty part between them, and a
    // trailing one gives an empty last part. Callers that index from the end depend on this count.
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t sep = path.find_first_of(L"\\/", start);
        parts.push_back(path.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start));
        if (sep == std::wstring::npos) break;
        start = sep + 1;
    }
    return parts;
}

// The path without its last n components (and the separator before them).
std::wstring CutComponents(const std::wstring& path, int n) {
    // Cutting 3 from "D:\Dst\VStore\S0000000003\a.Nox" leaves "D:\Dst". A path with fewer
    // separators than n gives an empty string.
    std::wstring p = path;
    for (int i = 0; i < n; ++i) {
        const size_t sep = p.find_last_of(L"\\/");
        if (sep == std::wstring::npos) return {};
        p.resize(sep);
    }
    return p;
}

// The session number of a folder name "S%010u"; false when it is none.
bool SessionNumber(const std::wstring& folder, uint32_t* number) {
    // The width is not tested: "S0000000012" and "s12" both give 12.
    if (folder.size() < 2 || (folder[0] != L'S' && folder[0] != L's')) return false;
    uint64_t n = 0;
    for (size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] < L'0' || folder[i] > L'9') return false;
        n = n * 10 + static_cast<uint64_t>(folder[i] - L'0');
        // Tested after each digit, so n stays far below the limit of its 64 bits however long the
        // name is.
        if (n > 0xFFFFFFFFu) return false;
    }
    *number = static_cast<uint32_t>(n);
    return true;
}

std::wstring SessionDiskPath(const std::wstring& root, uint32_t session, const std::wstring& file) {
    // Builds what InitNox2VMDK takes apart: root "D:\Dst", session 3 and "a.Nox" give
    // "D:\Dst\VStore\S0000000003\a.Nox".
    return root + L"\\VStore" + plat::Format(L"\\S%010u\\", session) + file;
}

bool Differencing(DWORD type) { return type == kVhdFileDifferencing || type == kVhdFileNativeDiff; }

}  // namespace

SmartCopy_Nox2VMDK::SmartCopy_Nox2VMDK() { Log().Info(L"SmartCopy_Nox2VMDK::constructor successfully called"); }

SmartCopy_Nox2VMDK::~SmartCopy_Nox2VMDK() {
    // Both objects come from functions of the loaded libraries, so they are released in the body,
    // before the library members are destroyed.
    ReleaseDiff();
    if (bitmapReader_) bitmapReader_->Release();
    bitmapReader_ = nullptr;
    createDiff_ = nullptr;
    incsFromFull_ = nullptr;
    mixMode_ = nullptr;
    bitmapReaderOf_ = nullptr;
}

void SmartCopy_Nox2VMDK::ReleaseDiff() {
    // Clearing the pointer makes a repeated call harmless; UseDiff, the full-link fallback and the
    // destructor all come through here.
    if (diskDiff_) diskDiff_->Release();
    diskDiff_ = nullptr;
}

void SmartCopy_Nox2VMDK::UseDiff(VhdTools::IVDiskDiff* diff, uint32_t sectorsPerBlock) {
    // Takes over the caller's reference without adding one, and a later ReleaseDiff gives it back.
    // The ranges are not rebuilt here: until InitLocalAllocRange runs, ranges_ still describes
    // whatever was there before.
    ReleaseDiff();
    diskDiff_ = diff;
    sectorsPerBlock_ = sectorsPerBlock;
    blockBuffer_.assign(size_t{sectorsPerBlock} * kSector, 0);
    uint64_t sectors = 0;
    uint32_t size = 0;
    diff->GetSectorCount(&sectors);
    diff->GetSectorSize(&size);
    diskBytes_ = sectors * size;
}

int32_t SmartCopy_Nox2VMDK::GetFirstSessNumInLink(const std::wstring& destinationRoot, uint32_t* first) {
    IBlockStoreDev* device = nullptr;
    const DWORD rc = CreateDevObject(destinationRoot.c_str(), &device);
    if (rc != 0 || !device) {
        Log().Error(L"GetFirstSessNumInLink::CreateDevObject failed, rc = 0x%08X", rc);
        return -1;
    }
    int32_t result = 0;
    IQxSessionEnumerator* sessions = nullptr;
    std::vector<DWORD> numbers;
    DWORD count = 0;
    if (!device->EnumSessions(&sessions) || !sessions) {
        Log().Error(L"EnumSessions failed");
        result = -1;
    } else if (!sessions->GetCount(&count)) {
        Log().Error(L"GetCount failed ret=%d, count=%d", 0, count);
        result = -1;
    } else if (count != 0) {
        DWORD fetched = 0;
        numbers.resize(count);
        if (!sessions->Reset()) {
            Log().Error(L"pEnum->Reset failed");
            result = -1;
        } else if (!sessions->Next(count, numbers.data(), &fetched) || fetched < count) {
            // Fewer numbers than announced count as a failure too, because the lowest one could be
            // among those that did not come.
            Log().Error(L"pEnum->Next failed ret=%d, count=%d(%d)", 0, count, fetched);
            numbers.clear();
            result = -1;
        }
    }
    // The enumerator was obtained from the device, so it is released before the device.
    if (sessions && !sessions->Release()) Log().Error(L"pEnum->Release failed");
    if (result != 0) {
        Log().Error(L"GetFirstSessNumInLink::GetSession Cnt&Number failed, rc = 0x%08X", static_cast<DWORD>(result));
    } else if (numbers.empty()) {
        // A destination without sessions is no failure: the result stays 0 and *first keeps the
        // caller's value. InitNox2VMDK starts with 0, so a non-zero begin session then leads to
        // kScpyIncList.
        Log().Error(L"GetFirstSessNumInLink::sess cnt == 0 or pSess == NULL");
    } else {
        *first = *std::min_element(numbers.begin(), numbers.end());
    }
    device->Release();
    return result;
}

BOOL SmartCopy_Nox2VMDK::GetAbsPathByRel(std::wstring& path, const std::wstring& currentFile) {
    // Works on a copy, so path changes only on success. "..\S0000000001\a.vhd" seen from
    // "D:\V\S0000000002\b.vhd" leaves "S0000000001\a.vhd" with one step up; the folder shrinks to
    // "D:\V" and the result is "D:\V\S0000000001\a.vhd".
    std::wstring rest = path;
    int up = 0;
    for (;;) {
        if (rest.compare(0, 3, L"..\\") == 0 || rest.compare(0, 3, L"../") == 0) {
            rest.erase(0, 3);
            ++up;
        } else {
            break;
        }
    }
    // Only leading steps are resolved; a "..\" further inside the path stays as it is.
    if (rest.size() >= 2 && rest[0] == L'.' && (rest[1] == L'\\' || rest[1] == L'/')) rest.erase(0, 2);
    std::wstring folder = CutComponents(currentFile, 1);
    if (folder.empty() && currentFile.find_first_of(L"\\/") == std::wstring::npos) return FALSE;
    for (int i = 0; i < up; ++i) {
        // A folder without a separator, such as "D:", has nothing above it, so one step too many
        // makes the call fail.
        if (folder.find_first_of(L"\\/") == std::wstring::npos) return FALSE;
        folder = CutComponents(folder, 1);
    }
    // The result and its terminator must fit into 1,024 characters.
    if (folder.size() + 1 + rest.size() >= 1024) return FALSE;
    path = folder + L"\\" + rest;
    return TRUE;
}

// Hands createDiff_ the parent of basePath, not basePath itself. The parent stays empty when there
// is no base or when the base is not a differencing disk; the full link is requested this way.
// createDiff_ must be resolved before the call.
DWORD SmartCopy_Nox2VMDK::Init_incs(const std::wstring* basePath, const std::wstring& currentPath,
                                    const BYTE* encryption, VhdTools::IVDiskDiff** diff, const bool* manualMode) {
    if (currentPath.empty() || !diff) {
        Log().Error(L"SCNoxVMDK::Init_incs, invalid parameter");
        return kInvalidArg;
    }
    *diff = nullptr;
    Log().Info(L"SCNoxVMDK::Init_incs, base path = %s, curr = %s", basePath ? basePath->c_str() : L"NULL",
               currentPath.c_str());
    std::wstring parent;
    if (basePath) {
        IVHDFile* base = nullptr;
        const DWORD rc = CVHDFileCreator::Open(basePath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               encryption, &base);
        if (rc != 0) {
            Log().Error(L"CHAVhdLinkStm::Init, CreateVhdFile failed, file = %s, rc = %d", basePath->c_str(), rc);
            return rc;
        }
        DWORD result = 0;
        if (Differencing(base->GetDiskType())) {
            // Manual mode tries the relative parent path first. Whatever goes wrong there only
            // leaves parent empty, and the absolute path below is used instead.
            if (manualMode && *manualMode) {
                char16_t* text = nullptr;
                if (base->GetParentPath(kParentPathRelative, &text) == 0 && text) {
                    // Copied into a string of our own before the buffer goes back to the reader
                    // that supplied it, and before that reader is released.
                    parent = plat::FromU16(text);
                    base->FreeBuffer(text);
                    if (!GetAbsPathByRel(parent, base->GetFilePath())) {
                        Log().Warn(L"CVDiskDiffImp::Get ABS by REL failed, ABS = %s, curr = %s", parent.c_str(),
                                   base->GetFilePath());
                        parent.clear();
                    }
                    const size_t dot = parent.find_last_of(L'.');
                    // The parent's extension is replaced: "D:\V\a.vhd" becomes "D:\V\a.Nox". This
                    // applies only to a path found the relative way.
                    if (dot != std::wstring::npos) parent = parent.substr(0, dot) + L".Nox";
                }
                if (parent.empty())
                    Log().Info(
                        L"SCNoxVMDK::Init_incs, cannot get RVMC base's parent full path by relative path, try "
                        L"to get again by absolute path");
                else
                    Log().Info(L"SCNoxVMDK::Init_incs, RVMC base's parent = %s by relative path", parent.c_str());
            }
            if (parent.empty()) {
                char16_t* text = nullptr;
                const DWORD prc = base->GetParentPath(kParentPathAbsolute, &text);
                if (prc != 0) {
                    Log().Error(L"SCNoxVMDK::Init_incs, get parent path failed, rc = %d", prc);
                    // Kept instead of returned at once, so that the text buffer and the base
                    // reader are released on this path as well.
                    result = prc;
                } else {
                    parent = text ? plat::FromU16(text) : std::wstring();
                    Log().Info(L"SCNoxVMDK::Init_incs, base's parent = %s", parent.c_str());
                }
                if (text) base->FreeBuffer(text);
            }
        }
        base->Release();
        if (result != 0) return result;
    }
    const DWORD rc = createDiff_(parent.c_str(), currentPath.c_str(), encryption, diff);
    if (rc != 0) Log().Error(L"SCNoxVMDK::Init_incs, CreateVdiskDiff failed, rc = %d", rc);
    return rc;
}

int32_t SmartCopy_Nox2VMDK::InitNox2VMDK(const std::wstring& beginDiskPath, const std::wstring& endDiskPath,
                                         const BYTE* encryption, const bool* manualMode) {
    ConversionLog& log = Log();
    // 1. The two libraries, by absolute path beside this one.
    struct Named {
        plat::Library* lib;
        const wchar_t* name;
    } libs[] = {{&vhdTools_, L"libVhdTools.so"}, {&standbyFuncs_, L"libStandbyFuncs.so"}};
    for (const Named& l : libs) {
        const std::wstring path = LibraryPath(l.name);
        if (const DWORD rc = l.lib->Load(path)) {
            log.Error(L"InitNox2VMDK::LoadLibrary %s failed, rc=%d.", path.c_str(), rc);
            return 1;
        }
        log.Info(L"InitNox2VMDK::Successfully loaded %s", path.c_str());
    }
    // 2. The paths.
    const std::vector<std::wstring> begin = Split(beginDiskPath), end = Split(endDiskPath);
    // Four parts are the least that leave a root once file, session folder and store folder are
    // cut off: "D:\VStore\S0000000002\a.Nox" gives "D:". Of the end path only the session folder
    // and the file are needed. The size tests stand first because the indexing behind them relies
    // on them.
    if (begin.size() < 4 || end.size() < 2 || !SessionNumber(begin[begin.size() - 2], &beginSession_) ||
        !SessionNumber(end[end.size() - 2], &endSession_)) {
        log.Error(L"InitNox2VMDK::session disk path is not a session's disk, begin = %s, end = %s",
                  beginDiskPath.c_str(), endDiskPath.c_str());
        return 1;
    }
    const std::wstring& fileName = begin.back();
    const std::wstring root = CutComponents(beginDiskPath, 3);
    log.Info(L"InitNoxVMDK::Begin Session Number is %ld", beginSession_);
    log.Info(L"InitNoxVMDK::End Session Number is %ld", endSession_);
    // 3. The first session of the destination.
    uint32_t first = 0;
    if (GetFirstSessNumInLink(root, &first) != 0) return 1;
    // 4, 5. The job type.
    if (manualMode && *manualMode) log.Info(L"MANUAL PYX, force begin session number to 0");
    // Example with 5 as the first session present: begin 0 is a full link; begin 3 with end 5 is
    // kScpyIncsMerged, as everything wanted lies in session 5; begin 3 with end 8 is
    // kScpyMergedAndIncs; begin 6 with end 8 is kScpyIncList.
    if (beginSession_ == 0) {
        jobType_ = kScpyFullLink;
        log.Info(L"InitNoxVMDK::Begin session number  == 0, use FULLLINK");
    } else if (beginSession_ < first) {
        jobType_ = first == endSession_ ? kScpyIncsMerged : kScpyMergedAndIncs;
        log.Info(jobType_ == kScpyIncsMerged ? L"InitNoxVMDK::Job type is incremental merged smart copy"
                                             : L"InitNoxVMDK::Job type is incremental merged + incremental smart copy");
    } else {
        jobType_ = kScpyIncList;
        log.Info(L"InitNoxVMDK::Job type is list of incs smart copy");
    }
    // 6. The disk type of the end disk.
    if (endDiskPath.empty()) return static_cast<int32_t>(kInvalidArg);
    {
        IVHDFile* reader = nullptr;
        // Opened only to learn the disk type, then released; the difference object is built from
        // the path later.
        const DWORD rc = CVHDFileCreator::Open(endDiskPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               encryption, &reader);
        if (rc != 0) {
            log.Error(L"InitNox2VMDK::CreateVHDFileEx %s failed, rc=%d.", endDiskPath.c_str(), rc);
            return static_cast<int32_t>(rc);
        }
        diskType_ = reader->GetDiskType();
        reader->Release();
    }
    // The type fixes the block size: 128 sectors are 64 KiB, 4,096 sectors are 2 MiB. Another type
    // ends the job, since the buffer, the block count and the pieces all depend on this number.
    if (diskType_ == kVhdFileNative || diskType_ == kVhdFileNativeDiff)
        sectorsPerBlock_ = 128;
    else if (diskType_ == kVhdFileDynamic || diskType_ == kVhdFileDifferencing)
        sectorsPerBlock_ = 4096;
    else {
        sectorsPerBlock_ = 0;
        return 1;
    }
    // 7. The entry points.
    bitmapReaderOf_ =
        reinterpret_cast<decltype(bitmapReaderOf_)>(standbyFuncs_.GetProc("GetBitmapReader_IncsFromFull"));
    // Required for each job type, although only the two merged ones call it.
    if (!bitmapReaderOf_) {
        log.Error(L"InitNox2VMDK:: failed to get the proc address of GetBitmapReader_IncsFromFull, rc = %d",
                  ERROR_PROC_NOT_FOUND);
        return 1;
    }
    // Needed by the merged types as well, because their fallback to the full link goes through
    // Init_incs.
    createDiff_ = reinterpret_cast<decltype(createDiff_)>(vhdTools_.GetProc("CreateVDiskDiffEx"));
    if (!createDiff_) {
        log.Error(L"InitNox2VMDK:: failed to get the proc address of CreateVDiskDiffEx, rc = %d", ERROR_PROC_NOT_FOUND);
        return 1;
    }
    // 8. The block buffer.
    blockBuffer_.assign(size_t{sectorsPerBlock_} * kSector, 0);
    // 9. The difference object.
    auto fullLink = [&](const wchar_t* failText) -> DWORD {
        // Init_incs sets the pointer to null before it builds, so an object still held would be
        // lost without this release.
        ReleaseDiff();
        const DWORD rc = Init_incs(nullptr, endDiskPath, encryption, &diskDiff_, manualMode);
        if (rc != 0) log.Error(failText, rc);
        return rc;
    };
    // After the chain object of the job's kind failed (rc): the full link in
    // its place. 0 or the code of the full link.
    auto fullLinkAfter = [&](DWORD rc, const wchar_t* kind, const wchar_t* failText) -> DWORD {
        if (rc == 0) return 0;
        log.Info((std::wstring(L"InitNox2VMDK::SmartCopy::Convert from ") + kind + L" to FULL link").c_str());
        return fullLink(failText);
    };
    switch (jobType_) {
        case kScpyFullLink:
        case kScpyIncList: {
            std::wstring base = beginDiskPath;
            const std::wstring* basePtr = nullptr;
            if (jobType_ == kScpyIncList) {
                // The begin session's disk may be gone; the next higher session that has the file
                // then takes its place. With begin 3 and no file in session 3, a file in session 4
                // becomes the base.
                if (!plat::PathExists(base)) {
                    base.clear();
                    // s != 0 ends the loop when the counter wraps: with an end session of
                    // 0xFFFFFFFF, s <= endSession_ alone would stay true for ever.
                    for (uint32_t s = beginSession_ + 1; s <= endSession_ && s != 0; ++s) {
                        const std::wstring candidate = SessionDiskPath(root, s, fileName);
                        if (plat::PathExists(candidate)) {
                            base = candidate;
                            break;
                        }
                    }
                    if (base.empty()) {
                        log.Error(L"InitNox2VMDK::Failed to find the file %s, between session %ld to %ld",
                                  fileName.c_str(), beginSession_, endSession_);
                        return 0;
                    }
                }
                basePtr = &base;
            }
            const DWORD rc = Init_incs(basePtr, endDiskPath, encryption, &diskDiff_, manualMode);
            if (rc != 0) {
                log.Error(L"InitNox2VMDK::CreateVDiskDiffEx() failed, rc=%d", rc);
                return static_cast<int32_t>(rc);
            }
            break;
        }
        case kScpyIncsMerged: {
            incsFromFull_ = reinterpret_cast<decltype(incsFromFull_)>(vhdTools_.GetProc("GetIncDisksFromFull"));
            // Collects the code of whichever step fails first. A non-zero value makes
            // fullLinkAfter put a full link in place of the special object, so the job goes on;
            // jobType_ keeps its value.
            DWORD rc = 0;
            if (!incsFromFull_) {
                rc = ERROR_PROC_NOT_FOUND;
                log.Error(L"InitNox2VMDK:: failed to get the proc address of GetIncDisksFromFull, rc = %d", rc);
            } else if ((rc = bitmapReaderOf_(endDiskPath.c_str(), beginSession_, endSession_, &bitmapReader_)) != 0) {
                log.Error(L"InitNox2VMDK:: failed to get GetBitmapReader_IncsFromFull, rc = %d", rc);
            } else if ((rc = incsFromFull_(endDiskPath.c_str(), bitmapReader_, encryption, &diskDiff_)) != 0) {
                log.Error(L"InitNox2VMDK::GetIncDisksFromFull() failed, rc=%d", rc);
            }
            if (const DWORD frc = fullLinkAfter(rc, L"INCS_FROM_FULL",
                                                L"InitNox2VMDK::INCS_FROM_FULL::CreateVDiskDiffEx() failed, rc=%d"))
                return static_cast<int32_t>(frc);
            break;
        }
        case kScpyMergedAndIncs: {
            std::wstring full;
            // The lowest session from first on that has the file supplies the full disk. s != 0
            // guards against the wrap here too.
            for (uint32_t s = first; s <= endSession_ && s != 0; ++s) {
                const std::wstring candidate = SessionDiskPath(root, s, fileName);
                if (plat::PathExists(candidate)) {
                    full = candidate;
                    break;
                }
            }
            if (full.empty()) {
                log.Error(L"InitNox2VMDK::failed to get the full vhd path, vhdfile = %s", fileName.c_str());
                return 1;
            }
            // Takes the full disk and the end disk as separate paths, and the bitmap reader is
            // made from the full one. In the case above a single path serves for both, since there
            // the first session is the end session.
            mixMode_ = reinterpret_cast<decltype(mixMode_)>(vhdTools_.GetProc("GetIncDisks_MixMode"));
            DWORD rc = 0;
            if (!mixMode_) {
                rc = ERROR_PROC_NOT_FOUND;
                log.Error(L"InitNox2VMDK:: failed to get the proc address of GetIncDisks_MixMode, rc = %d", rc);
            } else if ((rc = bitmapReaderOf_(full.c_str(), beginSession_, endSession_, &bitmapReader_)) != 0) {
                log.Error(L"InitNox2VMDK:: failed to get GetBitmapReader_IncsFromFull, rc = %d", rc);
            } else if ((rc = mixMode_(full.c_str(), bitmapReader_, endDiskPath.c_str(), encryption, &diskDiff_)) != 0) {
                log.Error(L"InitNox2VMDK::GetIncDisks_MixMode() failed, rc=%d", rc);
            }
            if (const DWORD frc =
                    fullLinkAfter(rc, L"MIX_MODE", L"InitNox2VMDK::MIX_MODE::CreateVDiskDiffEx() failed, rc=%d"))
                return static_cast<int32_t>(frc);
            break;
        }
        default:
            log.Error(L"InitNox2VMDK:: Invalid JobType Identified");
            return 1;
    }
    // 10. The disk's size.
    if (!diskDiff_) {
        // Catches a call that reported success without delivering an object, before the pointer is
        // used below.
        log.Error(L"InitNox2VMDK:: ppDiskDiff is NULL");
        return 1;
    }
    uint64_t sectors = 0;
    uint32_t size = 0;
    diskDiff_->GetSectorCount(&sectors);
    diskDiff_->GetSectorSize(&size);
    // Has to be set before InitLocalAllocRange, which takes its sector total from it.
    diskBytes_ = sectors * size;
    // 11, 12. The ranges.
    if (const DWORD rc = InitLocalAllocRange()) {
        log.Error(L"InitNox2VMDK::InitLocalAllocRange() failed, rc=%d", rc);
        return static_cast<int32_t>(rc);
    }
    if (ranges_.empty()) {
        log.Error(L"InitNox2VMDK::m_vecRange is empty");
        return 1;
    }
    log.Info(L"InitNox2VMDK:: llTotalUsedSize is %I64u", usedBytes_);
    return 0;
}

// Turns runs of set bits into byte ranges. open and start live outside the loop over the bitmaps,
// so a run that crosses from one bitmap into the next stays one range. With sectors 8 to 15 set,
// the run opens at byte 4,096, sector 16 closes it at 8,192, and {4096, 4096} is stored.
DWORD SmartCopy_Nox2VMDK::InitLocalAllocRange() {
    std::vector<unsigned char> work;
    try {
        work.resize(sizeof(VhdTools::SectorBitmapHead) + kBitmapBytes);
    } catch (const std::bad_alloc&) {
        Log().Error(L"CHAVhdLinkStmR::InitLocalAllocRange, alloc mem failed");
        return kOutOfMemory;
    }
    ranges_.clear();
    ranges_.reserve(20);
    // This entry of length zero keeps the list non-empty when no bit is set. readNextBlock then
    // skips it and returns 2 for the end, where an empty list would give 0.
    ranges_.push_back({0, 0});
    usedBytes_ = 0;
    const uint64_t total = diskBytes_ / kSector;
    bool open = false;
    int64_t start = 0;
    uint64_t sector = 0;
    while (sector < total) {
        if (const DWORD rc = diskDiff_->GetBitmap(sector, kBitmapBytes, work.data())) return rc;
        VhdTools::SectorBitmapHead head;
        std::memcpy(&head, work.data(), sizeof head);
        const unsigned char* bits = work.data() + sizeof head;
        // Limited to the bits the buffer holds, so that a larger SectorCount cannot lead the loop
        // past the end of work.
        const uint64_t count = std::min<uint64_t>(head.SectorCount, uint64_t{kBitmapBytes} * 8);
        if (count == 0 || head.FirstSector + count <= sector) break;  // no progress: the bitmap ends here
        for (uint64_t i = 0; i < count; ++i) {
            // The lowest bit of a byte comes first: the sector 10 behind FirstSector is bit 2 of
            // byte 1.
            const bool set = (bits[i / 8] >> (i % 8)) & 1;
            const int64_t at = static_cast<int64_t>((head.FirstSector + i) * kSector);
            if (set && !open) {
                open = true;
                start = at;
            } else if (!set && open) {
                open = false;
                ranges_.push_back({start, at - start});
            }
        }
        sector = head.FirstSector + count;
    }
    // A run that reaches the end of the disk meets no clear bit to close it, so it is closed here
    // with the disk's size as its end.
    if (open) ranges_.push_back({start, static_cast<int64_t>(diskBytes_) - start});
    for (const ScpyRange& r : ranges_) usedBytes_ += static_cast<uint64_t>(std::max<int64_t>(r.length, 0));
    return 0;
}

uint64_t SmartCopy_Nox2VMDK::getBlockCount() {
    // Counts whole blocks only: 1,000 sectors at 128 per block give 7, and the last 104 sectors
    // are not in the count. Gives 0 while no block size is set.
    return sectorsPerBlock_ ? (diskBytes_ / kSector) / sectorsPerBlock_ : 0;
}

bool SmartCopy_Nox2VMDK::rewindRanges() {
    // Logs the ranges from the present position on, so this must run before the cursor is reset.
    // beginSector_ and endSector_ need no reset: with rangeBytesDone_ at 0, readNextBlock starts
    // from the range's offset.
    for (size_t i = currentRange_; i < ranges_.size(); ++i)
        Log().Info(L"offset = %I64d, len = %I64d", ranges_[i].offset, ranges_[i].length);
    Log().Info(L"m_vecRange size is %ld", static_cast<DWORD>(ranges_.size()));
    currentRange_ = 0;
    rangeBytesDone_ = 0;
    return true;
}

// Returns 1 for a piece read, 2 at the end, and 0 for a failure or an empty list. buffer must hold
// one full block; the piece's true extent is beginSector_ to endSector_. A range of 300 sectors at
// 128 per block comes as pieces of 128, 128 and 44. The cursor moves only after a good read, so a
// call after a failure tries the same piece again.
int32_t SmartCopy_Nox2VMDK::readNextBlock(BYTE* buffer) {
    ConversionLog& log = Log();
    if (ranges_.empty()) {
        log.Info(L"FindFirst::Found no block ");
        return 0;
    }
    while (currentRange_ < ranges_.size() && ranges_[currentRange_].length <= 0) {
        log.Debug(L"offset = %I64d, len = %I64d", ranges_[currentRange_].offset, ranges_[currentRange_].length);
        ++currentRange_;
        rangeBytesDone_ = 0;
    }
    if (currentRange_ >= ranges_.size()) {
        log.Info(L"End of block read, current Range is %I64u, m_vecRange is %ld", static_cast<uint64_t>(currentRange_),
                 static_cast<DWORD>(ranges_.size()));
        return 2;
    }
    const ScpyRange& range = ranges_[currentRange_];
    const uint64_t rangeLength = static_cast<uint64_t>(range.length);
    const uint64_t rangeEnd = (static_cast<uint64_t>(range.offset) + rangeLength) / kSector;
    // Later pieces start where the previous one ended. setResumePoint relies on this: it sets
    // endSector_ together with rangeBytesDone_.
    beginSector_ = rangeBytesDone_ == 0 ? static_cast<uint64_t>(range.offset) / kSector : endSector_;
    // A piece is at most one block and never passes its range's end: the
    // byte counts then add up to the used bytes exactly, the disk's last
    // partial block and a range shorter than a block included.
    const uint64_t limit = std::min<uint64_t>(rangeEnd, diskBytes_ / kSector);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(sectorsPerBlock_, limit - beginSector_));
    uint64_t position = 0;
    uint64_t rc = diskDiff_->Seek(beginSector_, &position, 0);
    // Only the low 32 bits of the result decide whether the call failed.
    if (static_cast<uint32_t>(rc) != 0) {
        log.Error(L"Fail to Seek sector, error code %d", static_cast<uint32_t>(rc));
        return 0;
    }
    uint32_t got = 0;
    rc = diskDiff_->Read(buffer, count, &got, beginSector_);
    // Fewer sectors than asked for are a failure even when the call reports success; the log then
    // shows ERROR_READ_FAULT.
    if (static_cast<uint32_t>(rc) != 0 || got != count) {
        log.Error(L"Fail to read data, error code %d",
                  static_cast<uint32_t>(rc) ? static_cast<uint32_t>(rc) : ERROR_READ_FAULT);
        return 0;
    }
    log.Debug(L"Successfully read Nox block");
    rangeBytesDone_ += uint64_t{count} * kSector;
    bytesCopied_ += uint64_t{count} * kSector;
    endSector_ = beginSector_ + count;
    log.Debug(L"rangeCount is %I64u, total range count is %I64u", static_cast<uint64_t>(currentRange_),
              static_cast<uint64_t>(ranges_.size()));
    log.Debug(L"Begin Sector is %I64u", beginSector_);
    log.Debug(L"End Sector is %I64u", endSector_);
    // The second test also ends a range that would run past the disk's last sector, where the byte
    // count alone would never reach the range's length.
    if (rangeBytesDone_ < rangeLength && endSector_ < limit) return 1;
    log.Info(L"Last rangeCount is %I64u, total range count is %I64u", static_cast<uint64_t>(currentRange_),
             static_cast<uint64_t>(ranges_.size()));
    log.Info(L"Last Begin Sector is %I64u", beginSector_);
    log.Info(L"Last End Sector is %I64u", endSector_);
    ++currentRange_;
    rangeBytesDone_ = 0;
    if (currentRange_ < ranges_.size())
        log.Info(L"m_vecRange[%I64u].offset = %I64d, m_vecRange[%I64u].len = %I64d",
                 static_cast<uint64_t>(currentRange_), ranges_[currentRange_].offset,
                 static_cast<uint64_t>(currentRange_), ranges_[currentRange_].length);
    return 1;
}

// The first argument is ignored; the position follows from beginSector and the ranges alone, so
// the ranges must have been built before. False means that no piece begins at or behind that
// sector, and the cursor is then unchanged.
bool SmartCopy_Nox2VMDK::setResumePoint(uint64_t, uint64_t beginSector) {
    // The heartbeat names the block in which the last piece written begins,
    // and a block may hold the beginnings of several pieces: reading goes on
    // with the first piece that begins at or behind beginSector, so no piece
    // of that block is skipped (one written already is written again).
    // Everything before counts as copied.
    const uint64_t p = beginSector * kSector;
    const uint64_t pieceBytes = uint64_t{sectorsPerBlock_} * kSector;
    if (pieceBytes == 0) return false;
    uint64_t copied = 0;
    for (size_t i = 0; i < ranges_.size(); ++i) {
        const ScpyRange& r = ranges_[i];
        if (r.length <= 0) continue;
        const uint64_t offset = static_cast<uint64_t>(r.offset), length = static_cast<uint64_t>(r.length);
        // Lies wholly before the resume point, so it counts as copied in full.
        if (offset + length <= p) {
            copied += length;
            continue;
        }
        // Pieces that begin before p were written before the heartbeat's one.
        const uint64_t done = offset >= p ? 0 : (p - offset + pieceBytes - 1) / pieceBytes * pieceBytes;
        // done is rounded up to a whole piece. For a range of 300 sectors from sector 0 at 128 per
        // block, beginSector 130 resumes at sector 256, while 260 rounds to 384, which is past the
        // range, so the search goes on with the next one.
        if (done >= length) {
            copied += length;
            continue;
        }
        currentRange_ = i;
        rangeBytesDone_ = done;
        bytesCopied_ = copied + done;
        beginSector_ = (offset + done) / kSector;
        // With done above 0, readNextBlock continues from endSector_; with done at 0 it takes the
        // range's offset, which is the same sector.
        endSector_ = beginSector_;
        Log().Info(L"Resume setting currentRange = %I64u, rangeCount = %I64u, totrangeCount is %I64u",
                   static_cast<uint64_t>(i), rangeBytesDone_, static_cast<uint64_t>(ranges_.size()));
        Log().Info(L"Resume setting beginSector is %I64u, endSector is %I64u", beginSector_, endSector_);
        return true;
    }
    return false;
}
