#include "ClientSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>

#include "CoreApiJobs.h"
#include "CoreFuncsHostServices.h"
#include "DataRoot.h"
#include "DecimalText.h"
#include "Files.h"
#include "Module.h"
#include "Registry.h"
#include "StandbyFuncsSessions.h"
#include "Text.h"

namespace jobclient {

namespace {

constexpr const wchar_t* kInstallKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath";
constexpr const wchar_t* kArchiveStoreKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
// The cloud plug-ins the archive store loads from the installation's BIN folder.
constexpr const char* kPlugins[] = {"libShareConnector.so", "libS3Connector.so", "libAzureConnector.so"};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool MakeFolder(const std::wstring& folder) {
    const DWORD rc = plat::CreateDirectoryTree(folder);
    if (rc == 0 || rc == ERROR_ALREADY_EXISTS) return true;
    std::fprintf(stderr, "JobClient: cannot create %s: %s\n", plat::ToUtf8(folder).c_str(), CodeText(rc).c_str());
    return false;
}

// BIN/<plug-in> points at the plug-in of this program's folder; a stale link is replaced.
void LinkPlugins(const std::string& bin) {
    const std::string from = plat::ToUtf8(ProgramFolder());
    for (const char* plugin : kPlugins) {
        const std::string target = from + "/" + plugin;
        const std::string link = bin + "/" + plugin;
        if (::access(target.c_str(), R_OK) != 0) continue;
        std::error_code ec;
        if (std::filesystem::is_symlink(link, ec) && std::filesystem::read_symlink(link, ec) == target) continue;
        if (std::filesystem::exists(std::filesystem::symlink_status(link, ec)) &&
            !std::filesystem::is_symlink(link, ec))
            continue;  // a plug-in installed there by hand stays
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(target, link, ec);
        if (ec) std::fprintf(stderr, "JobClient: cannot link %s: %s\n", link.c_str(), ec.message().c_str());
    }
}

// BIN/VTQ/Config/VTQConfig.ini: a copy of the cloud settings of this
// program's folder (the Java home and the provider libraries' jars the build
// wrote), so that the Java-based plug-ins find their VM. The settings are
// read through the files layer, which follows no link, so they are copied;
// settings the installation has already stay as they are. The rest of BIN/VTQ
// (the provider store, the proxy settings) is the installation's own.
void CopyCloudSettings(const std::wstring& bin) {
    const std::wstring from = ProgramFolder() + L"/VTQ/Config/VTQConfig.ini";
    const std::wstring to = bin + L"\\VTQ\\Config\\VTQConfig.ini";
    if (!plat::PathExists(from) || plat::PathExists(to) || !MakeFolder(bin + L"\\VTQ\\Config")) return;
    std::string text;
    DWORD rc = plat::ReadWholeFile(from, &text);
    if (rc == 0) rc = plat::WriteFileAtomic(to, text, 0600);
    if (rc != 0)
        std::fprintf(stderr, "JobClient: cannot copy the cloud settings into %s: %s\n", plat::ToUtf8(to).c_str(),
                     CodeText(rc).c_str());
}

// The archive store's key names the installation unless it names an existing folder already.
void RegisterArchiveStore(const std::wstring& folder) {
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kArchiveStoreKey) != ERROR_SUCCESS) {
        std::fprintf(stderr, "JobClient: cannot open HKLM\\%s\n", plat::ToUtf8(kArchiveStoreKey).c_str());
        return;
    }
    std::wstring current;
    if (plat::RegGetString(key.get(), L"Path", &current) == ERROR_SUCCESS && !current.empty() &&
        plat::IsDirectory(current))
        return;
    if (plat::RegSetString(key.get(), L"Path", folder) != ERROR_SUCCESS)
        std::fprintf(stderr, "JobClient: cannot set the archive store's installation folder\n");
}

}  // namespace

std::wstring ProgramFolder() { return plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&ProgramFolder)); }

