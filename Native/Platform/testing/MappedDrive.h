// A drive letter of the path map that names a fresh host folder while the
// object lives, for tests of code that takes Windows paths ("X:\name").
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

namespace nox_test {

class MappedDrive {
public:
    explicit MappedDrive(wchar_t letter, const std::string& prefix = "drive")
        : letter_(letter), host_(MakeTempFolder(prefix)) {
        plat::PathMap::SetDrive(letter_, host_);
    }
    ~MappedDrive() { plat::PathMap::RemoveDrive(letter_); }
    MappedDrive(const MappedDrive&) = delete;
    MappedDrive& operator=(const MappedDrive&) = delete;

    // "X:\".
    std::wstring Root() const { return std::wstring(1, letter_) + L":\\"; }
    // "X:\name", created.
    std::wstring Folder(const std::wstring& name) const {
        const std::wstring path = Root() + name;
        EXPECT_EQ(0u, plat::CreateDirectoryTree(path));
        return path;
    }
    // The host folder the letter names, and a path below it.
    const std::string& HostRoot() const { return host_; }
    std::string HostOf(const std::wstring& relative) const { return host_ + "/" + plat::ToUtf8(relative); }

private:
    wchar_t letter_;
    std::string host_;
};

}  // namespace nox_test
