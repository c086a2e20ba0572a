// ArchiveRunner "<archive job script>"
//
// Reads the encrypted archive job script, holds the machine-wide mutex of its
// job type (archive, restore, purge or catalog synchronisation) while it
// runs, and reports its end in the job monitor of the script's job id.
//
// An archive job archives the files its source list names: the UTF-16LE text
// file "ArchiveSources-<job id as %08u>.txt" beside the script, one Windows
// path a line in drive form (C:\data\a.txt), read through the drive table
// (the store's catalog keeps files by drive and folder). It opens the cloud
// session with the script's record, archives each file as one data stream in
// blocks of kBlockSize bytes (the files of different folders side by side,
// those of one folder one after the other in their order), and closes the
// session. Without a source list there is nothing to archive and the job
// ends at once. The monitor shows status 1 when
// every file was archived, 3 when one failed (the job goes on with the next
// file where the store allows it).
//
// A restore job restores the lines of "ArchiveRestores-<job id as %08u>.txt"
// beside the script (UTF-16LE), each "<source path>\t<version>\t<target
// path>": the data stream of that version (1 the oldest kept, 0 the newest the
// local catalog's master file keeps) of the archived
// source file is written whole to the target path (a temporary file, flushed
// and renamed over it once whole, so a failed or killed restore leaves no
// partial target; the flushes of many files go out together), with the
// modification time and permission bits the archive job recorded in the
// version's standard information (a read-only file also as the read-only
// attribute; set-id and sticky bits are never restored). A catalog sync job
// rebuilds the local catalog "<installation>\Catalog\<node>\<identity>" of
// this machine from the destination (an archive job gives a destination
// without an identity file a fresh identity, so that a catalog never
// describes another destination's data) and names that folder, one line, in
// the UTF-16LE file "ArchiveCatalog-<job id as %08u>.txt" beside the script.
// A purge job drops, from every file of that catalog,
// the versions beyond the script's number to keep (usRestPoint), locally and
// at the destination; it holds the archive and catalog sync jobs' mutexes as
// well, since those rewrite the same master files, and fails when one of
// them runs. All report like the archive job.
//
// Exit codes: 0 the job ended and reported its end; 2 the script could not be
// read (nothing reported); 183 a job of the same type runs already (nothing
// reported); 87 a bad command line or job type.
//
// Tests: when NOX_ARCHIVERUNNER_PAUSE_FILE names a file, the program waits
// (at most a minute) for that file to exist before it reports its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ArchiveJobScript.h"
#include "ArchiveStoreExports.h"
#include "ArchiveStoreInterfaces.h"
#include "CoreApiArchiveHost.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobScript.h"
#include "CoreApiJobScriptLayout.h"
#include "CoreApiJobs.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "SystemInfo.h"
#include "Files.h"
#include "Helpers.h"
#include "KernelObjects.h"
#include "RunTogether.h"
#include "Secret.h"
#include "Text.h"
#include "Time.h"
#include "UniqueFd.h"
#include "XmlKit.h"

namespace {

constexpr DWORD kLayoutId = 102;
constexpr DWORD kRuleId = 103;
constexpr uint64_t kMaxScriptSize = 16u << 20;
constexpr uint32_t kStatusFinished = 1;
constexpr uint32_t kStatusFailed = 3;
constexpr int kExitNoScript = 2;
// Bytes per block of an archived file's data stream (divides 65,536).
constexpr uint32_t kBlockSize = 4096;
// The store's write buffer (GetBuffer) holds this many bytes.
constexpr uint32_t kStoreBufferSize = 1048576;
constexpr uint64_t kMaxSourceListSize = 64u << 20;
// Files a restore job restores side by side: from a folder, where each file
// mostly waits for its flush; from a cloud destination, where each file waits
// on a few round trips to a service that answers many at once.
constexpr size_t kRestoreThreads = 8;
// Write jobs an archive job runs side by side, each on runs of files of its own.
constexpr size_t kArchiveLanes = 4;
// The fewest distinct files of one folder a write job takes at a time.
constexpr size_t kArchiveRunFiles = 4;
// Restored files flushed as one group: so many, or so many bytes, written
// and waiting; the writers wait while twice as many files wait.
constexpr size_t kFlushGroupFiles = 128;
constexpr uint64_t kFlushGroupBytes = uint64_t{256} << 20;
constexpr size_t kMaxPendingFiles = 2 * kFlushGroupFiles;
constexpr size_t kCloudRestoreThreads = 32;
constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeArchive = 0x20;
// The standard information's second caller value: this bit, then the file's
// permission bits (the low nine) as the archive job found them.
constexpr uint32_t kModeStored = 0x80000000u;

const wchar_t* LayoutResource(DWORD id) {
    static const std::wstring layout = coreapi_layout::LayoutText();
    if (id == kLayoutId) return layout.c_str();
    if (id == kRuleId) return coreapi_layout::kRules;
    return nullptr;
}

// The archive record read from its script; released with the object.
class ArchiveScript {
public:
    ArchiveScript() = default;
    ~ArchiveScript() {
        if (handle_) XmlKitReleaseStruct(handle_);
    }
    ArchiveScript(const ArchiveScript&) = delete;
    ArchiveScript& operator=(const ArchiveScript&) = delete;

