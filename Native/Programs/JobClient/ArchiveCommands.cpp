// The archive commands: a folder's files archived to a folder destination or
// to a cloud container, and restored from it, through CoreApi's archive jobs
// and ArchiveRunner.
//
// A cloud destination is s3://BUCKET[/PREFIX] or azure://CONTAINER[/PREFIX]
// at the service's --endpoint URL, with the account of the --credentials
// file: one line ACCESS_KEY:SECRET (ACCOUNT:KEY for azure), in a file only its
// owner may read; never on the command line or in the environment. PREFIX is
// a folder of the container below which the archive is kept. The job record
// carries the destination as the archive store takes it (destination type 0
// for S3, 1 for Azure), and the store adds the account to the cloud library
// from it.
//
// The archive store keeps files by drive and folder, so the folder must lie
// on a drive of the drive table (its default folders <data root>/drives/X or
// the lines of <data root>/paths.conf). The job's list of files goes beside
// its script in the installation and is removed when the job has ended. An
// archive job runs on this thread; its monitor shows the bytes archived.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ActivitySync.h"
#include "ArchiveJobScript.h"
#include "ClientSupport.h"
#include "CoreApiArchiveJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobs.h"
#include "DataRoot.h"
#include "Files.h"
#include "JobMonitorValues.h"
#include "Secret.h"
#include "SecretInput.h"
#include "Text.h"

namespace jobclient {

namespace {

namespace fs = std::filesystem;
using jobengine::kStatusFailed;
using jobengine::kStatusFinished;
using jobengine::StatusName;

// The drive form of a host folder: "X:\dir\sub" for the drive whose folder holds it.
bool DriveForm(const std::string& hostFolder, std::wstring* windows) {
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        std::error_code ec;
        std::string root = fs::weakly_canonical(plat::PathMap::GetDrive(letter), ec).string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root.empty() || hostFolder.compare(0, root.size(), root) != 0) continue;
        // A drive on the host's root "/" holds every folder, with that separator kept.
        const bool hostRoot = root == "/";
        if (!hostRoot && hostFolder.size() > root.size() && hostFolder[root.size()] != '/') continue;
        std::wstring rest = plat::FromUtf8(hostFolder.substr(hostRoot ? 0 : root.size()));
        for (wchar_t& c : rest)
            if (c == L'/') c = L'\\';
        *windows = std::wstring(1, letter) + L":" + (rest.empty() ? L"\\" : rest);
        return true;
    }
    return false;
}

// Says that a folder lies on no drive, and the line of the drive table that
// would put it on one: a letter no line names yet, for the folder's parent
// (so that the folder is a folder of that drive, not its root).
void OffTheDrives(const char* command, const std::string& hostFolder) {
    wchar_t letter = 0;
    for (wchar_t l = L'D'; l <= L'Z' && !letter; ++l)
        if (!plat::PathMap::HasDrive(l)) letter = l;
    const std::string parent = fs::path(hostFolder).parent_path().string();
    std::fprintf(stderr,
                 "JobClient %s: %s lies on no drive of the drive table; add a line \"%c: = %s\" to %s/paths.conf\n",
                 command, hostFolder.c_str(), letter ? static_cast<char>(letter) : 'X',
                 parent.empty() ? "/" : parent.c_str(), plat::DataRoot().c_str());
}

std::string HostFolder(const std::string& folder) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    return p.string();
}

// A job list beside the scripts: UTF-16LE with its byte order mark, one line each.
bool WriteList(const std::wstring& install, const wchar_t* name, DWORD id, const std::vector<std::wstring>& lines) {
    std::wstring text;
    for (const std::wstring& l : lines) text += l + L"\r\n";
    const std::wstring file = install + plat::Format(name, static_cast<unsigned>(id));
    return plat::WriteFileAtomic(file, "\xFF\xFE" + plat::ToUtf16LeBytes(text), 0600) == 0;
}

