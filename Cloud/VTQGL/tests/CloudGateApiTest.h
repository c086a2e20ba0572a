// A cloud home for tests of the exported functions: a private folder with the
// file-share plug-in and the test plug-in (as the S3 vendor's plug-in) linked
// into it, helpers that build account descriptions, and readers of the
// provider store file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CloudGateExports.h"
#include "TestConnectorControl.h"
#include "TestSupport.h"
#include "Text.h"

namespace tc = testconnector;

// Every field starts zeroed, so what the helper leaves unset reads as empty text or zero. The
// share's folder travels in CertificatePath, and type 4 selects the file-share plug-in.
inline CloudProviderInfo ShareAccount(const std::wstring& folder) {
    CloudProviderInfo info;
    std::memset(static_cast<void*>(&info), 0, sizeof info);
    info.VendorType = 4;
    plat::ToU16Field(folder, info.CertificatePath, 1024);
    return info;
}

// Type 0 loads libS3Connector.so, which SetUp links to the test plug-in, so these credentials end
// up there.
inline CloudProviderInfo TestAccount(const std::wstring& user, const std::wstring& password) {
    CloudProviderInfo info;
    std::memset(static_cast<void*>(&info), 0, sizeof info);
    info.VendorType = 0;
    plat::ToU16Field(user, info.UserName, 256);
    plat::ToU16Field(password, info.UserPassword, 256);
    plat::ToU16Field(L"bucket", info.ContainerName, 256);
    return info;
}

inline std::wstring Field(const char16_t* field, size_t units) { return plat::FromU16Field(field, units); }

class CloudGateApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        tc::Reset();
        m_home = nox_test::MakeTempFolder("cloudgate");
        Link("libTestConnector.so", "libS3Connector.so");
        Link("libShareConnector.so", "libShareConnector.so");
    }
    // Undoes each Open a test left standing, so a test may return early without closing.
    void TearDown() override {
        while (m_initialised > 0) Close();
    }
    void Link(const std::string& built, const std::string& as) {
        std::string target = nox_test::ProgramFolder() + "/" + built;
        ASSERT_EQ(0, symlink(target.c_str(), (m_home + "/" + as).c_str())) << as;
    }
    // A failed InitVTQ leaves the function before the count goes up, so TearDown makes no
    // DeInitVTQ call for it. The handle is expected to be 0, the value Close passes back.
    void Open() {
        int32_t handle = -1;
        ASSERT_EQ(0, InitVTQ(&handle, plat::FromUtf8(m_home).c_str()));
        EXPECT_EQ(0, handle);
        ++m_initialised;
    }
    void Close() {
        // Counted down before the call, so the loop in TearDown ends even when DeInitVTQ answers
        // an error.
        --m_initialised;
        EXPECT_EQ(0, DeInitVTQ(0));
    }
    // Reads the file anew on each call, so bytes taken before and after an operation can be
    // compared.
    std::string StoreBytes() const { return nox_test::ReadHostFile(m_home + "/VTQ/Config/ProviderInformation.xml"); }
    std::string HostPath(const std::string& relative) const { return m_home + "/" + relative; }

    std::string m_home;
    int m_initialised = 0;
};