    bool Read(const std::wstring& path) {
        uint64_t size = 0;
        std::string blob;
        if (plat::GetFileSize64(path, &size) || size > kMaxScriptSize || plat::ReadWholeFile(path, &blob)) return false;
        DWORD length = static_cast<DWORD>(blob.size());
        const bool decrypted = QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &length) == 0;
        const int rc = decrypted ? XmlKitXmlTextToStruct(LayoutResource, kLayoutId, kRuleId, L"_QXARCHIVEJOBSCRIPT",
                                                         reinterpret_cast<const BYTE*>(blob.data()), length, &handle_)
                                 : -1;
        plat::WipeSecret(blob.data(), blob.size());
        void* rec = nullptr;
        DWORD recSize = 0;
        if (rc != 0 || XmlKitGetStructBuffer(handle_, &rec, &recSize) != 0 || recSize != sizeof(_QXARCHIVEJOBSCRIPT))
            return false;
        record_ = static_cast<_QXARCHIVEJOBSCRIPT*>(rec);
        return true;
    }
    _QXARCHIVEJOBSCRIPT& Record() { return *record_; }

private:
    void* handle_ = nullptr;
    _QXARCHIVEJOBSCRIPT* record_ = nullptr;
};

const wchar_t* MutexOfType(uint32_t type) {
    switch (type) {
        case kJobTypeArchive:
            return kArchiveJobMutexName;
        case kJobTypeArchiveRestore:
            return kArchiveRestoreJobMutexName;
        case kJobTypeArchivePurge:
            return kArchivePurgeJobMutexName;
        case kJobTypeArchiveCatalogSync:
            return kArchiveCatalogSyncJobMutexName;
        default:
            return nullptr;
    }
}

// The non-empty lines of a job list; false when it exists but cannot be read.
bool ReadSourceList(const std::wstring& path, std::vector<std::wstring>* files) {
    files->clear();
    uint64_t size = 0;
    if (plat::GetFileSize64(path, &size)) return !plat::PathExists(path);
    std::string bytes;
    if (size > kMaxSourceListSize || plat::ReadWholeFile(path, &bytes) || bytes.size() % 2) return false;
    const bool bom = bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0;
    const std::wstring text = plat::FromUtf16LeBytes(bytes.data() + (bom ? 2 : 0), bytes.size() - (bom ? 2 : 0));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (!line.empty()) files->push_back(line);
        start = end + 1;
    }
    return true;
}

// Reads up to n bytes; false on a read error.
bool ReadFull(int fd, BYTE* out, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
        const ssize_t r = ::read(fd, out + *got, n - *got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return true;
}

// Sends the stream's blocks to the store, one store buffer at a time.
bool WriteStream(IFileStoreApp* app, int fd, uint64_t size) {
    uint64_t offset = 0;
    uint32_t block = 0;
    while (offset < size) {
        std::unique_ptr<BYTE[]> buffer(app->GetBuffer());
        if (!buffer) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kStoreBufferSize, size - offset));
        size_t got = 0;
        // A file that shrank while it was read is refused: its blocks would not match its header.
        if (!ReadFull(fd, buffer.get(), want, &got) || got != want) return false;
        std::vector<DWORD> numbers((got + kBlockSize - 1) / kBlockSize);
        for (DWORD& n : numbers) n = block++;
        if (!app->WriteFile(buffer.get(), static_cast<int64_t>(got), numbers.data(),
                            static_cast<DWORD>(numbers.size())))
            return false;
        offset += got;
    }
    return true;
}

