// The destination chain lookup of BLIHelper answering with fixed folders
// while a test's object lives (the tests of every layer above Helpers).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Helpers/BLIHelper.h"

namespace blihelper_test {

// Makes the destination chain lookup answer with fixed folders for the test's lifetime.
class ScopedChain {
public:
    explicit ScopedChain(std::vector<std::wstring> folders) {
        Folders() = std::move(folders);
        previous_ = BLIHelper::SetGetAllBackupDestinationsForTesting(&Answer);
    }
    ~ScopedChain() { BLIHelper::SetGetAllBackupDestinationsForTesting(previous_); }
    ScopedChain(const ScopedChain&) = delete;
    ScopedChain& operator=(const ScopedChain&) = delete;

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

}  // namespace blihelper_test
