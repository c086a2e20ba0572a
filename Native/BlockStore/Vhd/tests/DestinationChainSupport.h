// Makes folders the backup destinations of one chain for a test: each gets a
// "BackupDev.sig" (only its presence is read here) and the chain lookup
// answers with all of them until the object goes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Files.h"
#include "Helpers/BLIHelper.h"

namespace vhdtest {

class ScopedDestinationChain {
public:
    explicit ScopedDestinationChain(std::vector<std::wstring> folders) {
        for (const std::wstring& folder : folders) {
            EXPECT_EQ(0u, plat::CreateDirectoryTree(folder));
            EXPECT_EQ(0u, plat::WriteFileAtomic(plat::JoinPath(folder, L"BackupDev.sig"), "sig"));
        }
        Folders() = std::move(folders);
        previous_ = BLIHelper::SetGetAllBackupDestinationsForTesting(&Answer);
    }
    ~ScopedDestinationChain() { BLIHelper::SetGetAllBackupDestinationsForTesting(previous_); }
    ScopedDestinationChain(const ScopedDestinationChain&) = delete;
    ScopedDestinationChain& operator=(const ScopedDestinationChain&) = delete;

private:
    static std::vector<std::wstring>& Folders() {
        static std::vector<std::wstring> folders;
        return folders;
    }
    static DWORD Answer(const std::wstring&, std::vector<std::wstring>& out) {
        out = Folders();
        return ERROR_SUCCESS;
    }
    BLIHelper::PFN_GET_DESTINATIONS previous_;
};

}  // namespace vhdtest