ArchiveFileTime ToArchiveTime(const struct timespec& ts) {
    const uint64_t t = plat::FileTimeToU64(plat::TimespecToFileTime(ts));
    return {static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
}

// The permission bits a restored file gets: those archived with it (never the
// set-id or sticky bits), else read-write for all but the umask's, without
// the write bits when it was archived read-only.
mode_t RestoredMode(const StandardInfo& info) {
    if (info.m_dwCallerValue2 & kModeStored) return static_cast<mode_t>(info.m_dwCallerValue2 & 0777);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = 0666 & ~mask;
    if (info.dwFileAttributes & kAttributeReadOnly) mode &= ~mode_t{0222};
    return mode;
}

// Archives one file as one version of one data stream; false when it failed.
bool ArchiveOne(IFileStoreApp* app, const std::wstring& source) {
    std::string host;
    if (plat::MapPath(source, &host) != 0) {
        QxARCHLog(1, L"ArchiveRunner: the path %s cannot be mapped", source.c_str());
        return false;
    }
    const plat::UniqueFd file(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QxARCHLog(1, L"ArchiveRunner: the file %s cannot be read", source.c_str());
        return false;
    }
    WriteInit init;
    std::memset(&init, 0, sizeof init);
    init.BlockSize = kBlockSize;
    if (!plat::ToU16Field(source, init.SourceFileAbsolutePath, 512)) {
        QxARCHLog(1, L"ArchiveRunner: the path %s is too long", source.c_str());
        return false;
    }
    if (!app->CreateFileW(init)) {
        const DWORD error = app->getErrorVal();
        QxARCHLog(1, L"ArchiveRunner: the archive of %s cannot start, error %u", source.c_str(), error);
        app->InitFileStore();
        return false;
    }
    StandardInfo info;
    std::memset(&info, 0, sizeof info);
    info.m_ullCallerValue3 = static_cast<uint64_t>(st.st_size);
    info.m_stModifiedDateTime = ToArchiveTime(st.st_mtim);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    info.m_stArchivedTime = ToArchiveTime(now);
    info.dwFileAttributes = kAttributeArchive | ((st.st_mode & 0222) == 0 ? kAttributeReadOnly : 0);
    info.m_dwCallerValue2 = kModeStored | (st.st_mode & 0777);
    app->InitStandardInfo(info);
    app->EndStandardInfo();
    FMBlockHeader header;
    std::memset(&header, 0, sizeof header);
    header.DataBlockSizeInBytes = static_cast<uint64_t>(st.st_size);
    header.IsResident = 0;
    header.BlockType = 0x80;  // the unnamed data stream
    const std::u16string name = u"$DATA";
    std::memcpy(header.BlockName, name.data(), name.size() * sizeof(char16_t));
    bool ok = app->InitBlockWrite(header) != FALSE;
    if (ok) {
        ::StartBlockWrite start{};
        app->StartBlockWrite(start);
        ok = WriteStream(app, file.Get(), static_cast<uint64_t>(st.st_size));
        app->EndBlockWrite();
    }
    // CloseFile also ends a file whose blocks failed; it fails then and stores nothing new.
    ok = app->CloseFile() != FALSE && ok;
    app->InitFileStore();
    if (!ok) QxARCHLog(1, L"ArchiveRunner: the archive of %s failed", source.c_str());
    return ok;
}

// A restored version written whole under its temporary name beside its
// target, not yet durable: the open file (its flush reports any write-back
// error since the writes), the temporary's and the target's paths.
struct Restored {
    std::unique_ptr<plat::IFile> file;
    std::wstring temporary, target;
    uint64_t size = 0;
};

// The data stream of one archived version, written to a temporary file beside
// the target with the version's time and permissions, its write-back started;
// PutInPlace flushes it and renames it over the target. The files go through
// the files layer, whose index of each folder's names then follows this job's
// own changes: the look-up of the next target in a folder of many files finds
// it current instead of reading the folder again.
// The target's folder is made first unless makeFolder is false (an earlier
// line of the job made it or found it).
bool WriteRestored(const std::wstring& source, uint32_t version, const std::wstring& target, bool makeFolder,
                   Restored* restored) {
    FileRestoreInit init;
    std::memset(&init, 0, sizeof init);
    init.Version = version;
    if (version == 0 || !plat::ToU16Field(source, init.SourceFileAbsolutePath, 512)) return false;
    const std::wstring parent = plat::ParentPath(target);
    if (makeFolder && !parent.empty() && plat::CreateDirectoryTree(parent) != 0) {
        QxARCHLog(1, L"ArchiveRunner: the restore target %s cannot be made", target.c_str());
        return false;
    }
    IFileRestoreApp* app = InitFileRestore(&init);
    if (!app) {
        QxARCHLog(1, L"ArchiveRunner: version %u of %s cannot be restored", version, source.c_str());
        return false;
    }
    restored->target = target;
    restored->temporary = target + L".nox-restore.tmp";
    std::vector<RestoreBlockEntry*>* list = nullptr;
    bool ok = app->GetBlockList(&list) && list;
    bool found = false;
    std::unique_ptr<plat::IFile>& out = restored->file;
    for (size_t k = 0; ok && k < list->size(); ++k) {
        const FMBlockHeader* h = (*list)[k]->Header;
        if (h->BlockType != 0x80 || plat::FromU16Field(h->BlockName, 260) != L"$DATA") continue;
        found = true;
        const uint64_t size = h->DataBlockSizeInBytes;
        restored->size = size;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
        mode.permissions = 0600;
        // What a killed run left at the temporary name is truncated; a link
        // there (never followed) or another entry that cannot be opened as a
        // file is removed once and the file made anew.
        DWORD opened =
            size > (uint64_t{1} << 50) ? ERROR_FILE_TOO_LARGE : plat::Fs().Open(restored->temporary, mode, &out);
        if (opened != ERROR_SUCCESS && opened != ERROR_FILE_TOO_LARGE &&
            plat::Fs().Delete(restored->temporary) == ERROR_SUCCESS)
            opened = plat::Fs().Open(restored->temporary, mode, &out);
        int blockSize = 0;
        if (opened != ERROR_SUCCESS || out->SetSize(size) != ERROR_SUCCESS ||
            app->restoreDataInit((*list)[k], &blockSize) != 0 || blockSize <= 0) {
            ok = false;
            break;
        }
        for (;;) {
            int start = 0, count = 0;
            BYTE* data = nullptr;
            const int rc = app->getNextFileFragment(&start, &count, &data);
            if (rc == 1) break;
            if (rc != 0 || start < 0 || count < 0 || !data) {
                ok = false;
                break;
            }
            const uint64_t offset = h->IsResident ? 0 : uint64_t(start) * uint64_t(blockSize);
            if (offset > size) {
                ok = false;
                break;
            }
            const uint64_t length =
                std::min<uint64_t>(h->IsResident ? size : uint64_t(count) * blockSize, size - offset);
            if (plat::WriteAll(*out, offset, data, static_cast<size_t>(length)) != ERROR_SUCCESS) {
                ok = false;
                break;
            }
            if (h->IsResident) break;
        }
        app->restoreDataEnd();
        break;
    }
    // The version's modification time and permissions, set once its bytes are written.
    StandardInfo info;
    std::memset(&info, 0, sizeof info);
    ok = ok && found && app->GetSTDInfo(&info);
    EndFileRestore(&app);
    if (ok) {
        const FILETIME modified{info.m_stModifiedDateTime.dwLowDateTime, info.m_stModifiedDateTime.dwHighDateTime};
        const struct timespec times[2] = {{0, UTIME_OMIT}, plat::FileTimeToTimespec(modified)};
        const int fd = out->NativeHandle();
        ok = ::futimens(fd, times) == 0 && ::fchmod(fd, RestoredMode(info)) == 0;
    }
    // The data goes to the disk while the files after it are written; the
    // flush before the rename then waits for little.
    if (ok) out->StartWriteBack(0, restored->size);
    if (out && !ok) {
        out.reset();
        (void)plat::Fs().Delete(restored->temporary);
    }
    if (!ok) QxARCHLog(1, L"ArchiveRunner: the restore of %s to %s failed", source.c_str(), target.c_str());
    return ok;
}

// A written version flushed, closed and renamed over its target, so that the
// target holds the old file or the whole new one; the temporary goes when
// either fails. The caller makes the rename durable with the target's folder.
bool PutInPlace(Restored& restored) {
    bool ok = restored.file->Sync() == ERROR_SUCCESS;
    restored.file.reset();
    ok = ok && plat::Fs().Rename(restored.temporary, restored.target, true) == ERROR_SUCCESS;
    if (!ok) {
        (void)plat::Fs().Delete(restored.temporary);
        QxARCHLog(1, L"ArchiveRunner: the restored file %s cannot be put in place", restored.target.c_str());
    }
    return ok;
}

// Opens the log and the cloud session for a job; false when the session failed.
bool OpenJob(_QXARCHIVEJOBSCRIPT& job) {
    InitQxARCHLog(L"ArchiveRunner", static_cast<int32_t>(job.ulShrMemID));
    uint32_t error = 0;
    if (InitCloudSessionEx(&job, &error)) return true;
    QxARCHLog(1, L"ArchiveRunner: the cloud session cannot be opened, error %u", error);
    BLOCKSTORE_DeInitVTQ();
    DeInitQxARCHLog();
    return false;
}

// The job's progress in its monitor: the units done of the job's total (bytes
// of an archive job, files of a restore job) and the milliseconds since start.
class Progress {
public:
    Progress(DWORD jobId, uint64_t total) : total_(total), start_(GetTickCount64()) {
        if (CreateIJobMonitor(jobId, &monitor_) != 0) monitor_ = nullptr;
        Add(0);
    }
    ~Progress() {
        if (monitor_) monitor_->Release();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Add(uint64_t units) {
        done_ += units;
        if (!monitor_) return;
        _QXJOBMONITOR u{};
        u.ulUpdateMask = kJmUpdateProgress;
        u.ullValue1 = done_;
        u.ullValue2 = total_;
        u.ullValue4 = GetTickCount64() - start_;
        monitor_->Update(&u);
    }

private:
    IQxJobMonitor* monitor_ = nullptr;
    uint64_t total_, done_ = 0, start_;
};

uint64_t SizeOf(const std::wstring& source) {
    std::string host;
    struct stat st {};
    return plat::MapPath(source, &host) == 0 && ::stat(host.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void CloseJob() {
    CloseCloudSession();
    BLOCKSTORE_DeInitVTQ();
    DeInitQxARCHLog();
}

// This machine's name as the archive store keeps its files under.
std::wstring NodeName() {
    wchar_t buffer[260] = {};
    std::wstring node = QxArchiveGetDNSHostName(buffer) == 1 ? std::wstring(buffer) : std::wstring();
    return node.empty() ? plat::GetComputerName() : node;
}

// This machine's local catalog of the open destination:
// <installation>\Catalog\<node>[\<destination identity>], where the archive
// job keeps it.
std::wstring LocalCatalogRoot(const std::wstring& scriptPath) {
    std::wstring root = plat::ParentPath(scriptPath) + L"\\Catalog\\" + NodeName();
    std::wstring guid;
    if (GetGUIDFromArchiveDest(guid) == 1) root += L"\\" + guid;
    return root;
}

// The number of versions of an archived source file ("X:\folders\name") the
// master file of the local catalog keeps: the newest is that number (1 the
// oldest kept); 0 when the catalog does not know the file. A version file an
// interrupted archive left before its master named it is not counted.
uint32_t KeptVersions(const std::wstring& catalogRoot, const std::wstring& source) {
    if (source.size() < 3 || source[1] != L':') return 0;
    FileCatalogInit record;
    std::memset(&record, 0, sizeof record);
    if (!plat::ToU16Field(catalogRoot + L"\\" + source.substr(0, 1) + source.substr(2),
                          record.m_szSourceFileAbsolutePath, 1024))
        return 0;
    tagIFileCatalog* catalog = InitFileCatalog(&record);
    if (!catalog) return 0;
    int count = 0;
    const bool read = catalog->GetVersionCount(&count);
    catalog->CloseCatalog();
    EndFileCatalog(&catalog);
    return read && count > 0 ? static_cast<uint32_t>(count) : 0;
}

// The restore job: true when every listed restore succeeded.
bool RunRestore(_QXARCHIVEJOBSCRIPT& job, const std::wstring& scriptPath) {
    std::vector<std::wstring> lines;
    const std::wstring folder = plat::ParentPath(scriptPath);
    if (!ReadSourceList(plat::JoinPath(folder, plat::Format(L"ArchiveRestores-%08u.txt", job.ulShrMemID)), &lines)) {
        std::fprintf(stderr, "ArchiveRunner: the restore list cannot be read\n");
        return false;
    }
    if (lines.empty()) return true;
    if (!OpenJob(job)) return false;
    const std::wstring catalogRoot = LocalCatalogRoot(scriptPath);
    Progress progress(job.ulShrMemID, lines.size());
    // A line waits for the lines before it that name its source (the versions
    // of one file share its data file) or its target, so that those run in
    // their order; all others run side by side, each file whole and flushed
    // before it is put in place.
    constexpr size_t kNone = SIZE_MAX;
    struct Line {
        std::wstring source, target;
        uint32_t version = 0;
        bool valid = false;
        size_t afterSource = kNone, afterTarget = kNone;
    };
    std::vector<Line> work(lines.size());
    std::map<std::wstring, size_t> lastSource, lastTarget;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::wstring& line = lines[i];
        const size_t a = line.find(L'\t');
        const size_t b = a == std::wstring::npos ? a : line.find(L'\t', a + 1);
        const std::wstring number = b == std::wstring::npos ? L"" : line.substr(a + 1, b - a - 1);
        if (number.empty() || number.size() > 9 || number.find_first_not_of(L"0123456789") != std::wstring::npos)
            continue;
        Line& l = work[i];
        l.source = line.substr(0, a);
        l.target = line.substr(b + 1);
        l.version = static_cast<uint32_t>(std::wcstoul(number.c_str(), nullptr, 10));
        l.valid = true;
        const auto chain = [i](std::map<std::wstring, size_t>& last, const std::wstring& key, size_t* after) {
            auto [at, fresh] = last.try_emplace(plat::ToUpper(key), i);
            if (!fresh) *after = std::exchange(at->second, i);
        };
        chain(lastSource, l.source, &l.afterSource);
        chain(lastTarget, l.target, &l.afterTarget);
    }
    // Written files are flushed in groups on a thread of their own while the
    // next ones are written: the flushes of a group, issued together, share
    // the file system's journal commits. Each file is renamed over its target
    // once its own flush returned.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char> written(work.size(), 0), placed(work.size(), 0);
    std::vector<std::pair<size_t, Restored>> pending;  // written, waiting for their flush
    uint64_t pendingBytes = 0;
    size_t waitingForPlace = 0;  // threads that wait for a line of the pending group
    bool writersEnded = false;
    bool flushAlone = false;  // no flushing thread: each writer flushes its own files
    std::set<std::wstring> folders;
    std::set<std::wstring> madeFolders;  // made or found by a line, in upper case
    size_t next = 0;
    bool ok = true;
    const auto restoreLines = [&](size_t) -> DWORD {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (next == work.size()) return 0;
                i = next++;
                // Lines are taken in their order: the ones waited for were taken before, by threads that never
                // wait for a later line. A source's earlier line must be written (its data file read), a
                // target's earlier line in place.
                const Line& l = work[i];
                const auto ready = [&] {
                    return (l.afterSource == kNone || written[l.afterSource]) &&
                           (l.afterTarget == kNone || placed[l.afterTarget]) && pending.size() < kMaxPendingFiles;
                };
                if (!ready()) {
                    ++waitingForPlace;
                    changed.notify_all();
                    changed.wait(lock, ready);
                    --waitingForPlace;
                }
            }
            Line& l = work[i];
            bool restored = false;
            Restored file;
            if (!l.valid) {
                QxARCHLog(1, L"ArchiveRunner: a restore line is not <source>\t<version>\t<target>");
            } else {
                // Version 0: the newest the catalog keeps.
                if (l.version == 0 && (l.version = KeptVersions(catalogRoot, l.source)) == 0)
                    QxARCHLog(1, L"ArchiveRunner: the catalog keeps no version of %s", l.source.c_str());
                const std::wstring folderKey = plat::ToUpper(plat::ParentPath(l.target));
                bool made = false;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    made = madeFolders.count(folderKey) != 0;
                }
                restored = WriteRestored(l.source, l.version, l.target, !made, &file);
                if (restored && !made) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    madeFolders.insert(folderKey);
                }
            }
            if (restored && flushAlone) {
                restored = PutInPlace(file);
                const std::lock_guard<std::mutex> lock(mutex);
                written[i] = placed[i] = 1;
                ok = restored && ok;
                if (restored) folders.insert(plat::ParentPath(file.target));
                progress.Add(1);
            } else {
                const std::lock_guard<std::mutex> lock(mutex);
                written[i] = 1;
                if (restored) {
                    pendingBytes += file.size;
                    pending.emplace_back(i, std::move(file));
                } else {
                    placed[i] = 1;
                    ok = false;
                    progress.Add(1);
                }
            }
            changed.notify_all();
        }
    };
    // Flushes and renames the pending files a group at a time: a full group,
    // or what is pending once a line waits for one of them or the writers ended.
    const auto putInPlace = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] {
                return writersEnded || waitingForPlace > 0 || pending.size() >= kFlushGroupFiles ||
                       pendingBytes >= kFlushGroupBytes;
            });
            if (pending.empty()) {
                if (writersEnded) return;
                // Threads wait for lines still being written; they wake this one when they are pending.
                changed.wait(lock, [&] { return writersEnded || !pending.empty(); });
                continue;
            }
            std::vector<std::pair<size_t, Restored>> group = std::move(pending);
            pending.clear();
            pendingBytes = 0;
            lock.unlock();
            std::vector<char> put(group.size(), 0);
            (void)plat::RunTogether(group.size(), [&](size_t k) -> DWORD {
                put[k] = PutInPlace(group[k].second) ? 1 : 0;
                return 0;
            });
            lock.lock();
            for (size_t k = 0; k < group.size(); ++k) {
                placed[group[k].first] = 1;
                ok = put[k] && ok;
                if (put[k]) folders.insert(plat::ParentPath(group[k].second.target));
                progress.Add(1);
            }
            changed.notify_all();
        }
    };
    std::thread flusher;
    try {
        flusher = std::thread(putInPlace);
    } catch (const std::system_error&) {
        flushAlone = true;
    }
    const size_t threads = job.dwDestType == kArchiveDestDisk ? kRestoreThreads : kCloudRestoreThreads;
    (void)plat::RunTogether(threads, threads, restoreLines);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        writersEnded = true;
    }
    changed.notify_all();
    if (flusher.joinable()) flusher.join();
    // The renames made durable, a folder once, side by side (best effort:
    // the targets are whole either way).
    const std::vector<std::wstring> renamed(folders.begin(), folders.end());
    (void)plat::RunTogether(renamed.size(), [&](size_t i) -> DWORD {
        (void)plat::Fs().SyncDirectory(renamed[i]);
        return 0;
    });
    CloseJob();
    return ok;
}