// Runs the job on a helper thread while this one shows its monitor.
uint32_t RunArchiveJob(DWORD (*run)(_QXARCHIVEJOBSCRIPT*), _QXARCHIVEJOBSCRIPT* record, DWORD* result, const char* unit,
                       const char* phase) {
    IQxJobMonitor* monitor = nullptr;
    (void)CreateIJobMonitor(record->ulShrMemID, &monitor);
    // The monitor is shown every 200 ms; the job's end is seen at once.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread job([&] {
        const DWORD r = run(record);
        const std::lock_guard<std::mutex> lock(mutex);
        *result = r;
        done = true;
        ended.notify_one();
    });
    ProgressBar bar(unit);
    _QXJOBMONITOR m{};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (ended.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) break;
        }
        if (monitor && monitor->Read(&m) == 0)
            bar.Show(m.ullValue1, m.ullValue2, static_cast<double>(m.ullValue4) / 1000.0, phase, false);
    }
    job.join();
    uint32_t status = kStatusFailed;
    if (monitor && monitor->Read(&m) == 0) {
        bar.Show(m.ullValue1, m.ullValue2, static_cast<double>(m.ullValue4) / 1000.0,
                 m.ulJobStatus == kStatusFinished ? "ended" : "failed", true);
        status = m.ulJobStatus;
    }
    bar.Close();
    if (monitor) monitor->Release();
    return status;
}

// Where an archive is kept, as the command line names it.
struct Destination {
    std::string text;        // as given, for messages
    DWORD type = 4;          // the job record's destination type: 0 S3, 1 Azure, 4 a folder
    std::wstring folder;     // a folder destination
    std::wstring container;  // BUCKET[/PREFIX] of a cloud destination
    std::wstring endpoint;   // the service's URL
    std::wstring user;       // the access key or account name
    plat::SecretString key;  // its secret
    bool Cloud() const { return type != 4; }
};

// The destination of --dest with --endpoint and --credentials; false (and a
// message for command) when they do not fit together.
bool ParseDestination(const Options& o, const char* command, Destination* d) {
    d->text = o.Value("--dest");
    const std::string endpoint = o.Value("--endpoint"), credentials = o.Value("--credentials");
    std::string rest;
    if (d->text.rfind("s3://", 0) == 0) {
        d->type = 0;
        rest = d->text.substr(5);
    } else if (d->text.rfind("azure://", 0) == 0) {
        d->type = 1;
        rest = d->text.substr(8);
    } else if (d->text.find("://") != std::string::npos) {
        std::fprintf(stderr, "JobClient %s: %s: only s3:// and azure:// destinations are known\n", command,
                     d->text.c_str());
        return false;
    }
    if (!d->Cloud()) {
        if (!endpoint.empty() || !credentials.empty()) {
            std::fprintf(stderr,
                         "JobClient %s: --endpoint and --credentials go with an s3:// or azure:// destination\n",
                         command);
            return false;
        }
        d->folder = Absolute(d->text);
        return true;
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const std::string name = rest.substr(0, rest.find('/'));
    if (name.empty()) {
        std::fprintf(stderr, "JobClient %s: %s names no %s\n", command, d->text.c_str(),
                     d->type == 0 ? "bucket" : "container");
        return false;
    }
    const std::string parts = "/" + rest + "/";
    if (parts.find("/../") != std::string::npos || parts.find("/./") != std::string::npos) {
        std::fprintf(stderr, "JobClient %s: %s: a prefix may not hold . or ..\n", command, d->text.c_str());
        return false;
    }
    if (endpoint.empty() || credentials.empty()) {
        std::fprintf(stderr, "JobClient %s: a cloud destination needs --endpoint URL and --credentials FILE\n",
                     command);
        return false;
    }
    if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
        std::fprintf(stderr, "JobClient %s: the endpoint %s is no http:// or https:// URL\n", command,
                     endpoint.c_str());
        return false;
    }
    std::vector<plat::SecretString> lines;
    std::string error;
    if (!plat::ReadSecretLines(credentials, 1, &lines, &error)) {
        std::fprintf(stderr, "JobClient %s: %s\n", command, error.c_str());
        return false;
    }
    const std::wstring& line = lines[0].str();
    const size_t colon = line.find(L':');
    if (colon == std::wstring::npos || colon == 0 || colon + 1 == line.size()) {
        std::fprintf(stderr, "JobClient %s: the credentials file %s holds no line %s\n", command, credentials.c_str(),
                     d->type == 0 ? "ACCESS_KEY:SECRET" : "ACCOUNT:KEY");
        return false;
    }
    d->user = line.substr(0, colon);
    d->key = plat::SecretString(line.substr(colon + 1));
    d->container = plat::FromUtf8(rest);
    d->endpoint = plat::FromUtf8(endpoint);
    return true;
}

