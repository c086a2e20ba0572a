// The SessionKeeper proxy: bound on first use by absolute path, a missing
// library or function gives the binding codes on every call (the load failure
// logged each time), and a bound proxy answers as SessionKeeper does.
#include <gtest/gtest.h>

#include "CoreApiMain.h"
#include "CoreApiProxies.h"
#include "CoreApiTestSupport.h"
#include "Errors.h"
#include "Module.h"
#include "Proxies/MailArchiverProxy.h"
#include "Proxies/SessionKeeperProxy.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

TEST(SessionKeeperProxy, MissingLibraryGivesInvalidArgumentOnEveryCallAndLogsEachLoadFailure) {
    coreapi::CSessionKeeperProxy proxy(W(nox_test::MakeTempFolder("nokeeper")) + L"/libSessionKeeper.so");
    CModuleLog log(L"CoreApi", L"ProxyMissing.log");
    const size_t before =
        coreapi_test::CountOf(coreapi_test::LogTextOf(log), "LoadLibrary SessionKeeper.dll Failed...");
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

TEST(MailArchiverProxy, ListsBeforeInitAreRefusedWithoutLoadingTheLibrary) {
    coreapi::CQMXProxyImpl proxy(W(nox_test::ProgramFolder()) + L"/libMailArchiver.so");
    EXPECT_EQ(kProxyUnbound, proxy.List(coreapi::CQMXProxyImpl::kGetServers, 0, 0, 0, 0));
    EXPECT_FALSE(proxy.Loaded());
    EXPECT_EQ(0u, proxy.Uninit());
    EXPECT_FALSE(proxy.Loaded());
}

TEST(MailArchiverProxy, MissingLibraryOrFunctionGiveTheBindingCodes) {
    coreapi::CQMXProxyImpl none(W(nox_test::MakeTempFolder("nomail")) + L"/libMailArchiver.so");
    EXPECT_EQ(kProxyNoLibrary, none.Init());
    EXPECT_FALSE(none.Initialised());
    DWORD a = 9, b = 9, c = 9;
    EXPECT_EQ(kProxyUnbound, none.CheckServiceStatus(&a, &b, &c));
    // A library without the fourteen functions.
    coreapi::CQMXProxyImpl partial(W(nox_test::ProgramFolder()) + L"/libCoreApiTestMergeModule.so");
    EXPECT_EQ(kProxyNoFunction, partial.Init());
    EXPECT_FALSE(partial.Initialised());
    EXPECT_EQ(kProxyUnbound, partial.CheckUser(1, 2, 3));
}

TEST(MailArchiverProxy, AHostWithoutAnOrganisationAnswersNotFound) {
    // The account check initialises on its own.
    coreapi::CQMXProxyImpl proxy(W(nox_test::ProgramFolder()) + L"/libMailArchiver.so");
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), proxy.CheckUser(1, 2, 3));
    EXPECT_TRUE(proxy.Initialised());
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), proxy.List(coreapi::CQMXProxyImpl::kGetServers, 0, 0, 0, 0));
    EXPECT_EQ(0u, proxy.List(coreapi::CQMXProxyImpl::kFreeServers, 0, 0, 0, 0));
    DWORD a = 9, b = 9, c = 9;
    EXPECT_EQ(0u, proxy.CheckServiceStatus(&a, &b, &c));
    EXPECT_EQ(0u, a + b + c);
    // Uninit keeps the state: the lists still answer.
    EXPECT_EQ(0u, proxy.Uninit());
    EXPECT_TRUE(proxy.Initialised());
    // The exports of the module's own proxy.
    EXPECT_EQ(kProxyNoLibrary, QMXCheckServiceStatus(nullptr, &b, &c));
    EXPECT_EQ(0u, QMXUninit());
    EXPECT_EQ(kProxyUnbound, QMXGetEDBs(0, 0, 0, 0));
    EXPECT_EQ(0u, QMXInit());
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), QMXGetEDBs(0, 0, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), NoxExCheckUserW(0, 0, 0));
}

}  // namespace
