#include "Hyperv/SnapshotDelete.h"

#include <algorithm>
#include <new>

#include "Bitmap/SessionBitmap.h"
#include "Errors.h"
#include "Files.h"
#include "Hyperv/DrVolCallback.h"
#include "Hyperv/StandbyRoots.h"
#include "Ini.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "NameMatch.h"
#include "StandbyFuncsHyperV.h"
#include "StandbyFuncsUtil.h"

namespace {

constexpr DWORD kEInvalidArg = 0x80070057u;
constexpr int64_t kMaxValueChars = 0x400000;
constexpr const wchar_t* kZeroGuidAvhd = L"00000000-0000-0000-0000-000000000000.avhd";
constexpr const wchar_t* kMetaFiles[] = {L"block0000000001.ctf", L"block0000000002.ctf", L"AdrConfigure.xml",
                                         L"BackupInfo.XML", L"OfflineCopyInfo.XML"};

void AddOnce(std::vector<std::wstring>& list, const std::wstring& item) {
    for (const std::wstring& x : list)
        if (IsEqualNoCase(x, item)) return;
    list.push_back(item);
}

std::wstring FolderOf(const std::wstring& path) {
    const size_t cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring NameOf(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool IsVhd(const std::wstring& p) { return EndsWithNoCase(p, L".vhd"); }

// The session folder of an image under its root's header root; false when
// the image's folder is no session folder of a root.
bool HeaderSessionFolderOf(const std::wstring& image, std::wstring& folder) {
    std::wstring root, header;
    uint32_t sess = 0;
    return GetRootAndSessNumFromPath(FolderOf(image), root, sess) && GetHeaderRoot(root, header) == ERROR_SUCCESS &&
           HA_GetQxSessPathByRootAndNum(header, sess, folder) == ERROR_SUCCESS;
}

std::vector<std::wstring> SessionFolders(const std::vector<std::wstring>& images, bool withAvhd) {
    std::vector<std::wstring> folders;
    for (const std::wstring& image : images) {
        if (!(IsVhd(image) || (withAvhd && EndsWithNoCase(image, L".avhd")))) continue;
        std::wstring folder;
        if (HeaderSessionFolderOf(image, folder)) AddOnce(folders, folder);
    }
    return folders;
}

std::vector<std::wstring> ImageFolders(const std::vector<std::wstring>& images) {
    std::vector<std::wstring> folders;
    for (const std::wstring& image : images)
        if (IsVhdOrAvhd(image)) AddOnce(folders, FolderOf(image));
    return folders;
}

bool FolderHolds(const std::wstring& folder, const std::wstring& pattern) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) != ERROR_SUCCESS) return false;
    return std::any_of(entries.begin(), entries.end(), [&](const plat::DirEntry& e) {
        return !e.info.IsDirectory() && MatchesSearchPattern(e.name, pattern);
    });
}

bool FolderIsEmpty(const std::wstring& folder) {
    std::vector<plat::DirEntry> entries;
    return plat::Fs().List(folder, &entries) == ERROR_SUCCESS && entries.empty();
}

// Creates the pending-delete file when it is missing.
DWORD EnsurePendingFile(const std::wstring& file, const wchar_t* fn) {
    if (CheckFileExists(file.c_str())) return ERROR_SUCCESS;
    const DWORD rc = CreateIniWithMarker(file.c_str(), kIniMarker);
    if (rc != ERROR_SUCCESS)
        GetModuleLog().Log(kLogError, rc, L"%s, create ini failed, path = %s, rc = %d", fn, file.c_str(), rc);
    return rc;
}

// A list of the pending-delete file: the value that holds it and the value
// that records its length.
struct SizedList {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* sizeSection;
    const wchar_t* sizeKey;
};
constexpr SizedList kPairList{L"VHD_AVHD_LIST", L"list", L"VHD_AVHD_SIZE", L"size"};
constexpr SizedList kFolderList{L"INC_SESS_FOLDER", L"IncFolder", L"INC_SESS_SIZE", L"IncSize"};

