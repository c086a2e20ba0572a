// The five plug-in builds as the host loads them: their exports, their
// constants and their product managers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <type_traits>

#include "Files.h"
#include "HostState.h"
#include "NoxProductManager.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchPlugin.h"
#include "Registry.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"

// A product manager owns its list, request and commands: a copy would free
// them twice.
static_assert(!std::is_copy_constructible_v<CNoxProductManager> && !std::is_copy_assignable_v<CNoxProductManager>);

namespace {

// Affects every nothrow allocation that reaches this program's operator while it is set, so a test
// sets it only around the one call that is to fail.
std::atomic<bool> g_failNothrowNew{false};

}  // namespace

// The plug-ins allocate their product managers with the nothrow new; this
// program's copy (exported to them) fails on demand.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNothrowNew.load()) return nullptr;
    // The nothrow form must report failure as null, so the exception of the ordinary new is caught
    // here; leaving a noexcept function it would end the program.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// What one plug-in library is expected to answer; the tests run the same steps over each row.
struct Build {
    const char* file;
    const wchar_t* productId;
    // The folder, below the program folder, in which the build looks for AvailableUpdateInfo.xml.
    const char* componentWord;
    const wchar_t* productName;  // its entry in PMProductCodes.xml
    // The number that SetCommandBaseProductContext must enter for the product in gvantorAppsMap.
    DWORD displayNameId;
    // Whether a failed GetProductManager leaves command-base error 1 behind or only returns null.
    bool recordsAllocationFailure;
};

const Build kBuilds[] = {
    {"libCommonPatchPlugin.so", L"44444005", "Common", L"Nox Common", 7169, true},
    {"libStandbyPatchPlugin.so", L"44444002", "PYX", L"Nox Standby", 7168, false},
    {"libManagerPatchPlugin.so", L"44444001", "DOV", L"Nox Manager", 7165, true},
    {"libReportPatchPlugin.so", L"44444004", "Reporting", L"Nox Reporting", 7166, true},
    {"libVspherePatchPlugin.so", L"44444003", "VSphere", L"Nox vSphere", 7167, false},
};

// The pointers start as null, so a library that does not load and a name that is not found both
// show in the caller's check before a call is made.
struct Exports {
    const wchar_t* (*name)() = nullptr;
    const wchar_t* (*id)() = nullptr;
    IProductManagerInterface* (*manager)() = nullptr;
};

std::string PluginPath(const Build& build) { return std::string(NOX_PLUGIN_DIR) + "/" + build.file; }

// The plug-in loaded as the host loads it (kept loaded), its exports bound by name.
Exports Load(const Build& build) {
    Exports e;
    // RTLD_LOCAL keeps the equally named exports of the five libraries apart, and RTLD_NOW makes
    // an unresolved function fail here instead of at its first call. The handle is not closed, so
    // the id texts and the code of the managers stay valid.
    void* library = ::dlopen(PluginPath(build).c_str(), RTLD_NOW | RTLD_LOCAL);
    // EXPECT and not ASSERT, because the fatal form can only be used in a function returning void.
    EXPECT_NE(nullptr, library) << ::dlerror();
    if (!library) return e;
    // dlsym finds these by their plain names because they are declared extern "C"; the casts must
    // match the declarations in PatchPlugin.h, which nothing checks.
    e.name = reinterpret_cast<const wchar_t* (*)()>(::dlsym(library, "GetManagedProductName"));
    e.id = reinterpret_cast<const wchar_t* (*)()>(::dlsym(library, "GetManagedProductID"));
    e.manager = reinterpret_cast<IProductManagerInterface* (*)()>(::dlsym(library, "GetProductManager"));
    return e;
}

class PluginBuilds : public ::testing::Test {
protected:
    // Runs once for the suite. The log folder and the settings must be in place before the first
    // request, since the constants test looks for its evidence in the log.
    static void SetUpTestSuite() {
        plugin_test::InitialiseHostLocks();
        // A product home for the update log, and a settings file that logs every line.
        plat::RegKey home;
        ASSERT_EQ(0, home.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane"));
        ASSERT_EQ(0, plat::RegSetString(home.get(), L"Path", L"C:\\ZQ\\"));
        ASSERT_EQ(0u, plat::CreateDirectoryTree(L"C:\\ZQ\\Logs"));
        ASSERT_EQ(1, GetNPMLogPath(gszNPMLogPath));
        g_IsLOG = 1;
        nox_test::WriteHostFile(nox_test::ProgramFolder() + "/PMSettings.INI", "[DEBUG]\r\nDebugLevel=4\r\n");
        // Each build gets a product with one release, 7.0.0, under its own name and id, so all the
        // builds share a single file.
        std::string codes = "<Products>";
        for (const Build& b : kBuilds)
            codes += "<Product Name=\"" + plat::ToUtf8(b.productName) + "\" ID=\"" + plat::ToUtf8(b.productId) +
                     "\"><Release MajorVersion=\"7\" MinorVersion=\"0\" ServicePack=\"0\"/></Product>";
        nox_test::WriteHostFile(nox_test::ProgramFolder() + "/PMProductCodes.xml", codes + "</Products>");
    }
    static void TearDownTestSuite() {
        for (const char* name : {"/PMProductCodes.xml", "/PMSettings.INI"})
            (void)std::remove((nox_test::ProgramFolder() + name).c_str());
    }
    // The log is UTF-16LE on disk and is returned as UTF-8, so that it can be searched with
    // ordinary strings. The result is empty when the path has no host equivalent.
    static std::string LogText() {
        std::string host;
        if (plat::MapPath(L"C:\\ZQ\\Logs\\Updates.Log", &host) != 0) return std::string();
        const std::string bytes = nox_test::ReadHostFile(host);
        return plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data(), bytes.size()));
    }
};

