// The merge driver (see MergeHelper.h).
#include "SessionMerge/MergeHelper.h"

#include <algorithm>

#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/SessionLayout.h"
#include "Merge/MergeCallback.h"
#include "NameMatch.h"
#include "SessionMerge/MergeTrace.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"

namespace {

constexpr DWORD kBadArgument = static_cast<DWORD>(E_INVALIDARG);
constexpr DWORD kDiskUnusable = 0xF0000002;
constexpr wchar_t kJournalName[] = L"MergeSessionsMark";

// The journal's text: one line "S%010u" per session.
std::string JournalText(const std::vector<DWORD>& sessions) {
    std::string text;
    for (DWORD s : sessions) text += plat::ToUtf8(plat::Format(L"S%010u", s)) + "\n";
    return text;
}

bool ParseJournal(const std::string& text, std::vector<DWORD>* sessions) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;  // written whole, so every line ends
        const std::string line = text.substr(at, end - at);
        if (line.size() != 11 || line[0] != 'S' ||
            !std::all_of(line.begin() + 1, line.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return false;
        const unsigned long long n = std::stoull(line.substr(1));
        if (n == 0 || n > 0xFFFFFFFFull) return false;
        sessions->push_back(static_cast<DWORD>(n));
        at = end + 1;
    }
    return true;
}

// Temporary files of a journal write a cut left behind (the journal itself
// was never renamed in: nothing had moved).
void DropJournalLeftovers(const std::wstring& toPurge) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(toPurge, &entries) != ERROR_SUCCESS) return;
    bool dropped = false;
    for (const plat::DirEntry& e : entries) {
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, std::wstring(kJournalName) + L".~*")) continue;
        dropped |= plat::Fs().Delete(CUtitily::AddBackslash(toPurge) + e.name) == ERROR_SUCCESS;
    }
    if (dropped) plat::Fs().SyncDirectory(toPurge);
}

// The disk numbers of the link files of a session folder, in name order,
// with their status. false (and the path) when one cannot be opened.
bool ReadLinks(const std::wstring& folder, std::vector<std::pair<DWORD, DWORD>>& links, std::wstring& failed) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) != ERROR_SUCCESS) {
        failed = folder;
        return false;
    }
    std::sort(entries.begin(), entries.end(), [](const plat::DirEntry& a, const plat::DirEntry& b) {
        return plat::ToUpper(a.name) < plat::ToUpper(b.name);
    });
    for (const plat::DirEntry& e : entries) {
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, L"*.mta")) continue;
        CVHDMetaFile meta;
        if (!meta.Open2(CUtitily::AddBackslash(folder) + e.name)) {
            failed = CUtitily::AddBackslash(folder) + e.name;
            return false;
        }
        DWORD disk = 0;
        GetDiskNumberFromPath(e.name, &disk);
        links.emplace_back(disk, meta.Record().status);
        meta.Close();
    }
    return true;
}

// Initialises a chain (harmless when it already is). 0 or the code.
DWORD InitChain(CDiskChain* chain, const char* op) {
    if (!chain) return kBadArgument;
    const DWORD rc = chain->InitMergeChain();
    if (rc) MERGE_FAIL(op, rc) << "Failed to initialize merge chain.";
    return rc;
}

}  // namespace

std::wstring MergeDriverJournalPath(const std::wstring& folder) {
    return CUtitily::AddBackslash(folder) + L"ToPurge\\" + kJournalName;
}

namespace {

// The folders of root's chain (root alone when the chain cannot be read).
std::vector<std::wstring> ChainFolders(const std::wstring& root) {
    std::vector<std::wstring> folders;
    if (BLIHelper::GetAllBackupDestinations(root, folders) != ERROR_SUCCESS || folders.empty()) folders.assign(1, root);
    return folders;
}

}  // namespace

bool MergeDriverHoldsSessions(const std::wstring& root) {
    const std::vector<std::wstring> folders = ChainFolders(root);
    for (const std::wstring& folder : folders) {
        std::string text;
        const DWORD rc = plat::ReadWholeFile(MergeDriverJournalPath(folder), &text);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) continue;
        std::vector<DWORD> sessions;
        if (rc != ERROR_SUCCESS || !ParseJournal(text, &sessions)) return true;  // not known: kept off
        for (DWORD s : sessions)
            for (const std::wstring& other : folders)
                if (plat::PathExists(CUtitily::AddBackslash(other) + plat::Format(L"ToPurge\\S%010u.idx_step1", s)))
                    return true;
    }
    return false;
}

