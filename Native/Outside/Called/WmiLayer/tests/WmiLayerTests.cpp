/*
 * Tests the provider registry through the public classes: filters and enumeration, then property
 * getters, associations and method calls, then the built-in host classes. The registry is shared
 * by the whole process, so each test resets it first and registers its own providers after that.
 * The last test points the hardware readers at a temporary folder with known contents and puts the
 * real locations back before it checks anything.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>

#include <fstream>

#include "Dmi.h"
#include "Errors.h"
#include "HostHardware.h"
#include "TestSupport.h"
#include "Text.h"
#include "WmiLayer.h"

using namespace WmiLayer;

namespace {

// The service is returned after its locator is gone, so it must not depend on the locator's
// lifetime.
WmiService Cimv2() {
    WmiLocator locator;
    WmiService service;
    service = WmiService(locator.CreateWbemService(L"root\\cimv2"));
    return service;
}

// Collects the names in the order the provider lists them, so the comparisons below check the
// order as well as the contents.
std::vector<std::wstring> Names(WmiEnumerator& e) {
    std::vector<std::wstring> names;
    e.Start();
    while (IWbemClassObject* p = e.Next()) names.push_back(WmiObject(p).GetProperty(L"Name"));
    return names;
}

}  // namespace

// One provider with four instances serves all cases; each case builds a new enumerator, because
// filters add up and cannot be removed.
TEST(WmiLayer, FiltersAsWqlComparesThem) {
    ResetProvidersForTesting();
    RegisterClassProvider(L"root\\cimv2", L"Test_Thing", [] {
        std::vector<WbemClassObject> list;
        for (const wchar_t* n : {L"Alpha", L"alphabet", L"Beta", L"a_c"}) {
            WbemClassObject o;
            o.className = L"Test_Thing";
            o.properties[L"Name"] = WmiValue::Text(n);
            // The sizes are 5, 8, 4 and 3, all different, so a filter on the size picks exactly
            // one instance.
            o.properties[L"Size"] = WmiValue::Number(static_cast<int64_t>(std::wcslen(n)));
            list.push_back(o);
        }
        return list;
    });
    const WmiService service = Cimv2();
    ASSERT_TRUE(static_cast<IWbemServices*>(service));
    // A null entry leaves that filter out. As a pattern "a_c" needs exactly three characters and
    // "_" exactly one, which is why the last case expects nothing.
    const struct {
        const wchar_t* equalName;
        const wchar_t* like;
        std::vector<std::wstring> want;
    } cases[] = {
        {nullptr, nullptr, {L"Alpha", L"alphabet", L"Beta", L"a_c"}},
        {L"ALPHA", nullptr, {L"Alpha"}},
        {nullptr, L"alpha%", {L"Alpha", L"alphabet"}},
        {nullptr, L"%ET%", {L"alphabet", L"Beta"}},
        {nullptr, L"a_c", {L"a_c"}},
        {nullptr, L"_", {}},
    };
    for (const auto& c : cases) {
        WmiEnumerator e(service, L"Test_Thing");
        if (c.equalName) e.SetEqualFilter(L"Name", c.equalName);
        // The property is named in lower case here although it is stored as "Name", which checks
        // that lookups ignore case.
        if (c.like) e.SetLikeFilter(L"name", c.like);
        EXPECT_EQ(c.want, Names(e)) << (c.like ? plat::ToUtf8(c.like) : "");
    }
    WmiEnumerator bySize(service, L"Test_Thing");
    // The number 4 is compared through its text form.
    bySize.SetEqualFilter(L"Size", L"4");
    EXPECT_EQ((std::vector<std::wstring>{L"Beta"}), Names(bySize));
    WmiEnumerator unknown(service, L"No_Such_Class");
    EXPECT_NE(0, unknown.Start());
    // Next tries the start again, since nothing was found, and still has to end with nullptr.
    EXPECT_EQ(nullptr, unknown.Next());
    WmiLocator locator;
    // No class is registered in this namespace, so no service may be made for it.
    EXPECT_EQ(nullptr, locator.CreateWbemService(L"root\\nothing"));
}

// Sends one adapter object through the getters, then uses its path to follow an association and
// the object itself as the target of a method.
TEST(WmiLayer, PropertiesMethodsAndAssociations) {
    ResetProvidersForTesting();
    WbemClassObject adapter;
    adapter.className = L"Test_Adapter";
    adapter.path = L"Test_Adapter.Index=\"1\"";
    adapter.properties[L"Index"] = WmiValue::Number(1);
    adapter.properties[L"Enabled"] = WmiValue::Boolean(true);
    adapter.properties[L"Addresses"] = WmiValue::Texts({L"10.0.0.1", L"10.0.0.2"});
    // Twelve digits, too long for the conversion to a 32-bit number, so the getter has to fall
    // back to its default.
    adapter.properties[L"Big"] = WmiValue::Text(L"123456789012");
    RegisterClassProvider(L"root\\cimv2", L"Test_Adapter", [adapter] { return std::vector<WbemClassObject>{adapter}; });
    RegisterAssociation(L"root\\cimv2", L"Test_Config", [](const std::wstring& path) {
        WbemClassObject c;
        c.className = L"Test_Config";
        // Echoes the path it was given, so the test can see that the associator passes it on
        // unchanged.
        c.properties[L"Of"] = WmiValue::Text(path);
        return std::vector<WbemClassObject>{c};
    });
    std::wstring seen;
    RegisterMethod(L"root\\cimv2", L"Test_Adapter", L"Enable",
                   [&seen](const WbemClassObject& in, const WbemClassObject& t) {
                       // Records a parameter and the target's path together, which proves that
                       // both reached the handler.
                       seen = in.Find(L"Gateway")->AsText() + L"@" + t.path;
                       return 7u;
                   });
    const WmiService service = Cimv2();
    WmiEnumerator e(service, L"Test_Adapter");
    e.Start();
    const WmiObject o(e.Next());
    ASSERT_TRUE(o);
    EXPECT_EQ(L"1", o.GetProperty(L"index"));
    EXPECT_EQ(1, o.GetLongProperty(L"Index", -1));
    EXPECT_EQ(-1, o.GetLongProperty(L"Missing", -1));
    EXPECT_EQ(-1, o.GetLongProperty(L"Big", -1)) << "does not fit 32 bits";
    EXPECT_TRUE(o.GetBoolProperty(L"Enabled", false));
    EXPECT_EQ((std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2"}), o.GetMultiValueProperty(L"Addresses"));
    EXPECT_FALSE(WmiObject().IsValid());

    WmiAssociator a(service, o.Get()->path);
    a.SetResultClass(L"Test_Config");
    a.Start();
    const WmiObject config(a.Next());
    EXPECT_EQ(L"Test_Adapter.Index=\"1\"", config.GetProperty(L"Of"));
    // The provider returned one object, so the second call must report the end.
    EXPECT_EQ(nullptr, a.Next());

    WmiMethod method(service, L"Test_Adapter", L"Enable");
    WmiInputParam in(method.GetInputParam());
    in.PutValue(L"Gateway", std::wstring(L"10.0.0.254"));
    const WmiOutputParam result = method.Invoke(in, o);
    EXPECT_FALSE(result.IsRunning());
    EXPECT_EQ(7u, result.GetReturnCode());
    EXPECT_EQ(L"10.0.0.254@Test_Adapter.Index=\"1\"", seen);
    WmiMethod missing(service, L"Test_Adapter", L"Nope");
    // A method nobody registered is reported through the return code, even with a null input.
    EXPECT_EQ(static_cast<uint32_t>(ERROR_NOT_SUPPORTED), missing.Invoke(nullptr, o).GetReturnCode());
}

TEST(WmiLayer, HostClassesFromTheHostsFacts) {
    ResetProvidersForTesting();
    const std::string root = nox_test::MakeTempFolder("wmihost");
    ::mkdir((root + "/cpu").c_str(), 0755);
    // 16384 kB times 1024 gives the 16777216 bytes expected below.
    std::ofstream(root + "/meminfo") << "MemTotal:       16384 kB\nMemFree:        1 kB\n";
    // The range 0-3 plus 6 makes five logical processors. The gap checks that the list is parsed
    // and not taken as a highest number.
    std::ofstream(root + "/cpu/online") << "0-3,6\n";
    for (int c : {0, 1, 2, 3, 6}) {
        const std::string folder = root + "/cpu/cpu" + std::to_string(c) + "/topology";
        ::mkdir((root + "/cpu/cpu" + std::to_string(c)).c_str(), 0755);
        ::mkdir(folder.c_str(), 0755);
        // Processors 0 and 1 belong to package 0, and 2, 3 and 6 to package 1, which makes two
        // physical processors.
        std::ofstream(folder + "/physical_package_id") << (c < 2 ? 0 : 1) << "\n";
    }
    ::mkdir((root + "/dmi").c_str(), 0755);
    std::ofstream(root + "/dmi/board_vendor") << "Microsoft Corporation\n";
    plat::SetHostHardwareRootsForTesting(root, root + "/cpu");
    plat::SetDmiRootForTesting(root + "/dmi");
    const WmiService service = Cimv2();
    WmiEnumerator cs(service, L"Win32_ComputerSystem");
    // Both queries have to run before the roots are reset below, because the prepared folder is in
    // force only until then.
    cs.Start();
    const WmiObject computer(cs.Next());
    WmiEnumerator bb(service, L"Win32_BaseBoard");
    bb.Start();
    const WmiObject board(bb.Next());
    plat::SetHostHardwareRootsForTesting("", "");
    plat::SetDmiRootForTesting("");
    // Checked only after the roots are restored, because a failing ASSERT leaves the test at once
    // and would carry the temporary roots into later tests.
    ASSERT_TRUE(computer);
    EXPECT_EQ(L"16777216", computer.GetProperty(L"TotalPhysicalMemory"));
    EXPECT_EQ(2, computer.GetLongProperty(L"NumberOfProcessors", -1));
    EXPECT_EQ(5, computer.GetLongProperty(L"NumberOfLogicalProcessors", -1));
    EXPECT_EQ(L"Microsoft Corporation", board.GetProperty(L"Manufacturer"));
    // These classes are known but have no instances: Start succeeds and Next returns nullptr,
    // unlike an unknown class, whose Start fails.
    for (const wchar_t* none : {L"Win32_ServerFeature", L"Win32_Service"}) {
        WmiEnumerator e(service, none);
        EXPECT_EQ(0, e.Start());
        EXPECT_EQ(nullptr, e.Next()) << plat::ToUtf8(none);
    }
    // The real host: the logical processors the system has online.
    WmiEnumerator real(service, L"Win32_ComputerSystem");
    real.Start();
    const WmiObject host(real.Next());
    // The expected value comes from the system itself, so the check holds on machines of any size.
    EXPECT_EQ(static_cast<int32_t>(::sysconf(_SC_NPROCESSORS_ONLN)),
              host.GetLongProperty(L"NumberOfLogicalProcessors", -1));
}
