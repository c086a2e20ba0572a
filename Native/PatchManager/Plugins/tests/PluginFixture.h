// What the plug-in's rule tests share: the host's set-up of the update core
// library (critical sections, log path, a product home), the update manager
// folder (this test program's own folder) with its settings and product
// files, and a product manager whose protected state the cases reach.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Files.h"
#include "HostState.h"
#include "NoxProductManager.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "UpdateFixture.h"

namespace plugin_test {

using patch_test::kHome;
using patch_test::KroHost;
using patch_test::kRootKey;
using patch_test::SetRegistryText;

// The products the update manager knows; the common plug-in's (44444005)
// has two releases.
inline const char* kProductCodes =
    "<Products>"
    "<Product Name=\"Nox Common\" ID=\"44444005\">"
    "<Release MajorVersion=\"7\" MinorVersion=\"0\" ServicePack=\"0\"/>"
    "<Release MajorVersion=\"7\" MinorVersion=\"1\" ServicePack=\"2\"/>"
    "</Product>"
    "<Product Name=\"Nox Standby\" ID=\"44444002\">"
    "<Release MajorVersion=\"7\" MinorVersion=\"0\" ServicePack=\"0\"/>"
    "</Product>"
    "</Products>";

// A product manager whose state the cases set and read.
class TestManager : public CNoxProductManager {
public:
    using CNoxProductManager::m_iFirstCall;
    using CNoxProductManager::m_iNotifyBeforeDownload;
    using CNoxProductManager::m_pCurrentList;
    using CNoxProductManager::m_pCurrentRequest;
    using CNoxProductManager::m_vecCommands;
    using CNoxProductManager::RunCommands;
};

// Each case starts with a product home, an empty log, the settings file of
// the case and the product codes above, and the process state of load.
class PluginRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plugin_test::InitialiseHostLocks(); }
    void SetUp() override {
        SetRegistryText(kRootKey, L"Path", kHome);
        ASSERT_EQ(0u, plat::CreateDirectoryTree(std::wstring(kHome) + L"Logs"));
        ASSERT_EQ(1, GetNPMLogPath(gszNPMLogPath));
        ClearLog();
        g_IsLOG = 1;
        SetManagedByVantor(0);
        gszCurrentProduct[0] = L'\0';
        WriteSettings("");
        WriteKroFile("PMProductCodes.xml", kProductCodes);
    }
    void TearDown() override {
        for (const char* name : {"PMSettings.INI", "PMProductCodes.xml", "PMClient.xml"})
            (void)std::remove((KroHost() + name).c_str());
    }
    // The settings file: DebugLevel 4 (every line) and the case's lines.
    static void WriteSettings(const std::string& lines) {
        WriteKroFile("PMSettings.INI", "[DEBUG]\r\nDebugLevel=4\r\n" + lines);
    }
    static void WriteKroFile(const std::string& name, const std::string& text) {
        nox_test::WriteHostFile(KroHost() + name, text);
    }
    static void ClearLog() { (void)plat::Fs().Delete(std::wstring(kHome) + L"Logs\\Updates.Log"); }
    // The update log as UTF-8 text.
    static std::string LogText() {
        std::string host;
        if (plat::MapPath(std::wstring(kHome) + L"Logs\\Updates.Log", &host) != 0) return std::string();
        const std::string bytes = nox_test::ReadHostFile(host);
        const std::wstring text = plat::FromUtf16LeBytes(bytes.data(), bytes.size());
        return plat::ToUtf8(text);
    }
};

}  // namespace plugin_test