DWORD MergeSessions(const std::wstring& root, DWORD first, DWORD last, IMergeCallback* callback, IEventMessage* context,
                    DWORD type) {
    MergeCallbackPair pair;
    pair.pCallback = callback;
    pair.pContext = context;
    CMergeHelper helper(root, type, pair);
    return helper.MergeSess(first, last);
}

CMergeHelper::CMergeHelper(const std::wstring& root, DWORD type, const MergeCallbackPair& pair)
    : m_dwType(type), m_strRoot(root), m_pair(pair), m_pCallback(pair.pCallback), m_pContext(pair.pContext) {}

CMergeHelper::~CMergeHelper() { ReleaseDiskChain(); }

bool CMergeHelper::Stopped(const char* op) {
    if (!m_pCallback || !m_pCallback->IsStopped()) return false;
    MERGE_TRACE(op) << "Merge operation is stopped by caller.";
    return true;
}

DWORD CMergeHelper::MergeSess(DWORD first, DWORD last) {
    static const char kOp[] = "CMergeHelper::MergeSess";
    m_dwFirst = first;
    m_dwLast = last;
    DWORD rc = PreMerge(first, last);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to prepare merge operation. Err: " << rc;
    } else if (!m_utility.m_vecSessions.empty()) {
        if (m_dwType == kMergeTypeRemoveOnly) {
            for (const MergeSessRecord& r : m_utility.m_vecSessions) {
                const DWORD removed = CUtitily::RemoveOneSess(r.strDestPath, r.dwSession);
                if (removed)
                    MERGE_FAIL(kOp, removed)
                        << "Failed to remove session " << r.dwSession << " under " << r.strDestPath;
            }
        } else {
            struct Step {
                DWORD (CMergeHelper::*run)();
                const char* failure;
            };
            const Step steps[] = {
                {nullptr, "Failed to enumerate disk to merge. Err: "},
                {&CMergeHelper::CreateDiskChain, "Failed to create all disk chain for merge. ERR="},
                {&CMergeHelper::PreProcessDisks, "Failed to pre-process SIBAT file. ERR="},
                {&CMergeHelper::MergeAllDisk, "Failed to merge disk. Err: "},
                {&CMergeHelper::ReleaseDiskChain, "Failed to release disk chain. ERR="},
            };
            for (const Step& step : steps) {
                rc =
                    step.run ? (this->*step.run)() : EnumDisk2Merge(static_cast<DWORD>(m_utility.m_vecSessions.size()));
                if (rc) {
                    MERGE_FAIL(kOp, rc) << step.failure << rc;
                    break;
                }
            }
        }
        if (rc == 0) {
            rc = PostMerge();
            if (rc) MERGE_FAIL(kOp, rc) << "Failed to post merge. Err: " << rc;
        }
        // Every step file went: the journal goes last.
        if (rc == 0) rc = DeleteJournal();
    }
    if (m_bStarted && m_pCallback) {
        const DWORD answer = m_pCallback->OnMergeEnd(rc == 0 ? TRUE : FALSE);
        // The callback may fail a merge that succeeded, never the other way round.
        if (rc == 0 && answer != 0) {
            MERGE_FAIL(kOp, answer) << "Merge is skipped by callback return error. EC=" << answer;
            rc = answer;
        }
    }
    return rc;
}