TEST_F(PluginBuilds, TheConstantsOfEveryBuild) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.file);
        const Exports e = Load(build);
        ASSERT_TRUE(e.name && e.id && e.manager);
        EXPECT_EQ(nullptr, e.name());
        EXPECT_STREQ(build.productId, e.id());
        // Compares the pointers, not the characters: both calls must return the same storage.
        EXPECT_EQ(e.id(), e.id()) << "one constant text";

        // Two calls give two independent product managers.
        IProductManagerInterface* first = e.manager();
        IProductManagerInterface* second = e.manager();
        ASSERT_NE(nullptr, first);
        ASSERT_NE(nullptr, second);
        EXPECT_NE(first, second);
        // A new manager holds no list yet, and freeing a null list counts as success.
        EXPECT_EQ(nullptr, first->GetProductList());
        EXPECT_EQ(1, first->FreeProductList(nullptr));
        // Deletes through the interface, which relies on its virtual destructor. The second
        // manager is used afterwards, which shows that it does not depend on the first.
        delete first;

        // The product context: the current product and its display-name text.
        gvantorAppsMap.clear();
        // The map was emptied just before, so the entry found below comes from this call and not
        // from the previous build.
        ASSERT_EQ(1, second->SetCommandBaseProductContext());
        EXPECT_STREQ(build.productName, gszCurrentProduct);
        ASSERT_EQ(1u, gvantorAppsMap.count(gszCurrentProduct));
        EXPECT_EQ(build.displayNameId, gvantorAppsMap.at(gszCurrentProduct));

        // A download request reads the information file of the build's component word.
        (void)plat::Fs().Delete(L"C:\\ZQ\\Logs\\Updates.Log");
        // The log was deleted first, so the path found below was written for this build. The
        // request names the product but no release.
        stRequest request;
        CopyRecordText(request.Type, L"UICommand");
        CopyRecordText(request.Command, L"102");
        request.products.emplace_back();
        CopyRecordText(request.products[0].Name, build.productName);
        ASSERT_EQ(1, second->Initialise());
        // Starts at 1 so that the 0 expected below can only come from Execute.
        int ok = 1;
        EXPECT_EQ(nullptr, second->Execute(&request, ok));
        EXPECT_EQ(0, ok) << "no information file yet";
        // The path is searched for as it is logged, with a slash before the component word and a
        // backslash after it, as in "/PYX\\AvailableUpdateInfo.xml".
        EXPECT_NE(std::string::npos,
                  LogText().find(nox_test::ProgramFolder() + "/" + build.componentWord + "\\AvailableUpdateInfo.xml"))
            << LogText();
        delete second;

        // No memory for a product manager: null, with command-base error 1 in some builds.
        g_vecCommandBaseError.clear();
        // The error list is emptied beforehand, so its size afterwards counts this call alone. The
        // flag is cleared before the checks, so that their own allocations do not fail.
        g_failNothrowNew = true;
        IProductManagerInterface* none = e.manager();
        g_failNothrowNew = false;
        EXPECT_EQ(nullptr, none);
        // Stays 0 for the builds that record nothing, which is what the check expects of them.
        DWORD code = 0;
        GetLastCommandBaseError(&code);
        EXPECT_EQ(build.recordsAllocationFailure ? 1u : 0u, code);
        EXPECT_EQ(build.recordsAllocationFailure ? 1u : 0u, g_vecCommandBaseError.size());
    }
    // These are globals of the whole test program, so they are put back to empty for the tests
    // that follow.
    gvantorAppsMap.clear();
    gszCurrentProduct[0] = L'\0';
}

TEST_F(PluginBuilds, EveryBuildExportsTheHostsFunctionsAndTheClasses) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.file);
        std::string symbols;
        // nm lists the dynamic symbols the library itself defines, with C++ names demangled; this
        // shows what a host can bind without loading the library. A failing nm skips the test
        // instead of failing it.
        if (nox_test::RunProgram({"nm", "-D", "--defined-only", "-C", PluginPath(build)}, &symbols) != 0)
            GTEST_SKIP() << "nm missing";
        // The leading blank ties each entry to the start of a symbol name, and " T " asks for a
        // global function in the code section. time_t appears as long, the type behind it on this
        // platform.
        for (const char* name : {" T GetManagedProductName", " T GetManagedProductID", " T GetProductManager",
                                 " CNoxProductManager::Execute(stRequest*, int&)",
                                 " CNoxProductManager::CanRequestBeCreatedFromScheduler(long&, CProductList*)",
                                 " CNoxProductManager::IsProductSupported(CProduct*)",
                                 " CNoxCheckUpdateCommand::ParseXmlFile(wchar_t const*, int&)",
                                 " CNoxCheckUpdateCommand::GetAvailablePatchesList(wchar_t*, int&)",
                                 " CProductManagerWrapper::GetProductManager()", " vtable for CNoxProductManager",
                                 " vtable for CNoxCheckUpdateCommand", " vtable for CProductManagerWrapper"})
            EXPECT_NE(std::string::npos, symbols.find(name)) << name;
        // The shared records and XML helpers stay inside the module.
        for (const char* name : {"CProductList::AddProduct", "XmlLoadFromFile", "plugin::"})
            EXPECT_EQ(std::string::npos, symbols.find(name)) << name;
    }
}

}  // namespace
