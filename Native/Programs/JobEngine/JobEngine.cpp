// JobEngine: the backup job program. It backs a source disk (a raw image file
// or a block device) up into sessions on a destination folder through the
// storage library, reads sessions back and checks them.
//
//   JobEngine backup  --source PATH --dest FOLDER [--full] [--compress N] [--format nox|vhd] [--bench] [--keep N]
//   JobEngine verify  --source PATH --dest FOLDER [--session N]   (default: every session of the job)
//                     [--password-stdin | --password-file FILE]
//     an encrypted session is read with the password from the first line of
//     standard input or of FILE (only its owner may read it: mode 0600), as
//     a restore takes it; without one, with the password the key store keeps
//     for it
//   JobEngine list    --source PATH --dest FOLDER
//   JobEngine makedisk PATH SIZE_MIB [SEED] [--partitioned [--generation N]]
//     a sample disk: random, text-like and zero chunks; or with --partitioned
//     a GPT disk with an ext4 and a FAT volume holding the sample files of
//     generation N (default 1) on both (PartitionedDisk.h)
//   JobEngine mutate   PATH PERCENT [SEED]
//   JobEngine SCRIPT
//     the job of an encrypted job script, as the engine's job interface
//     starts it (ScriptJob.h); progress goes to the job's monitor, not here.
//   JobEngine /Dest2Rec DESTINATION /Temp2Rec TEMP_FOLDER /DestUsr USER
//     the engine's reclaim scan: builds the hole files of the destination's
//     sessions that need a scan. With a user, the destination password is
//     read from standard input (UTF-16LE, up to its end) and never shown.
// Common: --library ABSOLUTE_PATH (default: libBlockStore.so beside this
// program), --piece BYTES (the most bytes per Write call), --quiet.
// A backup locks the sessions it depends on, a verify the session it reads,
// through the session lock manager (libSessionKeeper.so beside this program):
// a job refused because another job (a merge) holds them says who does.
// --bench writes every chunk of the disk (zeros too) without digests and keeps
// no job state: the write path's own throughput. verify --bench --session N
// reads session N's disk whole without checking it: the read path's own.
// --compress: 0 none, 1 the fast codec, 2 and above zlib.
// --keep N: after the backup, at most N recovery points of the source stay;
// the oldest are merged into the oldest one kept (Retention.h).
// Exit code 0 on success, 1 on a failed job, 2 on bad arguments.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BackupJob.h"
#include "CommandLine.h"
#include "CoreApiJobs.h"
#include "DecimalText.h"
#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "PartitionedDisk.h"
#include "ReclaimJob.h"
#include "Retention.h"
#include "ScriptJob.h"
#include "SecretInput.h"
#include "Text.h"

using namespace jobengine;

namespace {

constexpr const wchar_t* kUsage =
    L"usage: JobEngine backup|verify|list --source PATH --dest FOLDER [--full] [--compress N] [--bench]\n"
    L"                 [--keep N] [--password-stdin | --password-file FILE] (verify)\n"
    L"                 [--format nox|vhd] [--session N] [--piece BYTES] [--library PATH] [--quiet]\n"
    L"       JobEngine makedisk PATH SIZE_MIB [SEED] [--partitioned [--generation N]]\n"
    L"       JobEngine mutate PATH PERCENT [SEED]\n"
    L"       JobEngine SCRIPT\n"
    L"       JobEngine /Dest2Rec DESTINATION /Temp2Rec TEMP_FOLDER /DestUsr USER";

int Usage() {
    plat::PrintUsage(kUsage);
    return 2;
}

bool ParseU64(const std::string& s, uint64_t* v) { return plat::ParseDecimal(s, 19, v); }

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? MiB(bytes) / seconds : 0; }

// Absolute host path of a command-line path (the library and the job state
// keep absolute paths).
std::wstring Absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return plat::FromUtf8(p);
    return plat::JoinPath(plat::FromUtf8(std::getenv("PWD") ? std::getenv("PWD") : "/"), plat::FromUtf8(p));
}

class CProgress {
public:
    explicit CProgress(bool quiet) : m_quiet(quiet) {}
    void operator()(const char* phase, uint64_t done, uint64_t total) {
        if (m_quiet) return;
        const auto now = std::chrono::steady_clock::now();
        if (done < total && now - m_last < std::chrono::seconds(2)) return;
        const double secs = std::chrono::duration<double>(now - m_start).count();
        if (done < total || secs >= 2)
            std::printf("  %s: %3.0f%% (%.0f of %.0f MiB, %.1f MiB/s)\n", phase, total ? 100.0 * done / total : 100.0,
                        MiB(done), MiB(total), Rate(done, secs));
        std::fflush(stdout);
        m_last = now;
    }
    void Restart() { m_start = m_last = std::chrono::steady_clock::now(); }

private:
    bool m_quiet;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last = m_start;
};

