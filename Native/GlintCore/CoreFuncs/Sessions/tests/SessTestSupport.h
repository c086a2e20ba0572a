// What the session tests share: a signed destination folder "E:\bk" on a
// drive of its own, ready for sessions (dest_test::AddSession), and the host
// path of a Windows path for the tools that check written files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Destinations/tests/ChainTestSupport.h"

namespace sess_test {

class SignedDestTest : public ::testing::Test {
protected:
    void SetUp() override {
        dest_test::ClearChainList();
        dest = drive.Folder(L"bk");
        ASSERT_EQ(0u, dest_test::Link(dest));
    }
    dest_test::TestDrive drive;
    std::wstring dest;
};

inline std::string HostPath(const std::wstring& path) {
    std::string host;
    EXPECT_EQ(0u, plat::MapPath(path, &host));
    return host;
}

}  // namespace sess_test