DWORD CMergeHelper::PreMerge(DWORD first, DWORD last) {
    static const char kOp[] = "CMergeHelper::PreMerge";
    const bool resumed = first == 0 && last == 0;
    if (resumed) {
        bool journal = false;
        DWORD rc = ReadJournal(&m_vecJournal, &journal);
        if (rc) return rc;
        if (!journal) {
            // Step files without the journal are another road's (a purge's).
            DropJournalLeftovers(CUtitily::AddBackslash(m_strRoot) + L"ToPurge");
            return 0;
        }
        rc = EnumMergingSess();
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to enumerate session under merging. Err: " << rc;
            return rc;
        }
        // Nothing of the journal's left hidden: the merge had ended.
        if (m_utility.m_vecSessions.empty()) return DeleteJournal();
        m_utility = CUtitily{};
        first = m_dwFirst;
        last = m_dwLast;
    } else if (const DWORD busy = CheckNothingHidden()) {
        return busy;
    }
    if (Stopped(kOp)) return kMergeStopped;
    DWORD rc = EnumSess2Merge(first, last);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to enumerate session to merge from " << first << " to " << last
                            << ", Err: " << rc;
        return rc;
    }
    if (m_pCallback) {
        std::vector<DWORD> numbers;
        for (const MergeSessRecord& r : m_utility.m_vecSessions) numbers.push_back(r.dwSession);
        const DWORD answer = m_pCallback->OnMergeStart(numbers.data(), static_cast<DWORD>(numbers.size()));
        m_bStarted = true;
        if (answer) {
            MERGE_FAIL(kOp, answer) << "Merge is skipped by callback return error. EC=" << answer;
            return answer;
        }
    }
    if (m_utility.m_vecSessions.empty()) return kBadArgument;
    if (Stopped(kOp)) return kMergeStopped;
    if (m_dwType != kMergeTypeRemoveOnly) {
        rc = CheckTargetClosed();
        // A resumed merge was checked when it started (a cut while its
        // sessions were hidden leaves a range with the same first session).
        if (rc == 0 && !resumed) rc = CheckDependentSessions();
        if (rc) return rc;
    }
    if (resumed) return 0;
    rc = WriteJournal();
    return rc ? rc : MoveSessIndex(1);
}

DWORD CMergeHelper::CheckNothingHidden() {
    static const char kOp[] = "CMergeHelper::PreMerge";
    std::vector<DWORD> hidden;
    CUtitily::GetSessMerging(hidden, m_strRoot);
    const std::vector<std::wstring> folders = ChainFolders(m_strRoot);
    const bool journal = std::any_of(folders.begin(), folders.end(),
                                     [](const std::wstring& f) { return plat::PathExists(MergeDriverJournalPath(f)); });
    if (hidden.empty() && !journal) return 0;
    MERGE_FAIL(kOp, ERROR_BUSY) << "Sessions of " << m_strRoot << " are taken out of the index by "
                                << (journal ? "a merge that was cut off (continue it first)" : "a purge")
                                << "; the merge of [" << m_dwFirst << " ~ " << m_dwLast << "] waits for it.";
    return ERROR_BUSY;
}

DWORD CMergeHelper::ReadJournal(std::vector<DWORD>* sessions, bool* exists) {
    static const char kOp[] = "CMergeHelper::ReadJournal";
    sessions->clear();
    *exists = false;
    const std::wstring path = MergeDriverJournalPath(m_strRoot);
    std::string text;
    const DWORD rc = plat::ReadWholeFile(path, &text);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return 0;
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to read the merge journal " << path << ". Err: " << rc;
        return rc;
    }
    *exists = true;
    if (!ParseJournal(text, sessions)) {
        // Left for repair: which step files are the merge's is not known.
        sessions->clear();
        MERGE_FAIL(kOp, ERROR_FILE_CORRUPT) << "The merge journal " << path << " cannot be read.";
        return ERROR_FILE_CORRUPT;
    }
    return 0;
}

DWORD CMergeHelper::WriteJournal() {
    static const char kOp[] = "CMergeHelper::WriteJournal";
    const auto& records = m_utility.m_vecSessions;
    if (records.size() < 2) return 0;  // nothing is hidden
    std::vector<DWORD> sessions;
    for (size_t i = 0; i + 1 < records.size(); ++i) sessions.push_back(records[i].dwSession);
    const std::wstring path = MergeDriverJournalPath(m_strRoot);
    const std::wstring folder = plat::ParentPath(path);
    DWORD rc = ERROR_SUCCESS;
    if (!plat::IsDirectory(folder)) {
        rc = plat::CreateDirectoryTree(folder);
        // The folder must not vanish with what goes into it.
        if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(folder));
    }
    if (rc == ERROR_SUCCESS) rc = plat::WriteFileAtomic(path, JournalText(sessions));
    if (rc) MERGE_FAIL(kOp, rc) << "Failed to write the merge journal " << path << ". Err: " << rc;
    return rc;
}

DWORD CMergeHelper::DeleteJournal() {
    static const char kOp[] = "CMergeHelper::DeleteJournal";
    const std::wstring path = MergeDriverJournalPath(m_strRoot);
    DWORD rc = plat::Fs().Delete(path);
    if (rc == ERROR_SUCCESS)
        rc = plat::Fs().SyncDirectory(plat::ParentPath(path));
    else if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)
        rc = ERROR_SUCCESS;
    if (rc) MERGE_FAIL(kOp, rc) << "Failed to delete the merge journal " << path << ". Err: " << rc;
    DropJournalLeftovers(plat::ParentPath(path));
    m_vecJournal.clear();
    return rc;
}