// The catalog sync job: this machine's local catalog brought up to date from the destination.
bool RunCatalogSync(_QXARCHIVEJOBSCRIPT& job, const std::wstring& scriptPath) {
    if (!OpenJob(job)) return false;
    std::wstring cloudRoot = L"\\\\" + NodeName();
    std::wstring localRoot = LocalCatalogRoot(scriptPath);
    bool ok = plat::CreateDirectoryTree(localRoot) == 0;
    if (ICatalogSyncMgr* sync = ok ? InitCSM() : nullptr) {
        ok = sync->InitCatalogSyncMgr(cloudRoot, localRoot) && sync->DoCatalogSync(1, 0) == 0;
        sync->DeInitCatalogSyncMgr();
        EndCSM(&sync);
    } else {
        ok = false;
    }
    if (!ok) QxARCHLog(1, L"ArchiveRunner: the catalog sync failed");
    // The caller lists the files of this destination's catalog, not those of
    // every destination this machine archived to.
    const std::wstring named =
        plat::JoinPath(plat::ParentPath(scriptPath), plat::Format(L"ArchiveCatalog-%08u.txt", job.ulShrMemID));
    if (plat::WriteFileAtomic(named, "\xFF\xFE" + plat::ToUtf16LeBytes(localRoot + L"\r\n"), 0600) != 0) {
        QxARCHLog(1, L"ArchiveRunner: the catalog folder cannot be named in %s", named.c_str());
        ok = false;
    }
    CloseJob();
    return ok;
}