// The value of the list cut to the length that its size records.
DWORD ReadSizedValue(const std::wstring& file, const SizedList& list, const wchar_t* fn, std::wstring& value) {
    value.clear();
    const auto size = static_cast<int32_t>(plat::GetPrivateProfileInt(list.sizeSection, list.sizeKey, 0, file));
    if (size < 0) {
        GetModuleLog().Log(kLogError, 0xFFFFFFFFu, L"%s, incorrect size, size = %d", fn, size);
        return 0xFFFFFFFFu;
    }
    if (size == 0) return ERROR_SUCCESS;
    const int64_t chars = std::min<int64_t>(size, kMaxValueChars);
    value = plat::GetPrivateProfileString(list.section, list.key, L"", file);
    if (static_cast<int64_t>(value.size()) > chars) value.resize(static_cast<size_t>(chars));
    return ERROR_SUCCESS;
}

DWORD WriteSizedValue(const std::wstring& file, const SizedList& list, const wchar_t* fn, const std::wstring& value) {
    CModuleLog& log = GetModuleLog();
    DWORD rc = plat::WritePrivateProfileString(list.section, list.key, value, file);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s, write failed, path = %s, rc = %d", fn, file.c_str(), rc);
        return rc;
    }
    rc = plat::WritePrivateProfileString(list.sizeSection, list.sizeKey, std::to_wstring(value.size()), file);
    if (rc != ERROR_SUCCESS)
        log.Log(kLogError, rc, L"%s, update folder size failed, path = %s, cnt = %d, rc = %d", fn, file.c_str(),
                static_cast<int>(value.size()), rc);
    return rc;
}

// The list of the pending-delete file of ctx (made when missing), or its
// code.
DWORD ReadPendingList(const DeleteSnapshotContext& ctx, const SizedList& list, const wchar_t* fn, std::wstring& value) {
    value.clear();
    const std::wstring file = PendingDeleteFile(ctx);
    const DWORD rc = EnsurePendingFile(file, fn);
    if (rc != ERROR_SUCCESS) return rc;
    return ReadSizedValue(file, list, fn, value);
}

DWORD WritePendingList(const DeleteSnapshotContext& ctx, const SizedList& list, const wchar_t* fn,
                       const std::wstring& value) {
    const std::wstring file = PendingDeleteFile(ctx);
    const DWORD rc = EnsurePendingFile(file, fn);
    if (rc != ERROR_SUCCESS) return rc;
    return WriteSizedValue(file, list, fn, value);
}

std::wstring FolderText(const std::vector<std::wstring>& folders) {
    std::wstring text;
    for (const std::wstring& f : folders) text += f + L"|";
    return text;
}

}  // namespace

std::wstring PendingDeleteFile(const DeleteSnapshotContext& ctx) {
    return EnsureTrailingBackslash(ctx.dataFolder) + ctx.vmGuid + L"_pyx_to_del.ini";
}

bool DiskNumberOfImage(const std::wstring& image, uint32_t* number) {
    const std::wstring name = NameOf(image);
    const size_t at = name.rfind(L"disk");
    if (at == std::wstring::npos || name.size() - at < 14) return false;
    uint64_t n = 0;
    for (size_t i = at + 4; i < at + 14; ++i) {
        if (name[i] < L'0' || name[i] > L'9') return false;
        n = n * 10 + static_cast<uint64_t>(name[i] - L'0');
    }
    if (n > 0xFFFFFFFFu) return false;
    *number = static_cast<uint32_t>(n);
    return true;
}

bool IsBaseAvhd(const std::wstring& path) { return EndsWithNoCase(path, kZeroGuidAvhd); }

DWORD _ReadPendingDelPair(const DeleteSnapshotContext& ctx, std::vector<PendingPair>& pairs) {
    pairs.clear();
    std::wstring text;
    const DWORD rc = ReadPendingList(ctx, kPairList, L"_ReadPendingDelPair", text);
    if (rc != ERROR_SUCCESS) return rc;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = text.find_first_of(L"<>", i);
        const std::wstring token = text.substr(i, end == std::wstring::npos ? std::wstring::npos : end - i);
        i = end == std::wstring::npos ? text.size() : end + 1;
        if (token.empty()) continue;
        const size_t bar = token.find(L'|');
        PendingPair p{token.substr(0, bar), bar == std::wstring::npos ? L"" : token.substr(bar + 1)};
        if (IsVhd(p.vhd) && (p.avhd.empty() || IsBaseAvhd(p.avhd))) pairs.push_back(std::move(p));
    }
    return ERROR_SUCCESS;
}