DWORD CMergeHelper::CheckTargetClosed() {
    static const char kOp[] = "CMergeHelper::PreMerge";
    const MergeSessRecord& target = m_utility.m_vecSessions.back();
    std::vector<std::pair<DWORD, DWORD>> links;
    std::wstring failed;
    if (!ReadLinks(target.strSessPath, links, failed)) {
        MERGE_FAIL(kOp, kDiskUnusable) << "Failed to open metadata file: " << failed;
        return kDiskUnusable;
    }
    const bool open = std::any_of(links.begin(), links.end(), [](const auto& l) { return l.second != 1; });
    if (links.empty() || open) {
        // The target would stand without the older sessions' data of that disk.
        MERGE_FAIL(kOp, kDiskUnusable) << "Session " << target.dwSession << " under " << target.strSessPath
                                       << " has no disk that its backup closed, or one it did not close. "
                                       << "The merge is refused.";
        return kDiskUnusable;
    }
    return 0;
}

DWORD CMergeHelper::CheckDependentSessions() {
    static const char kOp[] = "CMergeHelper::PreMerge";
    const auto& records = m_utility.m_vecSessions;
    const MergeSessRecord& target = records.back();
    if (m_utility.m_dwNextSess == 0 || m_utility.m_strNextSessPath.empty()) return 0;
    std::vector<std::pair<DWORD, DWORD>> links;
    std::wstring failed;
    ReadLinks(target.strSessPath, links, failed);
    for (const auto& [disk, status] : links) {
        // Only native disks: a VHD merge keeps every child's view by itself.
        if (CUtitily::GetNativeDiskFileName(target.strSessPath, disk).empty()) continue;
        CVHDMetaFile next;
        if (!next.Open2(CUtitily::AddBackslash(m_utility.m_strNextSessPath) + DiskLinkFileName(disk))) continue;
        const DWORD parent = next.Record().parentSession;
        next.Close();
        if (parent != target.dwSession) continue;
        // The first session of the range that holds the disk must hold it whole.
        for (const MergeSessRecord& r : records) {
            if (!plat::PathExists(CUtitily::AddBackslash(r.strSessPath) + DiskLinkFileName(disk))) continue;
            if (CUtitily::IsFullDisk(r.strSessPath, disk)) break;
            MERGE_FAIL(kOp, kBadArgument)
                << "Session " << m_utility.m_dwNextSess << " depends on disk " << disk << " of session "
                << target.dwSession << ": a merge range before it must start at a full disk, and session "
                << r.dwSession << " holds an incremental one. The merge is refused.";
            return kBadArgument;
        }
    }
    return 0;
}

DWORD CMergeHelper::EnumSess2Merge(DWORD first, DWORD last) { return m_utility.EnumSess2Merge(m_strRoot, first, last); }

