/*
 * Runs the reclaim scan over a destination's session folders, one after another, and records a
 * report for each. SessionFolders supplies the sorted folders, and RunReclaim creates a reclaim
 * object for each and scans where the object asks for it. During a scan CReclaimProgress passes
 * the fraction on to the caller and adds the holes found to that folder's report. A scan that
 * fails does not stop the later ones; the first failure decides the returned code and text.
 */
#include "ReclaimJob.h"

#include <algorithm>
#include <chrono>

#include "Errors.h"
#include "Files.h"
#include "IQxReclaim.h"
#include "Text.h"

namespace jobengine {

namespace {

// Accepts S or s and exactly ten digits, such as "S0000000001".
bool IsSessionName(const std::wstring& n) {
    return n.size() == 11 && (n[0] == L'S' || n[0] == L's') &&
           std::all_of(n.begin() + 1, n.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

class CReclaimProgress final : public IReclaimCallback {
public:
    CReclaimProgress(const std::function<void(double)>& progress, ReclaimReport* report)
        : m_progress(progress), m_report(report) {}
    BOOL OnSortRunsDone() override { return TRUE; }
    BOOL OnSortProgress(double) override { return TRUE; }
    BOOL OnScanStart(ULONGLONG) override { return TRUE; }
    BOOL OnProgress(double fraction) override {
        if (m_progress) m_progress(fraction);
        return TRUE;
    }
    BOOL OnHole(ULONGLONG, ULONGLONG sectors) override {
        ++m_report->holes;
        m_report->holeSectors += sectors;
        return TRUE;
    }
    BOOL IsStopRequested() override { return FALSE; }
    void OnScanEnd() override {}

private:
    // Held by reference: the caller's function must outlive this object, which lives for one scan
    // only.
    const std::function<void(double)>& m_progress;
    ReclaimReport* m_report;
};

}  // namespace

std::vector<std::wstring> SessionFolders(const std::wstring& destination) {
    const std::wstring store = plat::JoinPath(destination, L"VStore");
    std::vector<plat::DirEntry> entries;
    std::vector<std::wstring> names;
    // A folder that cannot be listed gives an empty result, so RunReclaim then returns 0 without
    // reports.
    if (plat::Fs().List(store, &entries) != ERROR_SUCCESS) return names;
    for (const auto& e : entries)
        if (e.info.IsDirectory() && IsSessionName(e.name)) names.push_back(e.name);
    // The digits have a fixed width, so text order is number order among names with the same first
    // letter; "S" sorts before "s".
    std::sort(names.begin(), names.end());
    for (auto& n : names) n = plat::JoinPath(store, n);
    return names;
}

DWORD RunReclaim(PFN_CreateReclaimObject create, const std::wstring& destination, const std::wstring& workFolder,
                 const std::function<void(double)>& progress, std::vector<ReclaimReport>* reports, std::string* error) {
    DWORD first = 0;
    if (DWORD rc = plat::CreateDirectoryTree(workFolder)) {
        *error = plat::FormatA("cannot create the work folder (code 0x%08lX)", rc);
        return rc;
    }
    for (const std::wstring& folder : SessionFolders(destination)) {
        ReclaimReport report;
        report.sessionFolder = folder;
        const auto start = std::chrono::steady_clock::now();
        IQxReclaim* reclaim = nullptr;
        const DWORD rc = create(folder.c_str(), workFolder.c_str(), &reclaim);
        if (rc || !reclaim) {
            // A session being written has no map yet; it is no failure of the scan.
            reports->push_back(report);
            continue;
        }
        if (reclaim->IsNeedScan()) {
            report.scanned = true;
            CReclaimProgress cb(progress, &report);
            report.complete = reclaim->Reclaim(&cb) != FALSE;
            if (!report.complete && first == 0) {
                // The fallback keeps an incomplete scan from being returned as 0 when no last
                // error is set.
                first = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
                *error = "the scan of " + plat::ToUtf8(folder) + " did not reach its end";
            }
        }
        reclaim->Release();
        // Taken after Release, so the time covers creating and releasing the object as well as the
        // scan.
        report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reports->push_back(report);
    }
    return first;
}

}  // namespace jobengine
