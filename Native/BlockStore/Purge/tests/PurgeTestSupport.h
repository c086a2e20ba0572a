// Destinations for the purge tests: the merge tests' chains written through
// the backup write path, and what a finished purge must leave behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Helpers/SessionLayout.h"
#include "Purge/MergeMark.h"
#include "Purge/PurgeSession.h"
#include "Registry.h"
#include "SessionMerge/tests/MergeTestSupport.h"

namespace purge_test {

using namespace merge_test;

inline bool InIndex(const Chain& c, DWORD s) {
    return plat::PathExists(c.root + plat::Format(L"\\Index\\S%010u.idx", s));
}

// The sessions whose index files are in Index, ascending.
inline std::vector<DWORD> IndexedSessions(const Chain& c) {
    std::vector<DWORD> out;
    for (const std::string& name : IndexFiles(c, "Index")) {
        unsigned n = 0;
        if (sscanf(name.c_str(), "S%010u.idx", &n) == 1) out.push_back(n);
    }
    return out;
}

// Everything left in the destination's ToPurge folder (files and folders).
inline std::vector<std::string> ToPurgeEntries(const Chain& c) {
    std::vector<std::string> out;
    const std::string path = c.host + "/dest/ToPurge";
    if (!std::filesystem::exists(path)) return out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Session folders present under VStore.
inline std::vector<std::string> VStoreEntries(const Chain& c) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(c.host + "/dest/VStore"))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The state of a purge that ran to its end: the kept sessions are indexed
// and read what they read before, nothing is left in ToPurge (no journal,
// no index or folder), no merge mark or temporary file is left anywhere.
inline void ExpectPurgedState(const Chain& c, const std::vector<DWORD>& kept) {
    EXPECT_EQ(kept, IndexedSessions(c));
    EXPECT_TRUE(ToPurgeEntries(c).empty()) << ToPurgeEntries(c).front();
    std::vector<std::string> folders;
    for (DWORD s : kept) folders.push_back(plat::ToUtf8(SessionName(s)));
    EXPECT_EQ(folders, VStoreEntries(c));
    for (DWORD s : kept) {
        for (const auto& [disk, model] : c.models.at(s)) {
            DWORD code = 0;
            const Bytes got = ReadSession(c, s, disk, &code);
            EXPECT_EQ(0u, code) << "session " << s << " disk " << disk;
            EXPECT_TRUE(got == model) << "session " << s << " disk " << disk << " reads other data";
        }
    }
    const auto leftovers = FilesWhere(c, [](const std::string& n) {
        return IsMergeMark(n) || n.rfind("CheckPointMark", 0) == 0 || n.find("_bak") != std::string::npos;
    });
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();
}

// A purge cut off anywhere: every session still in the index reads what it
// read before, and the sessions the purge keeps are among them. With
// mayRefuse a session may instead refuse to open (an error code and no
// data), but never read other data.
inline void ExpectRecoveryPointsRead(const Chain& c, const std::vector<DWORD>& kept, bool mayRefuse = false) {
    const std::vector<DWORD> indexed = IndexedSessions(c);
    for (DWORD s : kept) EXPECT_NE(indexed.end(), std::find(indexed.begin(), indexed.end(), s)) << "session " << s;
    for (DWORD s : indexed) {
        for (const auto& [disk, model] : c.models.at(s)) {
            DWORD code = 0;
            const Bytes got = ReadSession(c, s, disk, &code);
            if (mayRefuse && got.empty() && code != 0) continue;
            EXPECT_TRUE(got == model) << "session " << s << " disk " << disk << " code " << std::hex << code;
        }
    }
}

// The phase the destination's purge journal records; -1 without a journal.
inline int RecordedPhase(const Chain& c) {
    std::wstring mark;
    if (!GetCheckPointMarkPath(c.root + L"\\", mark) || !MergeMarkExists(mark)) return -1;
    MergeMarkData data;
    if (CPurgeSession::ReadTractLog(mark, data)) return -1;
    return static_cast<int>(data.Phase);
}

// Sets or clears the crashed-job values the purge reads.
inline void SetCrashedSession(DWORD session) {
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, kQxBackupDllKey));
    const DWORD crashed = session ? 1 : 0;
    ASSERT_EQ(
        0, RegSetValueExW(key.get(), L"IsActiveJobCrashed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&crashed), 4));
    ASSERT_EQ(0, RegSetValueExW(key.get(), L"SessionNumberActiveJobCrashed", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&session), 4));
}

// The registry's session list: (session, second field) items.
using SessionItems = std::vector<std::pair<DWORD, DWORD>>;

inline void SetSessionList(const SessionItems& items) {
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, kQxBackupDllKey));
    std::vector<DWORD> raw;
    for (const auto& [n, x] : items) {
        raw.push_back(n);
        raw.push_back(x);
    }
    ASSERT_EQ(0, RegSetValueExW(key.get(), kSessionListValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(raw.data()),
                                static_cast<DWORD>(raw.size() * 4)));
}

inline SessionItems GetSessionList() {
    plat::RegKey key;
    SessionItems out;
    if (key.Open(HKEY_LOCAL_MACHINE, kQxBackupDllKey) != 0) return out;
    std::vector<DWORD> raw(1024);
    DWORD size = static_cast<DWORD>(raw.size() * 4), type = 0;
    if (RegQueryValueExW(key.get(), kSessionListValue, nullptr, &type, reinterpret_cast<BYTE*>(raw.data()), &size))
        return out;
    for (DWORD i = 0; i + 1 < size / 4; i += 2) out.emplace_back(raw[i], raw[i + 1]);
    return out;
}

}  // namespace purge_test