DWORD CMergeHelper::EnumMergingSess() {
    static const char kOp[] = "CMergeHelper::EnumMergingSess";
    const std::wstring purge = CUtitily::AddBackslash(m_strRoot) + L"ToPurge\\";
    std::vector<plat::DirEntry> entries;
    const DWORD listed = plat::Fs().List(purge, &entries);
    if (listed != ERROR_SUCCESS && listed != ERROR_FILE_NOT_FOUND && listed != ERROR_PATH_NOT_FOUND) {
        MERGE_FAIL(kOp, listed) << "Cannot list " << purge;
        return listed;
    }
    std::sort(entries.begin(), entries.end(), [](const plat::DirEntry& a, const plat::DirEntry& b) {
        return plat::ToUpper(a.name) < plat::ToUpper(b.name);
    });
    DWORD rc = 0;
    for (const plat::DirEntry& e : entries) {
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, L"*.idx_step*")) continue;
        const size_t dot = e.name.rfind(L'.');
        const std::wstring stem = dot == std::wstring::npos ? e.name : e.name.substr(0, dot);
        DWORD number = 0;
        if (stem.size() < 2 || (stem[0] != L'S' && stem[0] != L's')) continue;
        number = static_cast<DWORD>(std::wcstoul(stem.c_str() + 1, nullptr, 10));
        // Another road's step file (the purge by phases' queue) is left alone.
        if (std::find(m_vecJournal.begin(), m_vecJournal.end(), number) == m_vecJournal.end()) continue;
        MergeSessRecord record;
        record.dwSession = number;
        rc = FindSessionPaths(m_strRoot, number, FALSE, record.strDestPath, record.strSessPath);
        if (rc) rc = FindSessionPaths(m_strRoot, number, TRUE, record.strDestPath, record.strSessPath);
        if (rc == 0) m_utility.m_vecSessions.push_back(std::move(record));
    }
    if (rc) return rc;
    if (m_utility.m_vecSessions.empty()) return 0;
    m_dwFirst = m_utility.m_vecSessions.front().dwSession;
    m_dwLast = m_utility.m_vecSessions.back().dwSession;
    std::vector<DWORD> numbers;
    CUtitily::EnumSessNum(numbers, m_strRoot, false);
    const auto next = std::find_if(numbers.begin(), numbers.end(), [&](DWORD s) { return s > m_dwLast; });
    if (next == numbers.end()) return 0;
    MergeSessRecord record;
    record.dwSession = *next;
    if (m_strRoot.empty()) return kBadArgument;
    rc = FindSessionPaths(m_strRoot, *next, FALSE, record.strDestPath, record.strSessPath);
    if (rc) rc = FindSessionPaths(m_strRoot, *next, TRUE, record.strDestPath, record.strSessPath);
    if (rc) {
        MERGE_FAIL(kOp, rc) << "Failed to get session path for " << *next << " under " << m_strRoot;
        return rc;
    }
    m_utility.m_vecSessions.push_back(std::move(record));
    m_dwLast = *next;
    return 0;
}

DWORD CMergeHelper::EnumDisk2Merge(DWORD /*count*/) {
    static const char kOp[] = "CMergeHelper::EnumDisk2Merge";
    const std::wstring folder = m_utility.m_vecSessions.back().strSessPath;
    std::vector<std::pair<DWORD, DWORD>> links;
    std::wstring failed;
    const bool read = ReadLinks(folder, links, failed);
    for (const auto& [disk, status] : links) {
        if (status == 1) m_vecDisks.push_back(disk);
        if (Stopped(kOp)) return kMergeStopped;
    }
    if (!read) {
        MERGE_FAIL(kOp, kDiskUnusable) << "Failed to open metadata file: " << failed;
        return kDiskUnusable;
    }
    return 0;
}

DWORD CMergeHelper::CreateDiskChain() {
    static const char kOp[] = "CMergeHelper::CreateDiskChain";
    const MergeSessRecord& target = m_utility.m_vecSessions.back();
    for (DWORD disk : m_vecDisks) {
        std::unique_ptr<CDiskChain> chain;
        // What the target's file holds decides, not its name.
        const bool vhd = !CUtitily::GetVhdDiskFileName(target.strSessPath, disk).empty();
        if (m_dwType == kMergeTypeOlderIntoNewer || m_dwType == kMergeTypeNewerIntoOlder ||
            m_dwType == kMergeTypeNewerIntoOlder2) {
            if (vhd)
                chain = std::make_unique<CVhdDiskChain>(disk, &m_utility, &m_pair, m_bNoMove);
            else if (m_dwType == kMergeTypeOlderIntoNewer)
                chain = std::make_unique<CO2NDiskChain>(disk, &m_utility, &m_pair, m_bNoMove);
            else
                chain = std::make_unique<CN2ODiskChain>(disk, &m_utility, &m_pair, m_bNoMove);
        } else {
            return kBadArgument;
        }
        const DWORD rc = chain->CreateMergeChain();
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to enumerate disk to merge. Disk Signature: " << disk;
            return rc;
        }
        if (Stopped(kOp)) return kMergeStopped;
        if (chain->IsNeedMerge()) m_vecChains.push_back(std::move(chain));
    }
    return 0;
}

DWORD CMergeHelper::PreProcessDisks() {
    static const char kOp[] = "CMergeHelper::PreProcessDisks";
    if (m_utility.m_vecSessions.size() < 2) return 0;
    MergeProgressRecord plan{};
    plan.dwSessionsMerged = static_cast<DWORD>(m_utility.m_vecSessions.size() - 1);
    plan.dwChainCount = static_cast<DWORD>(m_vecChains.size());
    for (const auto& chain : m_vecChains) {
        DWORD rc = InitChain(chain.get(), kOp);
        if (rc) return rc;
        SiBatStat stat{};
        rc = chain->PreProcessChain(&stat);
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to pre-preocess all disks. ERR=" << rc;
            return rc;
        }
        plan.ullPlanBytes += (stat.ullUsed - stat.ullOldest) * 65536;
        if (Stopped(kOp)) return kMergeStopped;
    }
    if (!m_pCallback) return 0;
    const DWORD room = m_pCallback->CheckFreeSpace();
    if (room) {
        MERGE_FAIL(kOp, room) << "No enough free space on backup destination. ERR=" << room;
        return room;
    }
    plan.dwKind = 1;
    m_pCallback->OnProgress(&plan);
    return 0;
}