DWORD _WritePendingDelPair(const DeleteSnapshotContext& ctx, const std::vector<PendingPair>& pairs) {
    std::wstring text;
    for (const PendingPair& p : pairs) text += L"<" + p.vhd + L"|" + p.avhd + L">";
    return WritePendingList(ctx, kPairList, L"_WritePendingDelPair", text);
}

DWORD _ReadPendingDelFolderFromCfgFile(const DeleteSnapshotContext& ctx, std::vector<std::wstring>& folders) {
    folders.clear();
    std::wstring text;
    const DWORD rc = ReadPendingList(ctx, kFolderList, L"_ReadPendingDelFolderFromCfgFile", text);
    if (rc != ERROR_SUCCESS) return rc;
    size_t i = 0;
    for (size_t bar = text.find(L'|'); bar != std::wstring::npos; bar = text.find(L'|', i)) {
        if (bar > i) folders.push_back(text.substr(i, bar - i));
        i = bar + 1;
    }
    return ERROR_SUCCESS;
}

DWORD _WritePendingDelFolderToCfgFile(const DeleteSnapshotContext& ctx, const std::vector<std::wstring>& folders) {
    return WritePendingList(ctx, kFolderList, L"_WritePendingDelFolderToCfgFile", FolderText(folders));
}

DWORD _AddPendingDelFolderToCfgFile(const DeleteSnapshotContext& ctx, const std::vector<std::wstring>& folders) {
    static const wchar_t* fn = L"_AddPendingDelFolderToCfgFile";
    if (folders.empty()) return ERROR_SUCCESS;
    const std::wstring file = PendingDeleteFile(ctx);
    DWORD rc = EnsurePendingFile(file, fn);
    if (rc != ERROR_SUCCESS) return rc;
    std::wstring text;
    rc = ReadSizedValue(file, kFolderList, fn, text);
    if (rc != ERROR_SUCCESS) return rc;
    return WriteSizedValue(file, kFolderList, fn, text + FolderText(folders));
}

void _AppendToPendingDelVhdList(const std::wstring& vhd, const std::wstring& avhd, std::vector<PendingPair>& pairs) {
    GetModuleLog().Log(kLogInfo, 0, L"_AppendToPendingDelVhdList, vhd = %s, avhd = %s", vhd.c_str(), avhd.c_str());
    pairs.push_back(PendingPair{vhd, avhd});
}

void _DeleteFileByPattern(const std::wstring& folder, const std::wstring& pattern) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"_DeleteFileByPattern: %s", (folder + L"\\" + pattern).c_str());
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) != ERROR_SUCCESS) return;
    for (const plat::DirEntry& e : entries) {
        // Files only: a folder or link that matches is never followed or emptied.
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, pattern)) continue;
        const DWORD rc = plat::Fs().Delete(folder + L"\\" + e.name);
        if (rc != ERROR_SUCCESS)
            log.Log(kLogWarning, rc, L"_DeleteFileByPattern, delete failed, file = %s, rc = %d", e.name.c_str(), rc);
    }
}

void CleanIncFolder(const std::wstring& folder) {
    if (!FolderHolds(folder, L"*.vhd") && !FolderHolds(folder, L"*000000000000.avhd"))
        _DeleteFileByPattern(folder, L"*.avhd");
    if (FolderIsEmpty(folder)) (void)plat::Fs().RemoveDirectory(folder);
}

void DeleteSessionMetaFiles(const std::vector<std::wstring>& folders) {
    CModuleLog& log = GetModuleLog();
    for (const std::wstring& folder : folders) {
        log.Log(kLogInfo, 0, L"Try delete ctf files under: %s", folder.c_str());
        std::vector<std::wstring> files;
        for (const wchar_t* f : kMetaFiles) files.push_back(folder + L"\\" + f);
        std::vector<plat::DirEntry> entries;
        if (plat::Fs().List(folder, &entries) == ERROR_SUCCESS) {
            for (const plat::DirEntry& e : entries)
                if (!e.info.IsDirectory() && MatchesSearchPattern(e.name, L"JS*_*.xml"))
                    files.push_back(folder + L"\\" + e.name);
        }
        for (const std::wstring& f : files) {
            const DWORD rc = plat::Fs().Delete(f);
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
                log.Log(kLogWarning, rc, L"Failed to delete file %s.", f.c_str());
        }
    }
}