// The purge job: true when every file of the catalog was purged as far as it should be.
bool RunPurge(_QXARCHIVEJOBSCRIPT& job, const std::wstring& scriptPath) {
    // An archive or catalog sync job rewrites the master files the purge
    // rewrites; while the purge runs they find their mutex taken and end.
    std::unique_ptr<plat::NamedMutex> archive, sync;
    bool archiveRuns = false, syncRuns = false;
    const bool held =
        plat::NamedMutex::Create(kArchiveJobMutexName, true, &archive, &archiveRuns) == 0 && !archiveRuns &&
        plat::NamedMutex::Create(kArchiveCatalogSyncJobMutexName, true, &sync, &syncRuns) == 0 && !syncRuns;
    if (!held) {
        std::fprintf(stderr, "ArchiveRunner: an archive or catalog sync job runs; nothing purged\n");
        if (archive && !archiveRuns) archive->Release();
        return false;
    }
    bool ok = false;
    if (OpenJob(job)) {
        if (!InitAsyncMetdataUploadMgr(plat::ParentPath(scriptPath).c_str())) {
            QxARCHLog(1, L"ArchiveRunner: the pending uploads cannot be read");
        } else {
            uint32_t files = 0, versions = 0;
            ok = PurgeArchivedVersions(&files, &versions) != FALSE;
            QxARCHLog(1, L"ArchiveRunner: %u versions of %u files purged", versions, files);
            if (!ok) QxARCHLog(1, L"ArchiveRunner: the purge failed");
            DeInitAsyncMetdataUploadMgr();
        }
        CloseJob();
    }
    sync->Release();
    archive->Release();
    return ok;
}

