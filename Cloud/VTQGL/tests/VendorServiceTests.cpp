// The eight calls of the maker's cloud service through the Azure plug-in and
// its Java bridge, against the provider library test double in CloudGate's
// own Java VM (started in a child process: a VM lives as long as its
// process); other vendors answer 15.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CloudGateApiTest.h"
#include "ChildChecks.h"
#include "CloudGateExports.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "JavaTestVm.h"
#include "JavaVm/JVMInitialization.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using child_test::FileName;
using child_test::Folder;

bool Recorded(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

CloudProviderInfo ServiceAccount(int vendorType) {
    CloudProviderInfo info{};
    info.VendorType = vendorType;
    plat::ToU16Field(L"user", info.UserName, 256);
    plat::ToU16Field(L"secret", info.UserPassword, 256);
    plat::ToU16Field(L"box", info.ContainerName, 256);
    return info;
}

class VendorServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = nox_test::MakeTempFolder("vendor");
        for (const char* plugin : {"libAzureConnector.so", "libS3Connector.so", "libShareConnector.so"}) {
            std::string target = nox_test::ProgramFolder() + "/" + plugin;
            ASSERT_EQ(0, symlink(target.c_str(), (m_home + "/" + plugin).c_str()));
        }
        ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(m_home + "/VTQ/Config")));
        nox_test::WriteHostFile(m_home + "/VTQ/Config/VTQConfig.ini",
                                "[JAVA_HOME]\nJavaHomePath=" NOX_JAVA_HOME "\n[COMMON_CONFIG]\nHOMEPATH=" +
                                    Folder(NOX_JAVA_COMMON_JAR) + "\nJAR_FILES=" + FileName(NOX_JAVA_COMMON_JAR) +
                                    "\n[AZURE_CONFIG]\nHOMEPATH=" + Folder(NOX_JAVA_DOUBLE_JAR) +
                                    "\nJAR_FILES=" + FileName(NOX_JAVA_DOUBLE_JAR) + "\n");
    }
    int InChild(const std::function<int()>& body) {
        const std::wstring home = plat::FromUtf8(m_home);
        return nox_test::WaitChild(nox_test::RunInChild([&] {
            int32_t handle = -1;
            CHILD_CHECK(InitVTQ(&handle, home.c_str()) == 0);
            CJVMInitialization* jvm = CCloudGlobals::GetInstance()->GetJavaVmLoader();
            CHILD_CHECK(jvm && jvm->Vm());
            jtest::UseVm(jvm->Vm());
            jtest::Reset();
            int rc = body();
            CHILD_CHECK(DeInitVTQ(0) == 0);
            return rc;
        }));
    }
    std::string m_home;
};