DWORD CMergeHelper::MergeAllDisk() {
    static const char kOp[] = "CMergeHelper::MergeAllDisk";
    for (const auto& chain : m_vecChains) {
        DWORD rc = InitChain(chain.get(), kOp);
        if (rc) return rc;
        rc = chain->MergeDisk();
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to merge disk.";
            return rc;
        }
        rc = chain->UpdateDiskChain();
        if (rc) {
            MERGE_FAIL(kOp, rc) << "Failed to update disk chain. Err: " << rc;
            return rc;
        }
    }
    return 0;
}

DWORD CMergeHelper::ReleaseDiskChain() {
    DWORD result = 0;
    for (auto& chain : m_vecChains) {
        const DWORD rc = chain->UnInitMergeChain();
        if (rc) result = rc;
        chain.reset();
    }
    m_vecChains.clear();
    return result;
}

DWORD CMergeHelper::PostMerge() {
    RemoveMergedSession();
    PostMergeHook();
    return MoveSessIndex(2);
}

DWORD CMergeHelper::RemoveMergedSession() {
    static const char kOp[] = "CMergeHelper::RemoveMergedSession";
    const auto& records = m_utility.m_vecSessions;
    if (records.size() == 1) return 0;
    DWORD rc = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        rc = CUtitily::RemoveFolder(records[i].strSessPath);
        if (rc) MERGE_FAIL(kOp, rc) << "Failed to remove session folder: " << records[i].strSessPath << ", Err: " << rc;
    }
    return rc;
}

DWORD CMergeHelper::MoveSessIndex(DWORD mode) {
    const DWORD from = mode == 2 ? kIdxStepMerge : kIdxStepIndex;
    const DWORD to = mode == 1 ? kIdxStepMerge : mode == 2 ? kIdxStepDelete : kIdxStepIndex;
    const auto& records = m_utility.m_vecSessions;
    if (records.size() == 1) return 0;
    DWORD rc = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i)
        rc = MoveIndex(records[i].strDestPath, records[i].dwSession, from, to);
    return rc;
}

DWORD CMergeHelper::MoveIndex(const std::wstring& destFolder, DWORD session, DWORD from, DWORD to) {
    static const char kOp[] = "CMergeHelper::MoveIndex";
    if (destFolder.empty()) return kBadArgument;
    std::wstring holder, sessFolder;
    DWORD rc = FindSessionPaths(destFolder, session, FALSE, holder, sessFolder);
    if (rc) rc = FindSessionPaths(destFolder, session, TRUE, holder, sessFolder);
    if (rc) {
        // A deletion whose index file is gone already (type 4 removed the
        // session) has nothing left to do.
        if (to == kIdxStepDelete && rc == ERROR_FILE_NOT_FOUND) return 0;
        MERGE_FAIL(kOp, rc) << "Failed to get session path, BKDest=" << destFolder << ", Num=" << session
                            << ", Err=" << rc;
        return rc;
    }
    const std::wstring source = CUtitily::GetIdxFilePath(holder, session, from);
    if (to != kIdxStepDelete) {
        const std::wstring target = CUtitily::GetIdxFilePath(holder, session, to);
        rc = plat::Fs().Rename(source, target, false);
        if (rc == ERROR_SUCCESS) {
            // Both folders: the move must not come undone.
            rc = plat::Fs().SyncDirectory(plat::ParentPath(target));
            if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(plat::ParentPath(source));
        } else if ((rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) && plat::PathExists(target)) {
            rc = 0;
        }
        return rc;
    }
    rc = plat::Fs().Delete(source);
    if (rc == ERROR_SUCCESS) return plat::Fs().SyncDirectory(plat::ParentPath(source));
    if ((rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) && !plat::PathExists(source)) return 0;
    MERGE_FAIL(kOp, rc) << "Failed to delete index file: " << source << ", Err: " << rc;
    return rc;
}
