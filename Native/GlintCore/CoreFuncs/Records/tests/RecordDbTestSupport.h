// Shared set-up of the destination database tests: destination folders on a
// drive letter of their own, sessions with their index and information files,
// the checks every written database file must pass, and writers racing a
// reader across processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "Destinations/SessionIndexFile.h"
#include "Destinations/tests/ChainTestSupport.h"
#include "Files.h"
#include "RecoveryCore.h"
#include "TestSupport.h"
#include "Text.h"

namespace records_test {

using dest_test::Link;
using dest_test::TestDrive;

struct SessionSpec {
    uint32_t number;
    std::wstring type = L"Full";
    std::wstring date = L"2024-03-05";
    std::wstring time = L"10:20:30";
    std::wstring guid;  // empty: "{G<number>}"
};

inline std::wstring GuidOf(const SessionSpec& s) {
    return s.guid.empty() ? L"{G" + std::to_wstring(s.number) + L"}" : s.guid;
}

inline std::wstring SessionFolder(const std::wstring& dest, uint32_t number) {
    return plat::JoinPath(dest, plat::Format(L"VStore\\S%010u", number));
}

inline BackupInfoRecord SessionRecord(const SessionSpec& s) {
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupName = L"Job <1> & more";
    r.TimeStamp.Date = s.date;
    r.TimeStamp.Time = s.time;
    r.BackupStatus.Status = L"Finished";
    r.BackupDetail.ID = std::to_wstring(s.number);
    r.BackupDetail.JobID = L"7";
    r.BackupDetail.SessGuid = GuidOf(s);
    r.BackupDetail.BackupType = s.type;
    r.BackupDetail.DataSizeKB = L"1000";
    r.BackupDetail.CatalogSizeB = L"10";
    return r;
}

inline void WriteSessionInfo(const std::wstring& dest, uint32_t number, const BackupInfoRecord& r) {
    ASSERT_EQ(0u, WriteBackupInfoXml(&r, plat::JoinPath(SessionFolder(dest, number), L"BackupInfo.XML").c_str()));
}

// A session of dest (made a destination first): its index file, its folder
// and its information file.
inline void MakeSession(const std::wstring& dest, const SessionSpec& s) {
    dest_test::EnsureDestination(dest);
    dest_test::WriteIndexText(dest, s.number, plat::Format(L"VStore\\S%010u", s.number));
    ASSERT_EQ(0u, plat::CreateDirectoryTree(SessionFolder(dest, s.number)));
    WriteSessionInfo(dest, s.number, SessionRecord(s));
}

inline std::string HostPath(const std::wstring& path) {
    std::string host;
    EXPECT_EQ(0u, plat::MapPath(path, &host));
    return host;
}

inline std::string FileBytes(const std::wstring& path) { return nox_test::ReadHostFile(HostPath(path)); }

// The real xmllint accepts the file (skipped when it is not installed).
inline void ExpectWellFormed(const std::wstring& path) {
    EXPECT_TRUE(plat::PathExists(path)) << plat::ToUtf8(path);
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(HostPath(path))) << plat::ToUtf8(path);
}

// Sessions per writer of the concurrency tests (more with NOX_LONG_TESTS).
inline int SessionsPerWriter() { return nox_test::LongTests() ? 60 : 12; }
// The session that writer w handles in its step i.
inline uint32_t WriterSession(int w, int i) { return static_cast<uint32_t>(w * 100 + i + 1); }

// Two writer processes, writer w calling write(WriterSession(w, i)) for i up
// to perWriter, beside a reader process calling read() 4 * perWriter times,
// all at once. Every call must return true.
template <typename Write, typename Read>
void RunWritersBesideReader(int perWriter, Write write, Read read) {
    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w)
        children.push_back(nox_test::RunInChild([=]() {
            for (int i = 0; i < perWriter; ++i)
                if (!write(WriterSession(w, i))) return 1;
            return 0;
        }));
    const pid_t reader = nox_test::RunInChild([=]() {
        for (int i = 0; i < perWriter * 4; ++i)
            if (!read()) return 2;
        return 0;
    });
    for (pid_t c : children) EXPECT_EQ(0, nox_test::WaitChild(c));
    EXPECT_EQ(0, nox_test::WaitChild(reader));
}

}  // namespace records_test
