// Shared helpers of the session store tests: destination folders, index
// files written as a backup writes them, and a chain of destinations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/tests/ScopedChain.h"
#include "TestSupport.h"
#include "Text.h"

namespace store_test {

inline std::wstring NewFolder(const char* prefix = "st") { return plat::FromUtf8(nox_test::MakeTempFolder(prefix)); }

// Makes folder a backup destination (the folder when missing, its
// signature), and so a destination chain of its own.
inline std::wstring MakeDestination(const std::wstring& folder) {
    EXPECT_EQ(0u, plat::CreateDirectoryTree(folder));
    EXPECT_EQ(0u, QxInitBackupDestForBackend(folder.c_str(), L"", L"", L""));
    return folder;
}
inline std::wstring NewDestination(const char* prefix = "st") { return MakeDestination(NewFolder(prefix)); }

inline void Put(const std::wstring& path, const std::string& bytes) {
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(path)));
    ASSERT_EQ(0u, plat::WriteFileAtomic(path, bytes));
}

inline std::string Get(const std::wstring& path) {
    std::string bytes;
    (void)plat::ReadWholeFile(path, &bytes);  // a missing file reads as empty
    return bytes;
}

// A session as the write stream leaves it: its index file and its folder
// (base\S%010u), with the given files in the folder. The session folder.
inline std::wstring MakeSession(const std::wstring& root, DWORD session, const std::vector<std::wstring>& files = {},
                                const std::wstring& base = L"VStore") {
    const std::wstring relative = base + L"\\" + SessionName(session);
    EXPECT_TRUE(BLIHelper::SetSessionFolder(root, session, relative));
    const std::wstring folder = root + L"\\" + relative;
    EXPECT_EQ(0u, plat::CreateDirectoryTree(folder));
    for (const auto& f : files) Put(folder + L"\\" + f, "data");
    return folder;
}

using blihelper_test::ScopedChain;

}  // namespace store_test