std::wstring PrepareInstallation() {
    wchar_t path[520] = {};
    std::wstring folder;
    if (QxGetInstallPath(path, 520) == 0 && path[0]) {
        folder = path;
        while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    } else {
        // Not the build's own folder: the installation holds the job scripts,
        // settings, logs and catalogs of every run.
        folder = plat::FromUtf8(plat::DataRoot() + "/Installation");
        if (!MakeFolder(folder)) return {};
        plat::RegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, kInstallKey) != ERROR_SUCCESS ||
            plat::RegSetString(key.get(), L"Path", folder) != ERROR_SUCCESS) {
            std::fprintf(stderr, "JobClient: cannot register the installation folder %s\n",
                         plat::ToUtf8(folder).c_str());
            return {};
        }
        std::printf("installation folder: %s\n", plat::ToUtf8(folder).c_str());
    }
    for (const wchar_t* sub : {L"\\BIN", L"\\Configuration", L"\\Logs"})
        if (!MakeFolder(folder + sub)) return {};
    std::string bin;
    if (plat::MapPath(folder + L"\\BIN", &bin) == 0) {
        LinkPlugins(bin);
        CopyCloudSettings(folder + L"\\BIN");
    }
    RegisterArchiveStore(folder);
    return folder;
}

void RemoveJobLeftovers(const std::wstring& install, DWORD id) {
    for (const wchar_t* name :
         {L"\\QxJobScript-%08u.xml", L"\\ArchiveSources-%08u.txt", L"\\ArchiveRestores-%08u.txt"}) {
        const std::wstring file = install + plat::Format(name, static_cast<unsigned>(id));
        if (plat::PathExists(file)) (void)plat::Fs().Delete(file);
    }
}

namespace {
bool g_quiet = false;
}

void SetQuiet(bool quiet) { g_quiet = quiet; }