// The destination's identity for an archive job. A destination without one
// (new, or emptied and put in the place of the one archived to, as when a
// disk is replaced) gets a fresh identity, which names a new local catalog
// folder: the kept catalog describes another destination's data and is left
// alone. A destination whose identity cannot be read is not archived to.
bool TakeDestinationIdentity() {
    std::wstring guid;
    if (GetGUIDFromArchiveDest(guid) == 1) return true;
    tagIDestinationChngMngt* manager = InitDestinationChngMngt();
    if (!manager) return false;
    DestinationGuidRecord record{};
    const int answer = manager->CheckDestination(&record);
    bool ok = false;
    if (answer == 2) {
        GUID fresh{};
        NewGuid(fresh);
        std::memset(&record, 0, sizeof record);
        ok = plat::ToU16Field(GuidToBracedUpper(fresh), record.GuidText, 40) &&
             manager->WriteDestinationGuid(&record) == 0 && GetGUIDFromArchiveDest(guid) == 1;
        QxARCHLog(1, L"ArchiveRunner: the destination has no identity; it is now %s", guid.c_str());
    }
    if (!ok) QxARCHLog(1, L"ArchiveRunner: the destination's identity cannot be read or written (%d)", answer);
    EndDestinationChngMngt(&manager);
    return ok;
}

