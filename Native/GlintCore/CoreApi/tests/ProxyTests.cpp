// The SessionKeeper proxy: bound on first use by absolute path, a missing
// library or function gives the binding codes on every call (the load failure
// logged each time), and a bound proxy answers as SessionKeeper does.
#include <gtest/gtest.h>

#include "CoreApiMain.h"
#include "CoreApiProxies.h"
#include "CoreApiTestSupport.h"
#include "Module.h"
#include "Proxies/SessionKeeperProxy.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

TEST(SessionKeeperProxy, MissingLibraryGivesInvalidArgumentOnEveryCallAndLogsEachLoadFailure) {
    coreapi::CSessionKeeperProxy proxy(W(nox_test::MakeTempFolder("nokeeper")) + L"/libSessionKeeper.so");
    CModuleLog log(L"CoreApi", L"ProxyMissing.log");
    const size_t before = coreapi_test::CountOf(coreapi_test::LogTextOf(log), "LoadLibrary SessionKeeper.dll Failed...");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kProxyNoLibrary, proxy.Bind(log));
    std::vector<CatalogInfo> items;
    EXPECT_EQ(kProxyUnbound, proxy.CheckCatalogExist(log, L"/x", 1, items));
    DWORD full = 0;
    EXPECT_EQ(kProxyUnbound, proxy.GetFullSess4Inc(log, &full, 1, L"/x"));
    EXPECT_EQ(before + 3,
              coreapi_test::CountOf(coreapi_test::LogTextOf(log), "LoadLibrary SessionKeeper.dll Failed..."));
}

TEST(SessionKeeperProxy, AMissingFunctionFailsAllThreeCallsAlsoThoseWhoseFunctionExists) {
    coreapi::CSessionKeeperProxy proxy(W(nox_test::ProgramFolder()) + L"/libCoreApiTestPartialKeeper.so");
    CModuleLog& log = coreapi::ApiLog();
    EXPECT_EQ(kProxyNoFunction, proxy.Bind(log));
    std::vector<CatalogInfo> items;
    std::vector<CatalogInfoEx> itemsEx;
    DWORD full = 0;
    // Each export binds first and never reaches the function that exists.
    EXPECT_EQ(kProxyUnbound, proxy.CheckCatalogExist(log, L"/x", 1, items));
    EXPECT_EQ(kProxyUnbound, proxy.CheckCatalogExistEx(log, L"/x", 1, itemsEx));
    EXPECT_EQ(kProxyUnbound, proxy.GetFullSess4Inc(log, &full, 1, L"/x"));
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(itemsEx.empty());
    EXPECT_EQ(kProxyNoFunction, proxy.Bind(log));
}

TEST(SessionKeeperProxy, TheExportsAnswerAsSessionKeeper) {
    const std::wstring dest = W(nox_test::MakeTempFolder("keeper-dest"));
    plat::Library keeper;
    ASSERT_EQ(0u, keeper.Load(W(nox_test::ProgramFolder()) + L"/libSessionKeeper.so"));
    auto* getFull = reinterpret_cast<PFN_QxGetFullSess4Inc>(keeper.GetProc("QxGetFullSess4Inc"));
    auto* check = reinterpret_cast<PFN_QxCheckCatalogExist>(keeper.GetProc("QxCheckCatalogExist"));
    auto* checkEx = reinterpret_cast<PFN_QxCheckCatalogExistEx>(keeper.GetProc("QxCheckCatalogExistEx"));
    ASSERT_TRUE(getFull && check && checkEx);
    DWORD full = 5, theirFull = 5;
    const DWORD expected = getFull(&theirFull, 1, dest.c_str());
    EXPECT_EQ(expected, QxIGetFullSess4Inc(&full, 1, dest.c_str()));
    EXPECT_EQ(theirFull, full);
    EXPECT_EQ(getFull(nullptr, 1, dest.c_str()), QxIGetFullSess4Inc(nullptr, 1, dest.c_str()));
    std::vector<CatalogInfo> items, theirItems;
    EXPECT_EQ(check(dest, 1, theirItems), QxSCheckCatalogExist(dest, 1, items));
    EXPECT_EQ(theirItems.size(), items.size());
    std::vector<CatalogInfoEx> itemsEx, theirItemsEx;
    EXPECT_EQ(checkEx(dest, 1, theirItemsEx), QxSCheckCatalogExistEx(dest, 1, itemsEx));
    EXPECT_EQ(theirItemsEx.size(), itemsEx.size());
    // Through a proxy of its own, the calls and their lines.
    coreapi::CSessionKeeperProxy proxy(W(nox_test::ProgramFolder()) + L"/libSessionKeeper.so");
    CModuleLog log(L"CoreApi", L"ProxyBound.log");
    EXPECT_EQ(kProxyUnbound, proxy.GetFullSess4Inc(log, &full, 1, dest.c_str()));
    ASSERT_EQ(0u, proxy.Bind(log));
    EXPECT_EQ(expected, proxy.GetFullSess4Inc(log, &full, 1, dest.c_str()));
    const std::string text = coreapi_test::LogTextOf(log);
    EXPECT_NE(std::string::npos, text.find("invoke QxGetFullSess4Inc() start...")) << text;
    EXPECT_NE(std::string::npos, text.find("invoke QxGetFullSess4Inc() end...")) << text;
}

}  // namespace