// The destination for messages: the folder, or the container with its service.
std::string DestinationText(const Destination& d) {
    return d.Cloud() ? d.text + " at " + plat::ToUtf8(d.endpoint) : plat::ToUtf8(d.folder);
}

struct ArchiveJob {
    std::wstring install;
    DWORD id = 0;
    uint64_t logStart = 0;  // the activity log's end when the job was prepared
    _QXARCHIVEDISKDESTINFO disk{};
    _QXARCHIVECLOUDDESTINFO cloud{};
    _QXARCHIVEJOBSCRIPT record{};
};

std::wstring ActivityLogFile() { return plat::FromUtf8(plat::DataRootFolder("Logs") + "/Activity.log"); }

// The size of the machine's activity log: where the entries of a job started now begin.
uint64_t ActivityLogEnd() {
    plat::FileInfo info;
    return plat::Fs().GetInfo(ActivityLogFile(), &info) == 0 ? info.size : 0;
}

// The job's record points into dest, which must outlive it.
bool PrepareJob(Destination* dest, uint32_t keep, ArchiveJob* job) {
    job->install = PrepareInstallation();
    if (job->install.empty()) return false;
    if (!QxGetJobId(&job->id)) {
        std::fprintf(stderr, "JobClient: no job id: %s\n", CodeText(GetLastError()).c_str());
        return false;
    }
    job->logStart = ActivityLogEnd();
    job->record.ulVersion = 1;
    job->record.ulShrMemID = job->id;
    job->record.dwDestType = dest->type;
    if (dest->Cloud()) {
        job->cloud.pwszCloudBucketName = dest->container.data();
        job->cloud.pwszCloudDisplayBucketName = dest->container.data();
        job->cloud.dwCloudVendorType = dest->type;
        job->cloud.pwszCloudVendorURL = dest->endpoint.data();
        job->cloud.pwszVendorUsername = dest->user.data();
        job->cloud.pwszVendorPassword = const_cast<wchar_t*>(dest->key.c_str());
        job->record.pCloudDest = &job->cloud;
    } else {
        job->disk.pwszDestpath = dest->folder.data();
        job->record.pDiskDest = &job->disk;
    }
    job->record.usRestPoint = keep;
    job->record.dwCompressionLevel = 1;
    return true;
}

// The texts of the error entries job id left in the machine's activity log
// from the byte offset from on, in order.
std::vector<std::string> JobErrors(DWORD id, uint64_t from) {
    std::string bytes;
    std::vector<std::string> errors;
    if (plat::ReadWholeFile(ActivityLogFile(), &bytes) != 0) return errors;
    const std::u16string number = plat::ToU16(std::to_wstring(id));
    size_t start = bytes.compare(0, 2, "\xFF\xFE") == 0 ? 2 : 0;
    if (from > start && from <= bytes.size()) start = static_cast<size_t>(from);
    for (size_t at = start; at + 1 < bytes.size();) {
        size_t end = at;
        while (end + 3 < bytes.size() &&
               !(bytes[end] == '\r' && bytes[end + 1] == 0 && bytes[end + 2] == '\n' && bytes[end + 3] == 0))
            end += 2;
        if (end + 3 >= bytes.size()) end = bytes.size() & ~size_t{1};
        const std::vector<std::u16string> f = ActivityLineFields(bytes.data() + at, end - at);
        at = end + 4;
        if (f.size() < 6 || f[1] != u"2" || f[2] != number) continue;
        errors.push_back(plat::ToUtf8(plat::FromU16(f[5])));
    }
    return errors;
}