std::vector<uint32_t> IntactSessions(const std::wstring& root) {
    void* list = nullptr;
    if (MPYX_OpenIntactSessionListHandle(root.c_str(), &list) != 0 || !list) return {};
    std::vector<uint32_t> numbers(256);
    uint32_t count = 0;
    DWORD rc = MPYX_QueryIntactSessionList(list, numbers.data(), static_cast<int32_t>(numbers.size()), &count);
    if (rc == ERROR_MORE_DATA && count <= (1u << 24)) {
        numbers.resize(count);
        rc = MPYX_QueryIntactSessionList(list, numbers.data(), static_cast<int32_t>(numbers.size()), &count);
    }
    MPYX_CloseIntactSessionListHandle(list);
    numbers.resize(rc == 0 ? std::min<size_t>(count, numbers.size()) : 0);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::vector<uint32_t> HeldSessions(const std::wstring& root) {
    std::vector<plat::DirEntry> entries;
    std::vector<uint32_t> numbers;
    if (plat::Fs().List(root + L"\\VStore", &entries) != 0) return numbers;
    for (const plat::DirEntry& e : entries) {
        uint32_t n = 0;
        if (e.info.IsDirectory() && e.name.size() == 11 && (e.name[0] == L'S' || e.name[0] == L's') &&
            ParseU32(plat::ToUtf8(e.name.substr(1)), &n) && n != 0)
            numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

int CheckSession(const char* command, const std::string& dest, uint32_t session, bool intact) {
    const std::wstring root = Absolute(dest);
    const std::vector<uint32_t> numbers = intact ? IntactSessions(root) : HeldSessions(root);
    if (std::find(numbers.begin(), numbers.end(), session) != numbers.end()) return kExitDone;
    // "1-3, 5": runs of consecutive numbers.
    std::string runs;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        runs += plat::FormatA(j == i ? "%s%u" : "%s%u-%u", runs.empty() ? "" : ", ", numbers[i], numbers[j]);
        i = j + 1;
    }
    const char* which = intact ? "intact session" : "session";
    const std::string holds = numbers.empty() ? plat::FormatA("it holds no %s", which)
                                              : plat::FormatA("it holds %ss %s", which, runs.c_str());
    if (intact && plat::IsDirectory(root + plat::Format(L"\\VStore\\S%010u", session)))
        std::fprintf(stderr, "JobClient %s: session %u of %s is no intact session (unfinished or being merged); %s\n",
                     command, session, dest.c_str(), holds.c_str());
    else
        std::fprintf(stderr, "JobClient %s: the destination %s holds no session %u; %s\n", command, dest.c_str(),
                     session, holds.c_str());
    return kExitFailed;
}

ProgressBar::ProgressBar(const char* unit) : unit_(unit), tty_(::isatty(1) != 0) {}

void ProgressBar::Show(uint64_t done, uint64_t total, double seconds, const char* phase, bool ended) {
    if (total == 0 || g_quiet) return;
    const double now = Now();
    if (!tty_ && !ended && now - lastLine_ < 2) return;
    lastLine_ = now;
    done = std::min(done, total);
    const unsigned pct = static_cast<unsigned>(done * 100 / total);
    char bar[31];
    for (unsigned i = 0; i < 30; ++i) bar[i] = i < pct * 30 / 100 ? '#' : '.';
    bar[30] = '\0';
    const double mib = 1024.0 * 1024.0;
    std::string amounts;
    if (unit_) {
        amounts = plat::FormatA("%llu of %llu %s", static_cast<unsigned long long>(done),
                                static_cast<unsigned long long>(total), unit_);
    } else {
        const double rate = seconds > 0 ? static_cast<double>(done) / mib / seconds : 0;
        amounts = plat::FormatA("%.1f of %.1f MiB  %.1f MiB/s", static_cast<double>(done) / mib,
                                static_cast<double>(total) / mib, rate);
    }
    if (tty_) {
        std::printf("\r  [%s] %3u%%  %-36s  %-14s", bar, pct, amounts.c_str(), phase);
        open_ = true;
        if (ended) Close();
    } else {
        std::printf("  [%s] %3u%%  %s  %s\n", bar, pct, amounts.c_str(), phase);
    }
    std::fflush(stdout);
}

void ProgressBar::Close() {
    if (open_) std::printf("\n");
    open_ = false;
    std::fflush(stdout);
}

bool ParseU32(const std::string& s, uint32_t* v) { return plat::ParseDecimalU32(s, v); }

std::wstring Absolute(const std::string& p) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(p, ec);
    return plat::FromUtf8(ec ? p : abs.lexically_normal().string());
}

std::wstring FieldText(const wchar_t* field, size_t chars) { return std::wstring(field, ::wcsnlen(field, chars)); }

void SetField(wchar_t* field, size_t chars, const std::wstring& text) {
    const size_t n = std::min(text.size(), chars - 1);
    std::wmemcpy(field, text.data(), n);
    std::wmemset(field + n, L'\0', chars - n);
}

std::string CodeText(DWORD code) {
    std::wstring text;
    std::string out =
        plat::FormatA("code %lu (0x%08lX)", static_cast<unsigned long>(code), static_cast<unsigned long>(code));
    if (QxGetErrorMsg(code, &text) == 0 && !text.empty()) out += ": " + plat::ToUtf8(text);
    return out;
}

bool Options::Parse(const std::vector<std::string>& args, const std::vector<std::string>& valueNames,
                    const std::vector<std::string>& flagNames, const char* command) {
    auto known = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            words.push_back(a);
        } else if (known(flagNames, a)) {
            flags.push_back(a);
        } else if (known(valueNames, a)) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "JobClient %s: %s needs a value\n", command, a.c_str());
                return false;
            }
            values.emplace_back(a, args[++i]);
        } else {
            std::fprintf(stderr, "JobClient %s: unknown option %s\n", command, a.c_str());
            return false;
        }
    }
    return true;
}

std::string Options::Value(const std::string& name) const {
    for (const auto& [n, v] : values)
        if (n == name) return v;
    return {};
}

bool Options::Flag(const std::string& name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }

}  // namespace jobclient
