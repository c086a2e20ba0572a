// What the tests of the data-sync caches and the VM information records share:
// an installation folder of their own, the real xmllint, and reading the XML
// files back through XmlParseLib.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FaultFs.h"
#include "Files.h"
#include "Registry.h"
#include "Runtime/XmlParserApi.h"
#include "TestSupport.h"
#include "Text.h"

namespace sync_test {

// The installation folder of this test process (a host path, which the files
// layer takes as it is). The singletons of the caches keep the paths they
// built first, so one process keeps one folder; tests empty it instead.
inline const std::wstring& InstallFolder() {
    static const std::wstring folder = [] {
        const std::string host = nox_test::MakeTempFolder("install");
        plat::RegKey key;
        EXPECT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath"));
        EXPECT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"Path", plat::FromUtf8(host)));
        return plat::FromUtf8(host);
    }();
    return folder;
}

inline std::wstring DataSyncFolder() { return InstallFolder() + L"\\DataSync"; }
inline std::wstring HistoryFolder() { return InstallFolder() + L"\\BackupHistory"; }
inline std::wstring InDataSync(const std::wstring& name) { return DataSyncFolder() + L"\\" + name; }
inline std::wstring InHistory(const std::wstring& name) { return HistoryFolder() + L"\\" + name; }

inline std::string Host(const std::wstring& path) {
    std::string host;
    EXPECT_EQ(ERROR_SUCCESS, plat::MapPath(path, &host));
    return host;
}

// Empties the installation folder and gives it an empty DataSync folder.
inline void ResetInstallFolder(bool withDataSync = true) {
    std::error_code ec;
    std::filesystem::remove_all(Host(DataSyncFolder()), ec);
    std::filesystem::remove_all(Host(HistoryFolder()), ec);
    if (withDataSync) std::filesystem::create_directories(Host(DataSyncFolder()));
}

inline void Touch(const std::wstring& path, const std::string& bytes = std::string()) {
    std::filesystem::create_directories(std::filesystem::path(Host(path)).parent_path());
    nox_test::WriteHostFile(Host(path), bytes);
}

inline std::string ReadRaw(const std::wstring& path) { return nox_test::ReadHostFile(Host(path)); }

inline bool Exists(const std::wstring& path) { return plat::PathExists(path); }

// Makes deletes of paths containing pathPart fail with ERROR_ACCESS_DENIED:
// the next one, or as many as count says (FaultSpec::kForever: all).
inline void FailDeletes(nox_test::FaultFs& fs, const std::wstring& pathPart, uint64_t count = 1) {
    nox_test::FaultSpec spec;
    spec.ops = nox_test::kOpDelete;
    spec.error = ERROR_ACCESS_DENIED;
    spec.pathContains = pathPart;
    spec.count = count;
    fs.InjectFault(spec);
}

// `xmllint --noout <file>`: its exit code; 0 when the tool is not installed.
inline int RunXmllint(const std::wstring& path) { return nox_test::RunXmllintIfInstalled(Host(path)); }

// The tree of an XML file, read through XmlParseLib; a test failure when it
// cannot be read.
inline XmlParserNode ReadXml(const std::wstring& path, const std::wstring& rootName) {
    CModuleLog log(L"CoreFuncs", nullptr, TRUE);
    CXmlParserApi api(L"Test");
    XmlParserNode root;
    EXPECT_EQ(ERROR_SUCCESS, api.GetXmlParserApi(log));
    if (!api.Parser()) return root;
    CXmlParserApi::Step step;
    EXPECT_EQ(ERROR_SUCCESS, api.ReadTree(path, rootName, root, &step)) << plat::ToUtf8(path);
    return root;
}

inline std::wstring AttrOf(const XmlParserNode& n, const std::wstring& name) {
    for (const auto& [k, v] : n.Attributes)
        if (k == name) return v;
    return L"<absent>";
}

inline const XmlParserNode* ChildOf(const XmlParserNode& n, const std::wstring& name) {
    for (const XmlParserNode& c : n.Children)
        if (c.Name == name) return &c;
    return nullptr;
}

// Many processes record while another hands over: `writers` child processes
// each call write(writer, i) for i below `each` (a nonzero result ends the
// child with a failure), while one more child calls handOver until every
// writer is done and a hand-over finds nothing left. handOver appends the ids
// of the records it took (and deletes what it took); it answers -1 on
// failure, 0 when there was nothing, 1 when it took a file. Returns the ids in
// the order they were taken; every child must end with 0.
inline std::vector<std::string> RunWritersAgainstHandOver(
    int writers, int each, const std::function<DWORD(int, int)>& write,
    const std::function<int(std::vector<std::string>&)>& handOver) {
    const std::string work = nox_test::MakeTempFolder("handover");
    const std::string idsFile = work + "/ids";
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        children.push_back(nox_test::RunInChild([&, w]() -> int {
            for (int i = 0; i < each; ++i)
                if (write(w, i)) return 10 + i;
            std::ofstream(work + "/done." + std::to_string(w));
            return 0;
        }));
    }
    children.push_back(nox_test::RunInChild([&]() -> int {
        std::ofstream out(idsFile);
        for (;;) {
            int done = 0;
            for (int w = 0; w < writers; ++w) done += std::filesystem::exists(work + "/done." + std::to_string(w));
            std::vector<std::string> ids;
            const int took = handOver(ids);
            if (took < 0) return 2;
            for (const std::string& id : ids) out << id << "\n";
            out.flush();
            // Every record was written before the writers said so: a hand-over
            // after that which finds nothing means nothing is left.
            if (took == 0 && done == writers) return 0;
            if (took == 0) ::usleep(2000);
        }
    }));
    for (pid_t pid : children) EXPECT_EQ(0, nox_test::WaitChild(pid));
    std::vector<std::string> ids;
    std::ifstream in(idsFile);
    for (std::string line; std::getline(in, line);) ids.push_back(line);
    return ids;
}

// The ids RunWritersAgainstHandOver expects, "<writer>.<i>", sorted.
inline std::vector<std::string> ExpectedIds(int writers, int each) {
    std::vector<std::string> ids;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < each; ++i) ids.push_back(std::to_string(w) + "." + std::to_string(i));
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace sync_test