bool SameNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// The password the engine writes to standard input: read whole, kept only
// long enough to be wiped. A local destination needs none.
void DiscardPassword() {
    std::vector<char> bytes(4096);
    while (std::fread(bytes.data(), 1, bytes.size(), stdin) > 0) {
    }
    std::fill(bytes.begin(), bytes.end(), '\0');
}

int ReclaimMain(const std::vector<std::string>& args, const std::string& library, bool quiet) {
    std::wstring destination, temp;
    std::string user;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (SameNoCase(args[i], "/Dest2Rec"))
            destination = Absolute(args[i + 1]);
        else if (SameNoCase(args[i], "/Temp2Rec"))
            temp = Absolute(args[i + 1]);
        else if (SameNoCase(args[i], "/DestUsr"))
            user = args[i + 1];
        else
            return Usage();
    }
    if (args.size() % 2 != 0 || destination.empty()) return Usage();
    // A session scan holds the job mutex and the scan mutex for its whole run:
    // the engine sees a job running, and one that does not keep new jobs out.
    std::unique_ptr<plat::NamedMutex> jobMutex, scanMutex;
    plat::NamedMutex::Create(kJobProcessMutexName, false, &jobMutex);
    plat::NamedMutex::Create(kSessionScanMutexName, false, &scanMutex);
    if (!user.empty()) DiscardPassword();
    if (temp.empty()) temp = plat::JoinPath(plat::ParentPath(plat::GetExecutablePath()), L"temp");
    CBlockStoreBinding store;
    std::string what;
    if (const DWORD rc = store.Load(plat::FromUtf8(library), &what)) {
        std::fprintf(stderr, "JobEngine: cannot bind the storage library (%s, code 0x%08X)\n", what.c_str(), rc);
        return 1;
    }
    auto last = std::chrono::steady_clock::now();
    std::function<void(double)> progress = [&](double f) {
        if (quiet || std::chrono::steady_clock::now() - last < std::chrono::seconds(2)) return;
        last = std::chrono::steady_clock::now();
        std::printf("  reclaim: %3.0f%%\n", 100.0 * f);
        std::fflush(stdout);
    };
    std::vector<ReclaimReport> reports;
    std::string error;
    const DWORD rc = RunReclaim(store.CreateReclaimObject, destination, temp, progress, &reports, &error);
    for (const ReclaimReport& r : reports)
        std::printf(
            "reclaim %s: %s", plat::ToUtf8(r.sessionFolder).c_str(),
            !r.scanned
                ? "no scan needed\n"
                : plat::FormatA("%s, %llu holes, %.1f MiB free, %.2f s\n", r.complete ? "scanned" : "scan NOT finished",
                                static_cast<unsigned long long>(r.holes), MiB(r.holeSectors * 512), r.seconds)
                      .c_str());
    if (rc) std::fprintf(stderr, "JobEngine: reclaim failed: %s (code 0x%08X)\n", error.c_str(), rc);
    return rc ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    // Asked for the usage, it prints it rather than take the word for a job script.
    if (argc == 2 && plat::PrintUsageIfAsked(plat::ArgumentWords(argc, argv), kUsage)) return 0;
    const std::string verb = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (argc == 2 && verb != "makedisk" && verb != "mutate" && verb != "backup" && verb != "verify" && verb != "list")
        return RunJobScript(Absolute(verb));
    if (!verb.empty() && verb[0] == '/') return ReclaimMain(std::vector<std::string>(argv + 1, argv + argc), "", false);

    if (verb == "makedisk" && args.size() >= 3 && std::find(args.begin(), args.end(), "--partitioned") != args.end()) {
        uint64_t n = 0, seed = 1, generation = 1;
        std::vector<std::string> plain;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--partitioned") continue;
            if (args[i] == "--generation" && i + 1 < args.size() && ParseU64(args[i + 1], &generation))
                ++i;
            else
                plain.push_back(args[i]);
        }
        if (plain.size() < 2 || plain.size() > 3 || !ParseU64(plain[1], &n) ||
            (plain.size() > 2 && !ParseU64(plain[2], &seed)) || generation == 0 || generation > 0xFFFFFFFFu)
            return Usage();
        const std::vector<DiskFile> files =
            SampleDiskFiles(static_cast<uint32_t>(seed), static_cast<uint32_t>(generation));
        std::string error;
        const DWORD rc = MakePartitionedDisk(Absolute(plain[0]), n, files, files, &error);
        if (rc)
            std::fprintf(stderr, "JobEngine: makedisk %s failed (code 0x%08X): %s\n", plain[0].c_str(), rc,
                         error.c_str());
        return rc ? 1 : 0;
    }
    if (verb == "makedisk" || verb == "mutate") {
        uint64_t n = 0, seed = 1;
        if (args.size() < 2 || !ParseU64(args[1], &n) || (args.size() > 2 && !ParseU64(args[2], &seed))) return Usage();
        const DWORD rc = verb == "makedisk"
                             ? MakeSampleDisk(Absolute(args[0]), n << 20, static_cast<uint32_t>(seed))
                             : MutateSampleDisk(Absolute(args[0]), static_cast<DWORD>(n), static_cast<uint32_t>(seed));
        if (rc) std::fprintf(stderr, "JobEngine: %s %s failed (code 0x%08X)\n", verb.c_str(), args[0].c_str(), rc);
        return rc ? 1 : 0;
    }
    if (verb != "backup" && verb != "verify" && verb != "list") return Usage();

    JobOptions o;
    std::string library;
    bool quiet = false;
    uint64_t onlySession = 0;
    uint64_t keep = 0;
    bool passwordStdin = false;
    std::string passwordFile;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        uint64_t v = 0;
        if (a == "--source" && hasValue)
            o.source = Absolute(args[++i]);
        else if (a == "--dest" && hasValue)
            o.destination = Absolute(args[++i]);
        else if (a == "--library" && hasValue)
            library = args[++i];
        else if (a == "--full")
            o.forceFull = true;
        else if (a == "--bench")
            o.benchmark = true;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--compress" && hasValue && ParseU64(args[++i], &v) && v <= 9)
            o.compressionLevel = static_cast<DWORD>(v);
        else if (a == "--piece" && hasValue && ParseU64(args[++i], &v) && v > 0 && v <= (64u << 20))
            o.pieceSize = static_cast<DWORD>(v);
        else if (a == "--keep" && hasValue && ParseU64(args[++i], &v) && v > 0 && v <= 0xFFFF)
            keep = v;
        else if (a == "--session" && hasValue && ParseU64(args[++i], &v) && v > 0 && v <= 0xFFFFFFFFull)
            onlySession = v;
        else if (a == "--password-stdin" && verb == "verify")
            passwordStdin = true;
        else if (a == "--password-file" && hasValue && verb == "verify")
            passwordFile = args[++i];
        else if (a == "--format" && hasValue) {
            const std::string f = args[++i];
            if (f == "nox")
                o.diskFormat = 0;
            else if (f == "vhd")
                o.diskFormat = 1;
            else
                return Usage();
        } else
            return Usage();
    }
    if (o.source.empty() || o.destination.empty() || (passwordStdin && !passwordFile.empty())) return Usage();
    plat::SecretString password;
    if (passwordStdin || !passwordFile.empty()) {
        std::vector<plat::SecretString> lines;
        std::string error;
        if (!plat::ReadSecretLines(passwordFile, 1, &lines, &error)) {
            std::fprintf(stderr, "JobEngine: %s\n", error.c_str());
            return 2;
        }
        password = std::move(lines[0]);
    }
    if (!library.empty() && library[0] != '/') {
        std::fprintf(stderr, "JobEngine: --library takes an absolute path\n");
        return 2;
    }

    CBlockStoreBinding store;
    CKeeperBinding keeper;
    std::string what;
    if (verb != "list") {
        DWORD rc = store.Load(plat::FromUtf8(library), &what);
        if (rc) {
            std::fprintf(stderr, "JobEngine: cannot bind the storage library (%s, code 0x%08X)\n", what.c_str(), rc);
            return 1;
        }
        rc = keeper.Load(L"", &what);
        if (rc) {
            std::fprintf(stderr, "JobEngine: cannot bind the session lock manager (%s, code 0x%08X)\n", what.c_str(),
                         rc);
            return 1;
        }
        o.keeper = &keeper;
    }
    CProgress progress(quiet);
    ProgressFn onProgress = [&progress](const char* phase, uint64_t done, uint64_t total) {
        progress(phase, done, total);
    };

    if (verb == "backup") {
        if (DWORD rc = plat::CreateDirectoryTree(o.destination)) {
            std::fprintf(stderr, "JobEngine: cannot create %s (code 0x%08X)\n", plat::ToUtf8(o.destination).c_str(),
                         rc);
            return 1;
        }
        BackupReport r;
        std::string error;
        progress.Restart();
        const DWORD rc = RunBackup(store, o, onProgress, &r, &error);
        if (rc) {
            std::fprintf(stderr, "JobEngine: backup of %s failed: %s\n", plat::ToUtf8(o.source).c_str(), error.c_str());
            return 1;
        }
        std::printf(
            "backup  session %u (%s%s): disk %.1f MiB, sent %.1f MiB, stream %.1f MiB, stored %.1f MiB, "
            "%.2f s, %.1f MiB/s of disk, %.1f MiB/s of data\n",
            r.session, r.parentSession ? "incremental of " : "full",
            r.parentSession ? std::to_string(r.parentSession).c_str() : "", MiB(r.diskSize), MiB(r.dataBytes),
            MiB(r.streamBytes), MiB(r.storedBytes), r.seconds, Rate(r.diskSize, r.seconds),
            Rate(r.dataBytes, r.seconds));
        if (!r.warning.empty()) std::fprintf(stderr, "JobEngine: warning: %s\n", r.warning.c_str());
        if (keep && !o.benchmark) {
            RetentionReport kept;
            std::string warning;
            if (ApplyRetention(store, o, static_cast<DWORD>(keep), &warning, &kept)) {
                std::fprintf(stderr, "JobEngine: retention of %llu recovery points failed: %s\n",
                             static_cast<unsigned long long>(keep), warning.c_str());
                return 1;
            }
            if (kept.survivor)
                std::printf("retain  sessions from %u merged into session %u, %u sessions kept, %.2f s\n", kept.first,
                            kept.survivor, kept.kept, kept.seconds);
        }
        return 0;
    }

    if (verb == "verify" && o.benchmark) {
        // The read path's own throughput; a --bench backup keeps no job state.
        if (!onlySession) return Usage();
        VerifyReport r;
        std::string error;
        // A --bench session records no information file; a password given is checked against one.
        DWORD rc = password.empty() ? 0
                                    : SessionReadEncryption(o.destination, static_cast<DWORD>(onlySession), password,
                                                            &o.encryption, &error);
        if (rc == 0) rc = ReadSessionDisk(store, o, static_cast<DWORD>(onlySession), &r, &error);
        if (rc) {
            std::fprintf(stderr, "JobEngine: reading session %llu failed: %s\n",
                         static_cast<unsigned long long>(onlySession), error.c_str());
            return 1;
        }
        std::printf("read    session %u: disk %.1f MiB, stored %.1f MiB, %.2f s, %.1f MiB/s\n", r.session,
                    MiB(r.diskSize), MiB(r.storedBytes), r.seconds, Rate(r.diskSize, r.seconds));
        return 0;
    }
    std::vector<DWORD> sessions = CompletedSessions(o.destination, o.source);
    if (onlySession) {
        bool known = false;
        for (DWORD s : sessions) known |= s == onlySession;
        if (!known) {
            std::fprintf(stderr, "JobEngine: session %llu is not a complete session of this job\n",
                         static_cast<unsigned long long>(onlySession));
            return 1;
        }
        sessions.assign(1, static_cast<DWORD>(onlySession));
    }
    if (sessions.empty()) {
        std::fprintf(stderr, "JobEngine: no complete session of %s on %s\n", plat::ToUtf8(o.source).c_str(),
                     plat::ToUtf8(o.destination).c_str());
        return 1;
    }
    if (verb == "list") {
        for (DWORD s : sessions)
            std::printf("session %u: stored %.1f MiB\n", s, MiB(SessionStoredBytes(o.destination, s)));
        return 0;
    }
    int result = 0;
    for (DWORD s : sessions) {
        VerifyReport r;
        std::string error;
        progress.Restart();
        DWORD rc = SessionReadEncryption(o.destination, s, password, &o.encryption, &error);
        if (rc == 0) rc = VerifySession(store, o, s, onProgress, &r, &error);
        if (rc) {
            std::fprintf(stderr, "JobEngine: verify of session %u failed: %s\n", s, error.c_str());
            result = 1;
            continue;
        }
        std::printf(
            "verify  session %u (%s%s): disk %.1f MiB, stored %.1f MiB, read %.2f s, %.1f MiB/s, "
            "sha256 %s, %s\n",
            s, r.parentSession ? "incremental of " : "full",
            r.parentSession ? std::to_string(r.parentSession).c_str() : "", MiB(r.diskSize), MiB(r.storedBytes),
            r.seconds, Rate(r.diskSize, r.seconds), r.sessionSha256.c_str(),
            r.comparedWithSource
                ? (r.sourceSha256 == r.sessionSha256 ? "equal to the source" : "DIFFERS from the source")
                : "equal to its recorded digests");
    }
    plat::WipeSecret(o.encryption.bytes, sizeof o.encryption.bytes);
    return result;
}