int Finish(const ArchiveJob& job, DWORD result, uint32_t status, const char* what, const std::string& summary) {
    RemoveJobLeftovers(job.install, job.id);
    if (result != kArchiveJobRan) {
        std::fprintf(stderr, "JobClient: the %s job could not run: %s\n", what, CodeText(result).c_str());
        return kExitNotStarted;
    }
    std::printf("%s job %lu %s%s\n", what, static_cast<unsigned long>(job.id), StatusName(status),
                status == kStatusFinished ? summary.c_str() : "");
    if (status != kStatusFinished) {
        for (const std::string& error : JobErrors(job.id, job.logStart))
            std::fprintf(stderr, "JobClient: %s job %lu: %s\n", what, static_cast<unsigned long>(job.id),
                         error.c_str());
        std::fprintf(stderr, "JobClient: the %s job failed; the archive log in %s\\Logs tells more\n", what,
                     plat::ToUtf8(job.install).c_str());
    }
    return status == kStatusFinished ? kExitDone : kExitFailed;
}

// The folders of this machine's archive catalog: <install>\Catalog\<node>
// and <node>\<destination GUID>, one for each destination archived to.
std::vector<fs::path> CatalogFolders(const std::string& catalog) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto& node : fs::directory_iterator(catalog, ec)) {
        folders.push_back(node.path());
        std::error_code inner;
        for (const auto& guid : fs::directory_iterator(node.path(), inner)) folders.push_back(guid.path());
    }
    return folders;
}

// The catalog folder of the destination the catalog sync job id synchronised,
// as the job named it beside its script (the name goes with the job); empty
// when the job named none.
std::string SyncedCatalogFolder(const std::wstring& install, DWORD id) {
    const std::wstring named = install + plat::Format(L"\\ArchiveCatalog-%08u.txt", static_cast<unsigned>(id));
    std::string bytes, host;
    const bool read = plat::PathExists(named) && plat::ReadWholeFile(named, &bytes) == 0;
    if (plat::PathExists(named)) (void)plat::Fs().Delete(named);
    if (!read || bytes.size() % 2 != 0) return "";
    const bool bom = bytes.compare(0, 2, "\xFF\xFE") == 0;
    std::wstring folder = plat::FromUtf16LeBytes(bytes.data() + (bom ? 2 : 0), bytes.size() - (bom ? 2 : 0));
    while (!folder.empty() && (folder.back() == L'\n' || folder.back() == L'\r')) folder.pop_back();
    if (folder.empty() || plat::MapPath(folder, &host) != 0) return "";
    return host;
}

// The archived files of a source folder as the given folders of this
// machine's archive catalog list them: each folder (see CatalogFolders)
// holds, under <drive>\<folders>, each file's master file <name>.NoxM and one
// <name>.<v>.NoxF per kept version; each file with its newest version.
std::map<std::wstring, uint32_t> ArchivedFiles(const std::vector<fs::path>& catalogs, const std::wstring& source) {
    std::map<std::wstring, uint32_t> files;
    std::error_code ec;
    std::string rest = plat::ToUtf8(source.substr(2));
    for (char& c : rest)
        if (c == '\\') c = '/';
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    const std::string drive = plat::ToUtf8(source.substr(0, 1));
    // The drive's own folder (a drive root archived) is the drive component
    // itself: no trailing separator, so each file keeps the backslash before its name.
    const auto baseUnder = [&](const fs::path& under) { return rest.empty() ? under / drive : under / drive / rest; };
    std::vector<fs::path> bases;
    for (const fs::path& catalog : catalogs) bases.push_back(baseUnder(catalog));
    for (const fs::path& base : bases) {
        if (!fs::is_directory(base, ec)) continue;
        std::map<std::string, uint32_t> versions;
        for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string path = it->path().string();
            if (!it->is_regular_file(ec) || path.size() < 6) continue;
            const std::string stem = path.substr(0, path.size() - 5);
            if (path.compare(path.size() - 5, 5, ".NoxM") == 0) {
                versions.emplace(stem, 0);
            } else if (path.compare(path.size() - 5, 5, ".NoxF") == 0 && stem.rfind('.') != std::string::npos) {
                ++versions[stem.substr(0, stem.rfind('.'))];
            }
        }
        for (const auto& [file, count] : versions) {
            if (count == 0) continue;
            std::wstring windows = source + plat::FromUtf8(file.substr(base.string().size()));
            for (wchar_t& c : windows)
                if (c == L'/') c = L'\\';
            files[windows] = std::max(files[windows], count);
        }
    }
    return files;
}

}  // namespace

int ArchiveCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {"--dest", "--keep", "--endpoint", "--credentials"}, {}, "archive")) return kExitUsage;
    uint32_t keep = 3;
    if (o.words.size() != 1 || o.Value("--dest").empty() ||
        (!o.Value("--keep").empty() && (!ParseU32(o.Value("--keep"), &keep) || keep == 0))) {
        std::fprintf(stderr,
                     "usage: JobClient archive FOLDER --dest ARCHIVE_FOLDER|s3://BUCKET[/PREFIX]|"
                     "azure://CONTAINER[/PREFIX] [--endpoint URL --credentials FILE] [--keep VERSIONS]\n");
        return kExitUsage;
    }
    Destination dest;
    if (!ParseDestination(o, "archive", &dest)) return kExitUsage;
    const std::string folder = HostFolder(o.words[0]);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "JobClient archive: %s is no folder\n", o.words[0].c_str());
        return kExitUsage;
    }
    std::wstring source;
    if (!DriveForm(folder, &source)) {
        OffTheDrives("archive", folder);
        return kExitUsage;
    }
    std::vector<std::wstring> files;
    uint64_t bytes = 0;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::wstring rel = plat::FromUtf8(it->path().string().substr(folder == "/" ? 0 : folder.size()));
        for (wchar_t& c : rel)
            if (c == L'/') c = L'\\';
        files.push_back((source.back() == L'\\' ? source.substr(0, source.size() - 1) : source) + rel);
        bytes += it->file_size(ec);
    }
    if (files.empty()) {
        std::fprintf(stderr, "JobClient archive: %s holds no file\n", o.words[0].c_str());
        return kExitUsage;
    }
    if (!dest.Cloud()) fs::create_directories(plat::ToUtf8(dest.folder), ec);
    ArchiveJob job;
    if (!PrepareJob(&dest, keep, &job)) return kExitNotStarted;
    if (!WriteList(job.install, L"\\ArchiveSources-%08u.txt", job.id, files)) {
        std::fprintf(stderr, "JobClient archive: the job's file list cannot be written\n");
        return kExitNotStarted;
    }
    std::printf("archive job %lu: %zu files (%.1f MiB) of %s to %s\n", static_cast<unsigned long>(job.id), files.size(),
                static_cast<double>(bytes) / (1024.0 * 1024.0), plat::ToUtf8(source).c_str(),
                DestinationText(dest).c_str());
    std::fflush(stdout);
    DWORD result = 0;
    const uint32_t status = RunArchiveJob(QxArchive, &job.record, &result, nullptr, "archiving");
    return Finish(job, result, status, "archive", plat::FormatA(": %zu files archived", files.size()));
}