void CopySessionMetaFiles(const std::wstring& from, const std::wstring& to) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"Try copy ctf files from %s to %s", from.c_str(), to.c_str());
    if (IsEqualNoCase(from, to)) return;
    for (const wchar_t* f : kMetaFiles) {
        const DWORD rc = plat::CopyWholeFile(from + L"\\" + f, to + L"\\" + f, false);
        if (rc != ERROR_SUCCESS) log.Log(kLogWarning, rc, L"Failed to copy file %s, rc = %d", f, rc);
    }
}

bool FindVhdOfDiskInLeaves(const std::vector<std::wstring>& images, uint32_t disk, std::wstring& path) {
    wchar_t name[32];
    std::swprintf(name, 32, L"disk%010u.vhd", disk);
    for (const std::wstring& image : images) {
        if (!IsVhd(image)) continue;
        std::wstring root, header, folder;
        uint32_t sess = 0;
        if (!GetRootAndSessNumFromPath(FolderOf(image), root, sess) || GetHeaderRoot(root, header) != ERROR_SUCCESS)
            continue;
        std::vector<std::wstring> leaves;
        if (GetLeafRoots(header, leaves) != ERROR_SUCCESS) continue;
        for (const std::wstring& leaf : leaves) {
            if (HA_GetQxSessPathByRootAndNum(leaf, sess, folder) != ERROR_SUCCESS) continue;
            const std::wstring candidate = folder + L"\\" + name;
            if (CheckFileExists(candidate.c_str())) {
                path = candidate;
                return true;
            }
        }
    }
    return false;
}

DWORD ResolveMergedDisks(DeleteSnapshotContext& ctx) {
    CModuleLog& log = GetModuleLog();
    std::vector<PendingPair> queued;
    for (const std::wstring& s2 : ctx.s2Images) {
        uint32_t n = 0;
        if (!IsVhd(s2) || !DiskNumberOfImage(s2, &n)) continue;
        for (const std::wstring& s1 : ctx.s1Images) {
            uint32_t m = 0;
            if (!DiskNumberOfImage(s1, &m) || m != n) continue;
            if (IsEqualNoCase(NameOf(s1), NameOf(s2)) && !IsEqualNoCase(FolderOf(s1), FolderOf(s2))) {
                log.Log(kLogInfo, 0, L"EndDeleteSnapshot_HyperV, Need del vhd: %s", s1.c_str());
                const DWORD rc = plat::Fs().Delete(s1);
                if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
                    log.Log(kLogWarning, rc, L"DeleteFile failed, rc = %d", rc);
                    _AppendToPendingDelVhdList(s1, L"", queued);
                }
            } else if (IsBaseAvhd(s1)) {
                std::wstring vhd;
                if (FindVhdOfDiskInLeaves(ctx.s1Images, n, vhd) && !IsEqualNoCase(vhd, s2))
                    _AppendToPendingDelVhdList(vhd, s1, queued);
            }
        }
    }
    if (queued.empty()) return ERROR_SUCCESS;
    std::vector<PendingPair> pairs;
    DWORD rc = _ReadPendingDelPair(ctx, pairs);
    if (rc != ERROR_SUCCESS) return rc;
    pairs.insert(pairs.end(), queued.begin(), queued.end());
    return _WritePendingDelPair(ctx, pairs);
}