// The listed files by folder: the folders in the order of their first file,
// each with its files in their order.
std::vector<std::vector<std::wstring>> ByFolder(const std::vector<std::wstring>& files) {
    std::vector<std::vector<std::wstring>> folders;
    std::map<std::wstring, size_t> index;
    for (const std::wstring& source : files) {
        const auto [at, fresh] = index.try_emplace(plat::ToUpper(plat::ParentPath(source)), folders.size());
        if (fresh) folders.emplace_back();
        folders[at->second].push_back(source);
    }
    return folders;
}

// The files of one folder in runs of about `size` distinct files, in their
// order; a file listed more than once goes with its first line, so that its
// versions are written by one job in the order listed.
std::vector<std::vector<std::wstring>> InRuns(const std::vector<std::wstring>& folder, size_t size) {
    std::vector<std::vector<std::wstring>> runs;
    std::map<std::wstring, size_t> runOf;
    size_t distinct = 0;
    for (const std::wstring& source : folder) {
        const auto [at, fresh] = runOf.try_emplace(plat::ToUpper(source), 0);
        if (fresh) {
            if (runs.empty() || distinct == size) {
                runs.emplace_back();
                distinct = 0;
            }
            at->second = runs.size() - 1;
            ++distinct;
        }
        runs[at->second].push_back(source);
    }
    return runs;
}

// The listed files as the write jobs take them: each folder's files in runs
// of distinct files, so that a folder of many files is shared out to several
// jobs as folders are; the runs of the largest folders first, each folder's
// in its order.
std::vector<std::vector<std::wstring>> WorkOfJobs(const std::vector<std::wstring>& files, size_t jobs) {
    std::vector<std::vector<std::wstring>> folders = ByFolder(files);
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // A few runs per job, none smaller than a group of commits needs.
    const size_t size = std::max(kArchiveRunFiles, files.size() / (jobs * 4));
    std::vector<std::vector<std::wstring>> work;
    for (const std::vector<std::wstring>& folder : folders)
        for (std::vector<std::wstring>& run : InRuns(folder, size)) work.push_back(std::move(run));
    return work;
}