int ArchiveRestoreCommand(const std::vector<std::string>& args) {
    Options o;
    if (!o.Parse(args, {"--dest", "--target", "--version", "--endpoint", "--credentials"}, {}, "archive-restore"))
        return kExitUsage;
    uint32_t version = 0;
    if (o.words.size() != 1 || o.Value("--dest").empty() || o.Value("--target").empty() ||
        (!o.Value("--version").empty() && (!ParseU32(o.Value("--version"), &version) || version == 0))) {
        std::fprintf(stderr,
                     "usage: JobClient archive-restore FOLDER --dest ARCHIVE_FOLDER|s3://BUCKET[/PREFIX]|"
                     "azure://CONTAINER[/PREFIX] [--endpoint URL --credentials FILE] --target FOLDER "
                     "[--version N]\n");
        return kExitUsage;
    }
    Destination dest;
    if (!ParseDestination(o, "archive-restore", &dest)) return kExitUsage;
    const std::string folder = HostFolder(o.words[0]);
    std::wstring source;
    if (!DriveForm(folder, &source)) {
        OffTheDrives("archive-restore", folder);
        return kExitUsage;
    }
    if (source.back() == L'\\') source.pop_back();
    // The catalog is brought up to date from the destination first.
    ArchiveJob sync;
    if (!PrepareJob(&dest, 0, &sync)) return kExitNotStarted;
    DWORD synced = 0;
    const uint32_t syncStatus = RunArchiveJob(QxArchiveCatalogSync, &sync.record, &synced, "files", "catalog");
    RemoveJobLeftovers(sync.install, sync.id);
    if (synced != kArchiveJobRan || syncStatus != kStatusFinished)
        std::fprintf(stderr,
                     "JobClient archive-restore: the catalog could not be synchronised with %s (%s); "
                     "the local catalog is used\n",
                     o.Value("--dest").c_str(),
                     synced != kArchiveJobRan ? CodeText(synced).c_str() : StatusName(syncStatus));
    // The synchronised destination's own catalog folder; without one (an
    // older runner, or a sync that could not open the destination) every
    // folder of the catalog.
    std::vector<fs::path> catalogs;
    if (const std::string own = SyncedCatalogFolder(sync.install, sync.id); !own.empty()) {
        catalogs.emplace_back(own);
    } else {
        std::string catalog;
        if (plat::MapPath(sync.install + L"\\Catalog", &catalog) != 0) return kExitFailed;
        catalogs = CatalogFolders(catalog);
    }
    const std::map<std::wstring, uint32_t> archived = ArchivedFiles(catalogs, source);
    if (archived.empty()) {
        std::fprintf(stderr, "JobClient archive-restore: %s holds no archived file of %s\n", o.Value("--dest").c_str(),
                     plat::ToUtf8(source).c_str());
        return kExitFailed;
    }
    const std::wstring target = Absolute(o.Value("--target"));
    std::vector<std::wstring> lines;
    for (const auto& [file, newest] : archived) {
        if (version > newest) {
            std::fprintf(stderr, "JobClient archive-restore: %s has %u versions, not %u\n", plat::ToUtf8(file).c_str(),
                         newest, version);
            return kExitUsage;
        }
        // Version 0 asks the archive job for the newest its catalog keeps: a
        // version file an interrupted archive left is counted here, not there.
        lines.push_back(file + L"\t" + std::to_wstring(version) + L"\t" + target + file.substr(source.size()));
    }
    ArchiveJob job;
    if (!PrepareJob(&dest, 0, &job)) return kExitNotStarted;
    if (!WriteList(job.install, L"\\ArchiveRestores-%08u.txt", job.id, lines)) {
        std::fprintf(stderr, "JobClient archive-restore: the job's restore list cannot be written\n");
        return kExitNotStarted;
    }
    std::printf("archive restore job %lu: %zu files of %s to %s\n", static_cast<unsigned long>(job.id), lines.size(),
                plat::ToUtf8(source).c_str(), plat::ToUtf8(target).c_str());
    std::fflush(stdout);
    DWORD result = 0;
    const uint32_t status = RunArchiveJob(QxArchiveRestore, &job.record, &result, "files", "restoring");
    return Finish(job, result, status, "archive restore", plat::FormatA(": %zu files restored", lines.size()));
}

}  // namespace jobclient