namespace {

DWORD SnapshotImages(HypervCtl::IHvVm* vm, const std::wstring& guid, std::vector<std::wstring>& images,
                     std::wstring* parent) {
    HypervCtl::IHvSnapshot* raw = nullptr;
    DWORD rc = vm->GetSnapshotByGuid(guid.c_str(), &raw);
    std::unique_ptr<HypervCtl::IHvSnapshot> snapshot(raw);
    if (rc != ERROR_SUCCESS || !snapshot) return rc != ERROR_SUCCESS ? rc : 0xFFFFFFFFu;
    rc = snapshot->GetDiskImages(&images);
    if (rc == ERROR_SUCCESS && parent) rc = snapshot->GetParentGuid(parent);
    return rc;
}

DWORD Begin(const wchar_t* vmGuid, const wchar_t* s1, const wchar_t* s1Bootable, const wchar_t* s2, void** context) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"BeginDeleteSnapshot_HyperV, VM = %s, S1 = %s, S1_bootable = %s, S2 = %s, phCtx = 0x%p",
            vmGuid ? vmGuid : L"", s1 ? s1 : L"", s1Bootable ? s1Bootable : L"", s2 ? s2 : L"",
            static_cast<void*>(context));
    if (!vmGuid || !*vmGuid || !s1 || !*s1 || !s1Bootable || !*s1Bootable || !s2 || !*s2 || !context)
        return kEInvalidArg;
    *context = nullptr;
    auto ctx = std::make_unique<DeleteSnapshotContext>();
    ctx->vmGuid = vmGuid;
    ctx->s1Guid = s1;
    ctx->s1BootableGuid = s1Bootable;
    ctx->s2Guid = s2;
    ctx->operation.reset(OpenHyperVOperation(L"", L"", L""));
    if (!ctx->operation) {
        log.Log(kLogError, 0xFFFFFFFFu, L"BeginDeleteSnapshot_HyperV, OpenHypvOp failed");
        return 0xFFFFFFFFu;
    }
    ctx->vm.reset(ctx->operation->GetVmByGuid(vmGuid));
    if (!ctx->vm) {
        log.Log(kLogError, 0xFFFFFFFFu, L"BeginDeleteSnapshot_HyperV, GetVmByGuid failed");
        return 0xFFFFFFFFu;
    }
    DWORD rc = ctx->vm->GetDataFolder(&ctx->dataFolder);
    if (rc != ERROR_SUCCESS) return rc;
    log.Log(kLogInfo, 0, L"BeginDeleteSnapshot_HyperV, DataFolder = %s", ctx->dataFolder.c_str());

    // What earlier runs left pending.
    std::vector<std::wstring> folders, kept;
    rc = _ReadPendingDelFolderFromCfgFile(*ctx, folders);
    if (rc != ERROR_SUCCESS) return rc;
    for (const std::wstring& f : folders) {
        CleanIncFolder(f);
        if (CheckFileExists(f.c_str())) kept.push_back(f);
    }
    if (kept.size() != folders.size() || !folders.empty()) {
        rc = _WritePendingDelFolderToCfgFile(*ctx, kept);
        if (rc != ERROR_SUCCESS) return rc;
    }
    std::vector<PendingPair> pairs, keptPairs;
    rc = _ReadPendingDelPair(*ctx, pairs);
    if (rc != ERROR_SUCCESS) return rc;
    for (const PendingPair& p : pairs) {
        if (p.avhd.empty() || !CheckFileExists(p.avhd.c_str())) {
            log.Log(kLogInfo, 0, L"BeginDeleteSnapshot_HyperV:Try delete VHD,vhd = %s, avhd = %s", p.vhd.c_str(),
                    p.avhd.c_str());
            const DWORD del = plat::Fs().Delete(p.vhd);
            if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND)
                log.Log(kLogWarning, del, L"BeginDeleteSnapshot_HyperV, delete failed, vhd = %s, rc = %d",
                        p.vhd.c_str(), del);
            CleanIncFolder(FolderOf(p.vhd));
        }
        if (CheckFileExists(p.vhd.c_str())) keptPairs.push_back(p);
    }
    if (!pairs.empty()) {
        rc = _WritePendingDelPair(*ctx, keptPairs);
        if (rc != ERROR_SUCCESS) return rc;
    }

    rc = SnapshotImages(ctx->vm.get(), ctx->s1Guid, ctx->s1Images, nullptr);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"BeginDeleteSnapshot_HyperV, Get snapshot of S1 failed, rc = %d", rc);
        return rc;
    }
    rc = SnapshotImages(ctx->vm.get(), ctx->s1BootableGuid, ctx->s1BootableImages, nullptr);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"BeginDeleteSnapshot_HyperV, Get snapshot of S1_boot failed, rc = %d", rc);
        return rc;
    }
    std::wstring parent;
    rc = SnapshotImages(ctx->vm.get(), ctx->s2Guid, ctx->s2Images, &parent);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"BeginDeleteSnapshot_HyperV, Get snapshot of S2 failed, rc = %d", rc);
        return rc;
    }
    if (!IsEqualNoCase(parent, ctx->s1Guid)) {
        log.Log(kLogError, kEInvalidArg, L"BeginDeleteSnapshot_HyperV, S2's parent is not S1, parent = %s",
                parent.c_str());
        return kEInvalidArg;
    }
    *context = ctx.release();
    return ERROR_SUCCESS;
}

