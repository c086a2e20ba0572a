// Makes folders the backup destinations of one chain for a test: each gets a
// "BackupDev.sig" (only its presence is read here) and the chain lookup
// answers with all of them until the object goes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Files.h"
#include "Helpers/tests/ScopedChain.h"

namespace vhdtest {

class ScopedDestinationChain : public blihelper_test::ScopedChain {
public:
    explicit ScopedDestinationChain(std::vector<std::wstring> folders) : ScopedChain(Marked(std::move(folders))) {}

private:
    static std::vector<std::wstring> Marked(std::vector<std::wstring> folders) {
        for (const std::wstring& folder : folders) {
            EXPECT_EQ(0u, plat::CreateDirectoryTree(folder));
            EXPECT_EQ(0u, plat::WriteFileAtomic(plat::JoinPath(folder, L"BackupDev.sig"), "sig"));
        }
        return folders;
    }
};

}  // namespace vhdtest