TEST_F(VendorServiceTest, EachCallReachesTheServiceThroughTheAzurePlugin) {
    EXPECT_EQ(0, InChild([] {
                  jtest::Text("GetContainerName", "service-box");
                  jtest::Text("getStorageKey", "new-key");
                  jtest::Names("getServerNameList", {"m1", "m2"});
                  jtest::Names("GetArchiveSet", {"a1"});
                  jtest::Names("GetAccountInfo", {"id", "type", "shown", "mail", "7", "8"});
                  jtest::Text("updateStorageKey", "renewed");
                  CloudProviderInfo info = ServiceAccount(6);

                  char16_t name[2048] = {u'x'};
                  CHILD_CHECK(CloudGetContainerName(0, nullptr, &info, name) == 0);
                  CHILD_CHECK(plat::FromU16Field(name, 2048) == L"service-box");
                  CHILD_CHECK(Recorded(jtest::Take(), "GetContainerName()"));

                  CHILD_CHECK(CloudGetVAZizozStorageKey(0, nullptr, &info, L"p1", L"p2") == 0);
                  CHILD_CHECK(plat::FromU16Field(info.UserPassword, 256) == L"new-key");
                  CHILD_CHECK(Recorded(jtest::Take(), "getStorageKey(p1|p2)"));

                  wchar_t** names = nullptr;
                  int32_t count = 0;
                  CHILD_CHECK(CloudListMachineName(0, nullptr, &info, &names, &count) == 0);
                  CHILD_CHECK(count == 2 && std::wstring(names[0]) == L"m1" && std::wstring(names[1]) == L"m2");
                  VTQReleaseStringList(&names, count);
                  CHILD_CHECK(CloudGetVAZizozArchiveSet(0, nullptr, &info, &names, &count) == 0);
                  CHILD_CHECK(count == 1 && std::wstring(names[0]) == L"a1");
                  VTQReleaseStringList(&names, count);

                  CloudUserInfo user{};
                  CHILD_CHECK(CloudGetUserInfoFromVAZizoz(0, nullptr, &info, &user) == 0);
                  CHILD_CHECK(plat::FromU16Field(user.displayName, 256) == L"shown");
                  CHILD_CHECK(user.usedSizeInByteTotal == 7 && user.remainedSizeInByteTotal == 8);

                  CHILD_CHECK(CloudDeleteContainerFromVAZizoz(0, nullptr, &info) == 0);
                  CloudJobInfo job{11, 12, 13, 14, 15, -1};
                  CHILD_CHECK(CloudAddJobInfo(0, nullptr, &info, &job) == 0);
                  wchar_t* key = nullptr;
                  CHILD_CHECK(CloudUpdateStorageKey(0, nullptr, &info, &key) == 0);
                  CHILD_CHECK(key && std::wstring(key) == L"renewed");
                  VTQReleaseStringMemory(key);
                  std::vector<std::string> lines = jtest::Take();
                  CHILD_CHECK(Recorded(lines, "DeleteContainer()"));
                  CHILD_CHECK(Recorded(lines, "addJobInfo(13|14|11|12|-1|15)"));
                  CHILD_CHECK(Recorded(lines, "updateStorageKey()"));
                  // The provider's error reaches the caller as the library's code:
                  // ordinal 24 (access denied) -> plug-in 25 -> 407.
                  jtest::Answer("DeleteContainer", 24);
                  CHILD_CHECK(CloudDeleteContainerFromVAZizoz(0, nullptr, &info) == 407);
                  return 0;
              }));
}

TEST_F(VendorServiceTest, OtherVendorsAnswerFifteenAndFailedStartsKeepOutputs) {
    EXPECT_EQ(0, InChild([] {
                  for (int vendor : {0, 5}) {
                      CloudProviderInfo info = ServiceAccount(vendor);
                      char16_t name[2048] = {};
                      CHILD_CHECK(CloudGetContainerName(0, nullptr, &info, name) == 15);
                      CHILD_CHECK(CloudDeleteContainerFromVAZizoz(0, nullptr, &info) == 15);
                      CloudJobInfo job{};
                      CHILD_CHECK(CloudAddJobInfo(0, nullptr, &info, &job) == 15);
                      wchar_t** names = nullptr;
                      int32_t count = 0;
                      CHILD_CHECK(CloudListMachineName(0, nullptr, &info, &names, &count) == 15);
                      CHILD_CHECK(names == nullptr);
                  }
                  // No plug-in for the vendor: Init's code, and an empty key handed out all the same.
                  CloudProviderInfo none = ServiceAccount(2);
                  wchar_t* key = nullptr;
                  CHILD_CHECK(CloudUpdateStorageKey(0, nullptr, &none, &key) == 16);
                  CHILD_CHECK(key && key[0] == L'\0');
                  VTQReleaseStringMemory(key);
                  CloudUserInfo user{};
                  user.usedSizeInByteTotal = 99;
                  CHILD_CHECK(CloudGetUserInfoFromVAZizoz(0, nullptr, &none, &user) == 16);
                  CHILD_CHECK(user.usedSizeInByteTotal == 99);
                  // A failing plug-in call still overwrites the structure.
                  jtest::Answer("GetAccountInfo", 0, jtest::kNullResult);
                  CloudProviderInfo service = ServiceAccount(6);
                  CHILD_CHECK(CloudGetUserInfoFromVAZizoz(0, nullptr, &service, &user) != 0);
                  CHILD_CHECK(user.usedSizeInByteTotal == 0);
                  CHILD_CHECK(CloudAddJobInfo(0, nullptr, nullptr, nullptr) == 12);
                  return 0;
              }));
}

}  // namespace