DWORD End(DeleteSnapshotContext& ctx) {
    (void)ResolveMergedDisks(ctx);

    std::vector<std::wstring> meta = SessionFolders(ctx.s1Images, false);
    for (const std::wstring& f : SessionFolders(ctx.s1BootableImages, true)) AddOnce(meta, f);
    DeleteSessionMetaFiles(meta);

    const bool win7Plus = HA_IsHostOSGreaterEqual(6, 1, 0, 0) != FALSE;

    const std::vector<std::wstring> s2Folders = SessionFolders(ctx.s2Images, true);
    if (!s2Folders.empty()) {
        bool shared = false;
        const bool s1HasVhd = std::any_of(ctx.s1Images.begin(), ctx.s1Images.end(),
                                          [](const std::wstring& i) { return IsVhd(i) && CheckFileExists(i.c_str()); });
        for (const std::wstring& f : SessionFolders(ctx.s1Images, false)) {
            if (IsEqualNoCase(f, s2Folders.front())) {
                shared = true;
            } else if (s1HasVhd) {
                CopySessionMetaFiles(s2Folders.front(), f);
            }
        }
        if (!win7Plus && !shared && std::none_of(s2Folders.begin(), s2Folders.end(), [](const std::wstring& f) {
                return FolderHolds(f, L"*.vhd");
            })) {
            DeleteSessionMetaFiles(s2Folders);
            (void)_AddPendingDelFolderToCfgFile(ctx, ImageFolders(ctx.s2Images));
        }
    }
    if (win7Plus) {
        std::vector<std::wstring> queued;
        for (const std::wstring& f : ImageFolders(ctx.s1BootableImages)) {
            if (!FolderHolds(f, L"*.vhd") && !FolderHolds(f, L"*000000000000.avhd"))
                _DeleteFileByPattern(f, L"*.avhd");
            else
                queued.push_back(f);
            if (FolderIsEmpty(f)) (void)plat::Fs().RemoveDirectory(f);
        }
        (void)_AddPendingDelFolderToCfgFile(ctx, queued);
    }
    for (const std::wstring& f : ImageFolders(ctx.s1Images)) CleanIncFolder(f);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD BeginDeleteSnapshot_HyperV(const wchar_t* vmGuid, const wchar_t* s1Guid, const wchar_t* s1BootableGuid,
                                            const wchar_t* s2Guid, void** context) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        DWORD rc;
        try {
            rc = Begin(vmGuid, s1Guid, s1BootableGuid, s2Guid, context);
        } catch (...) {
            rc = 0xFFFFFFFFu;
        }
        GetModuleLog().Log(kLogInfo, rc, L"BeginDeleteSnapshot_HyperV, end, rc = %d, ctx = 0x%p", rc,
                           context ? *context : nullptr);
        return rc;
    });
}

extern "C" DWORD EndDeleteSnapshot_HyperV(void* context, bool succeeded) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"EndDeleteSnapshot_HyperV, begin, ctx = 0x%p, bSucc = %d", context, succeeded ? 1 : 0);
        if (!context) return kEInvalidArg;
        std::unique_ptr<DeleteSnapshotContext> ctx(static_cast<DeleteSnapshotContext*>(context));
        log.Log(kLogInfo, 0, L"EndDeleteSnapshot_HyperV, VmGuid = %s", ctx->vmGuid.c_str());
        DWORD rc = ERROR_SUCCESS;
        if (succeeded) {
            try {
                rc = End(*ctx);
            } catch (...) {
                rc = 0xFFFFFFFFu;
            }
        }
        ctx.reset();
        log.Log(kLogInfo, rc, L"EndDeleteSnapshot_HyperV, end, rc = %d", rc);
        return rc;
    });
}