// Archives the listed files with the cloud session open: true when every one
// was archived. A file's lines go one after the other through one write job,
// in their order, so that its versions are written in the order listed; the
// files of a folder go through a job in runs (WorkOfJobs), and the runs are
// shared out to a few jobs side by side, those of the largest folders first.
// Each job keeps its own order of durable steps for its files (data,
// metadata, then the master that lists them) and touches no file of
// another's; the folders' entries in the catalog and at the destination are
// changed under the locks of the files layer and of the cloud library's
// folders; the pending uploads and the cloud session are the process's.
// A file whose error the store names as final ends every job before its next
// file.
bool ArchiveFiles(DWORD jobId, const std::vector<std::wstring>& files) {
    const std::vector<std::vector<std::wstring>> runs = WorkOfJobs(files, kArchiveLanes);
    const size_t lanes = std::min(kArchiveLanes, runs.size());
    std::vector<IFileStoreApp*> apps(lanes, nullptr);
    for (IFileStoreApp*& app : apps) {
        if ((app = InitFileStore()) == nullptr) break;
        // Each file's metadata goes to the destination while the next one is archived.
        app->OverlapUploads(TRUE);
        // The flushes of many files are shared; each group's versions are listed together.
        app->GroupCommits(TRUE);
    }
    bool ok = std::find(apps.begin(), apps.end(), nullptr) == apps.end();
    uint64_t total = 0;
    for (const std::wstring& source : files) total += SizeOf(source);
    Progress progress(jobId, total);
    std::mutex mutex;
    size_t next = 0;
    bool stop = !ok;
    (void)plat::RunTogether(lanes, [&](size_t lane) -> DWORD {
        IFileStoreApp* app = apps[lane];
        for (;;) {
            size_t run = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (stop || next == runs.size()) return 0;
                run = next++;
            }
            for (const std::wstring& source : runs[run]) {
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (stop) return 0;
                }
                const bool archived = ArchiveOne(app, source);
                const uint64_t size = SizeOf(source);
                const DWORD code = archived ? 0 : app->getErrorVal();
                const std::lock_guard<std::mutex> lock(mutex);
                progress.Add(size);
                if (archived) continue;
                ok = false;
                // The store names the errors after which the next file may still go.
                if (code != 0 && !app->canContinueArchive(code)) stop = true;
            }
        }
    });
    for (IFileStoreApp*& app : apps) {
        if (!app) continue;
        if (!app->EndFileStore()) {
            QxARCHLog(1, L"ArchiveRunner: metadata did not reach the destination; it is sent at the next start");
            ok = false;
        }
        EndFileStore(&app);
    }
    return ok;
}

// The archive job: true when every listed file was archived.
bool RunArchive(_QXARCHIVEJOBSCRIPT& job, const std::wstring& scriptPath) {
    const std::wstring folder = plat::ParentPath(scriptPath);
    std::vector<std::wstring> files;
    if (!ReadSourceList(plat::JoinPath(folder, plat::Format(L"ArchiveSources-%08u.txt", job.ulShrMemID)), &files)) {
        std::fprintf(stderr, "ArchiveRunner: the source list cannot be read\n");
        return false;
    }
    if (files.empty()) return true;
    if (!OpenJob(job)) return false;
    bool ok = false;
    if (!TakeDestinationIdentity()) {
        std::fprintf(stderr, "ArchiveRunner: the destination's identity cannot be read\n");
    } else if (!InitAsyncMetdataUploadMgr(folder.c_str())) {
        QxARCHLog(1, L"ArchiveRunner: the pending uploads cannot be read");
    } else {
        ok = ArchiveFiles(job.ulShrMemID, files);
        DeInitAsyncMetdataUploadMgr();
    }
    CloseJob();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ArchiveRunner <archive job script>\n");
        return ERROR_INVALID_PARAMETER;
    }
    ArchiveScript script;
    if (!script.Read(plat::FromUtf8(argv[1]))) {
        std::fprintf(stderr, "ArchiveRunner: the archive job script cannot be read\n");
        return kExitNoScript;
    }
    _QXARCHIVEJOBSCRIPT& job = script.Record();
    const wchar_t* mutexName = MutexOfType(job.usJobType);
    if (!mutexName) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<plat::NamedMutex> running;
    bool existed = false;
    if (plat::NamedMutex::Create(mutexName, true, &running, &existed) != 0) return ERROR_INVALID_PARAMETER;
    if (existed) return ERROR_ALREADY_EXISTS;

    if (const char* pause = std::getenv("NOX_ARCHIVERUNNER_PAUSE_FILE"))
        for (int i = 0; i < 1200 && ::access(pause, F_OK) != 0; ++i) ::usleep(50 * 1000);

    const std::wstring scriptPath = plat::FromUtf8(argv[1]);
    bool ok = true;
    if (job.usJobType == kJobTypeArchive) ok = RunArchive(job, scriptPath);
    if (job.usJobType == kJobTypeArchiveRestore) ok = RunRestore(job, scriptPath);
    if (job.usJobType == kJobTypeArchiveCatalogSync) ok = RunCatalogSync(job, scriptPath);
    if (job.usJobType == kJobTypeArchivePurge) ok = RunPurge(job, scriptPath);

    IQxJobMonitor* monitor = nullptr;
    if (CreateIJobMonitor(job.ulShrMemID, &monitor) == 0 && monitor) {
        _QXJOBMONITOR u{};
        u.ulUpdateMask = kJmUpdateStatus;
        u.ulJobStatus = ok ? kStatusFinished : kStatusFailed;
        monitor->Update(&u);
        monitor->Release();
    }
    running->Release();
    return 0;
}
