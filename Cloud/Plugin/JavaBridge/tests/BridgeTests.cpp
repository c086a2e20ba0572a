// The Java bridges of AzureConnector and S3Connector against the test double
// of the provider libraries: each plug-in slot reaches its Java method with
// its arguments, results come back, error ordinals map through the tables,
// exceptions and null answers give 40, byte arrays keep to Java's limits, and
// threads are attached and detached as each plug-in's rule says.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "CloudPluginInterface.h"
#include "JavaAttach.h"
#include "JavaTestVm.h"
#include "KernelObjects.h"
#include "RollingLog.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using jtest::Take;
using Lines = std::vector<std::string>;

// CRC-32 in lowercase hex without leading zeros, the form the expected lines use after "crc=". An
// empty buffer gives "0". Eight digits and the NUL are the most that is written, so 16 characters
// are enough.
std::string Crc(const std::vector<uint8_t>& bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
    char text[16];
    (void)std::snprintf(text, sizeof text, "%lx", crc);
    return text;
}

// Loads both plug-ins once for the suite and gives each test a fresh object of each, made over the
// same loader. Both plug-ins record into one log, which Take() hands out and empties, so a test
// sees the lines of both in call order.
class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        jtest::Vm();
        s_azure = jtest::LoadPlugin(NOX_AZURE_PLUGIN);
        s_s3 = jtest::LoadPlugin(NOX_S3_PLUGIN);
        ASSERT_TRUE(s_azure.create);
        ASSERT_TRUE(s_s3.create);
    }

    void SetUp() override {
        m_home = plat::FromUtf8(nox_test::MakeTempFolder("home"));
        // The VM has to be in the loader's head before a slot is called: with an empty head the
        // forwarding slots answer 2 and no Java method is reached.
        m_loader.head.javaVm.store(jtest::Vm());
        // create() gets the address of this pointer, not the pointer itself, so the cell is a
        // member and lives as long as the plug-in objects do.
        m_cell = reinterpret_cast<CJVMInitialization*>(&m_loader);
        // Resetting before the two create() calls leaves exactly their two constructor lines in
        // the log for the check below.
        jtest::Reset();
        m_azure = s_azure.create(m_home, &m_cell);
        m_s3 = s_s3.create(m_home, &m_cell);
        ASSERT_TRUE(m_azure && m_s3);
        // Taking the constructor lines here also means that each test body starts with an empty
        // log.
        EXPECT_EQ((Lines{"<init>(" + plat::ToUtf8(m_home) + ")", "<init>(" + plat::ToUtf8(m_home) + ")"}), Take());
    }

    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when one of the pointers may still
        // be null.
        if (m_azure) m_azure->Release();
        if (m_s3) m_s3->Release();
    }

    static jtest::Plugin s_azure;
    static jtest::Plugin s_s3;
    std::wstring m_home;
    jtest::FakeLoader m_loader;
    CJVMInitialization* m_cell = nullptr;
    ICloudPluginInterface* m_azure = nullptr;
    ICloudPluginInterface* m_s3 = nullptr;
};

jtest::Plugin BridgeTest::s_azure;
jtest::Plugin BridgeTest::s_s3;

// One slot: how to call it, the line the double records, and what the slot
// hands back (checked after the call).
struct SlotCase {
    const char* slot;
    std::function<int(ICloudPluginInterface*)> call;
    // May hold the placeholders @INIT, @DEINIT and @HOME, which Expand fills in, so that one list
    // of cases serves both plug-ins.
    std::string recorded;
    // Does nothing by default, for slots that hand back no more than a code.
    std::function<void()> check = [] {};
};

// Outputs of the slot calls, checked by each case.
std::wstring g_text;
// The case lambdas name these outputs without capturing them. The call fills one and the check
// reads it later, so they must outlive both lambdas.
int g_flag;
uint64_t g_number;
std::list<std::wstring> g_names;
PluginMetaDataMap g_map;
PluginValue g_value;
ObjectSubList* g_subList;
CloudAccountInfo g_account;

// Cases that hold for both plug-ins. Init must stay first and DeInit last: both callers insert
// their own cases before the final element, and after DeInit the forwarding slots give 40.
std::vector<SlotCase> CommonSlots() {
    // Static because the lambdas run after this function has returned and use the data without a
    // capture.
    static const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    // Given as b, then a, while the expected lines show {a=1,b=2}: metadata reaches Java in name
    // order.
    static PluginMetaDataMap meta = {{L"b", {L"2", 0}}, {L"a", {L"1", 0}}};
    static const std::wstring handles[] = {L"h1", L"h2"};
    static const std::wstring props[] = {L"Size"};
    const std::string crc = Crc(data);
    return {
        {"0 Init", [](auto* p) { return p->Init(std::wstring(L"<doc/>")); }, "@INIT(<doc/>|@HOME)"},
        {"3 CreateObject", [](auto* p) { return p->CreateObject(L"o1", &g_text); }, "CreateObject(o1)",
         [] { EXPECT_EQ(L"ans-CreateObject", g_text); }},
        {"5 WriteObject", [](auto* p) { return p->WriteObject(L"o2", data.data(), 5, &meta, &g_text); },
         "WriteObject(o2|bytes[5]crc=" + crc + "|5|{a=1,b=2})", [] { EXPECT_EQ(L"ans-WriteObject", g_text); }},
        {"6 WriteObject by handle", [](auto* p) { return p->WriteObject(std::wstring(L"h3"), data.data(), 5); },
         "WriteObjectByHandle(h3|bytes[5]crc=" + crc + "|5)"},
        {"7 SetObjectMetaData",
         [](auto* p) {
             // The expected line holds the name p and the text v; the second part of the value, 1,
             // does not appear in it.
             return p->SetObjectMetaData(L"o4", PluginMetaDataMap::value_type(L"p", {L"v", 1}));
         },
         "SetObjectMetaData(o4|p|v)"},
        {"8 CloseObject", [](auto* p) { return p->CloseObject(L"h5"); }, "CloseObject(h5)"},
        {"9 OpenObject", [](auto* p) { return p->OpenObject(L"o6", &g_text); }, "OpenObject(o6)",
         [] { EXPECT_EQ(L"ans-OpenObject", g_text); }},
        {"11 GetObjectMetaData", [](auto* p) { return p->GetObjectMetaData(L"o7", &g_map); }, "GetObjectMetaData(o7)",
         [] { EXPECT_EQ(L"v", g_map[L"n"].text); }},
        {"12 GetObjectMetaData one", [](auto* p) { return p->GetObjectMetaData(L"o8", L"p8", &g_value); },
         "GetObjectMetaDataOne(o8|p8)", [] { EXPECT_EQ(L"ans-GetObjectMetaDataOne", g_value.text); }},
        {"18 DeleteObjectByName", [](auto* p) { return p->DeleteObjectByName(L"o9"); }, "DeleteObjectByName(o9)"},
        {"19 DeleteObjectByHandle list", [](auto* p) { return p->DeleteObjectByHandle(handles, 2); },
         "DeleteObjectByHandles([h1,h2])"},
        {"20 DeleteObjectByHandle", [](auto* p) { return p->DeleteObjectByHandle(std::wstring(L"h10")); },
         "DeleteObjectByHandle(h10)"},
        {"21 DeleteCachedObjectByName", [](auto* p) { return p->DeleteCachedObjectByName(L"o11"); },
         "DeleteCachedObjectByName(o11)"},
        {"22 GetObjectSubList", [](auto* p) { return p->GetObjectSubList(L"pre", &g_subList); },
         "GetObjectSubList(pre)",
         [] {
             // The assertion leaves this lambda before a null list is dereferenced. The scripted
             // answer "f1:Size=3" makes one entry.
             ASSERT_TRUE(g_subList);
             EXPECT_EQ(1u, g_subList->size());
         }},
        {"23 UpdateCachedObjectByName",
         [](auto* p) { return p->UpdateCachedObjectByName(L"o12", data.data(), 5, nullptr); },
         "UpdateCachedObjectByName(o12|bytes[5]crc=" + crc + "|5|null)"},
        {"24 UpdateCachedObjectByHandle",
         [](auto* p) { return p->UpdateCachedObjectByHandle(L"h13", L"o13", data.data(), 5, &meta); },
         "UpdateCachedObjectByHandle(h13|o13|bytes[5]crc=" + crc + "|5|{a=1,b=2})"},
        {"25 CreateCachedObject", [](auto* p) { return p->CreateCachedObject(L"o14", &g_text); },
         "CreateCachedObject(o14)", [] { EXPECT_EQ(L"ans-CreateCachedObject", g_text); }},
        {"26 GetBucketRegion", [](auto* p) { return p->GetBucketRegion(L"b15", &g_text); }, "GetBucketRegion(b15)",
         [] { EXPECT_EQ(L"ans-GetBucketRegion", g_text); }},
        {"27 WriteCachedObject", [](auto* p) { return p->WriteCachedObject(L"o16", data.data(), 5, &meta, &g_text); },
         "WriteCachedObject(o16|bytes[5]crc=" + crc + "|5|{a=1,b=2})",
         [] { EXPECT_EQ(L"ans-WriteCachedObject", g_text); }},
        {"28 IsObjectExist", [](auto* p) { return p->IsObjectExist(L"o17", &g_flag); }, "IsObjectExist(o17)",
         [] { EXPECT_EQ(1, g_flag); }},
        {"29 ReadObjectByName",
         [](auto* p) {
             // Offset 100 and length 8 are recorded in that order, followed by the property names
             // as an array.
             static uint8_t buffer[8];
             uint64_t length = 8;
             return p->ReadObjectByName(L"o18", buffer, 100, &length, props, 1, &g_map);
         },
         "ReadObjectByName(o18|buffer[8]|100|8|[Size])", [] { EXPECT_EQ(L"v", g_map[L"n"].text); }},
        {"30 ReadObjectByHandle",
         [](auto* p) {
             // With no property names Java gets null, not an empty array, so the recorded line
             // ends in null.
             static uint8_t buffer[8];
             uint64_t length = 8;
             return p->ReadObjectByHandle(L"h19", buffer, 200, &length, nullptr, 0, &g_map);
         },
         "ReadObjectByHandle(h19|buffer[8]|200|8|null)"},
        {"10 ReadObject",
         [](auto* p) {
             // The slot takes offset 300 before the length, but its Java method gets the length
             // first: the line ends in 8|300, the reverse of the two reads by name and by handle
             // above.
             static uint8_t buffer[8];
             uint64_t length = 8;
             return p->ReadObject(L"h20", buffer, 300, &length);
         },
         "ReadObject(h20|buffer[8]|8|300)"},
        {"32 CheckConnectivity", [](auto* p) { return p->CheckConnectivity(); }, "CheckConnectivity()"},
        {"35 UpdateObject", [](auto* p) { return p->UpdateObject(L"o21", L"o22", data.data(), 5, &meta, &g_text); },
         "UpdateObject(o21|o22|bytes[5]crc=" + crc + "|5|{a=1,b=2})", [] { EXPECT_EQ(L"ans-UpdateObject", g_text); }},
        {"36 GetAllObjectsSize", [](auto* p) { return p->GetAllObjectsSize(&g_number); }, "GetAllObjectsSize()",
         [] { EXPECT_EQ(1u, g_number); }},
        {"37 GetUniqueAccountName", [](auto* p) { return p->GetUniqueAccountName(&g_text); }, "GetUniqueAccountName()",
         [] { EXPECT_EQ(L"ans-GetUniqueAccountName", g_text); }},
        {"38 GetOwnerName", [](auto* p) { return p->GetOwnerName(&g_text); }, "GetOwnerName()",
         [] { EXPECT_EQ(L"ans-GetOwnerName", g_text); }},
        {"39 IsSameAccount", [](auto* p) { return p->IsSameAccount(L"d1", L"d2", &g_flag); }, "IsSameAccount(d1|d2)",
         [] { EXPECT_EQ(1, g_flag); }},
        {"42 GetRegions", [](auto* p) { return p->GetRegions(&g_names); }, "GetRegions()",
         [] {
             EXPECT_EQ((std::list<std::wstring>{L"n1", L"n2"}), g_names);
         }},
        {"44 IsValidContainer", [](auto* p) { return p->IsValidContainer(L"c23", &g_flag); }, "IsValidContainer(c23)",
         [] { EXPECT_EQ(1, g_flag); }},
        {"2 DeInit", [](auto* p) { return p->DeInit(); }, "@DEINIT()"},
    };
}

// Cases whose expected line holds for Azure alone. In S3 the same slots drop the flag, call
// GetListBuckets, or answer without Java. No order is needed among them, as long as they run
// between Init and DeInit.
std::vector<SlotCase> AzureOnlySlots() {
    static const std::vector<uint8_t> data = {9, 8, 7};
    const std::string crc = Crc(data);
    // The first flag, 0x1234500000003, does not fit in 32 bits. Java must record it as
    // 320254236426243; a cut to the low half would give 3.
    return {
        {"4 WriteCachedObject with flag",
         [](auto* p) { return p->WriteCachedObject(L"o1", data.data(), 3, nullptr, 0x1234500000003ull, &g_text); },
         "WriteObjectWithFlag(o1|bytes[3]crc=" + crc + "|3|null|320254236426243)",
         [] { EXPECT_EQ(L"ans-WriteObjectWithFlag", g_text); }},
        {"34 UpdateObject with flag",
         [](auto* p) { return p->UpdateObject(L"a", L"b", data.data(), 3, nullptr, 2, &g_text); },
         "UpdateObjectWithFlag(a|b|bytes[3]crc=" + crc + "|3|null|2)",
         [] { EXPECT_EQ(L"ans-UpdateObjectWithFlag", g_text); }},
        {"13 getStorageKey", [](auto* p) { return p->getStorageKey(L"k1", L"k2", &g_text); }, "getStorageKey(k1|k2)",
         [] { EXPECT_EQ(L"ans-getStorageKey", g_text); }},
        {"15 GetContainerName", [](auto* p) { return p->GetContainerName(&g_text); }, "GetContainerName()",
         [] { EXPECT_EQ(L"ans-GetContainerName", g_text); }},
        {"16 DeleteContainer", [](auto* p) { return p->DeleteContainer(); }, "DeleteContainer()"},
        {"17 addJobInfo",
         [](auto* p) {
             // Six different numbers make the reordering visible: fields set to 1, 2, 3, 4, 5, 6
             // arrive as 3, 4, 1, 2, 6, 5.
             return p->addJobInfo(CloudJobInfo{1, 2, 3, 4, 5, 6});
         },
         "addJobInfo(3|4|1|2|6|5)"},
        {"41 GetListContainers", [](auto* p) { return p->GetListContainers(&g_names); }, "GetListContainers()",
         [] {
             EXPECT_EQ((std::list<std::wstring>{L"n1", L"n2"}), g_names);
         }},
        {"43 GetArchiveSet", [](auto* p) { return p->GetArchiveSet(&g_names); }, "GetArchiveSet()",
         [] {
             EXPECT_EQ((std::list<std::wstring>{L"n1", L"n2"}), g_names);
         }},
        {"46 GetObjectActualSize", [](auto* p) { return p->GetObjectActualSize(3, 4096, &g_number); },
         "GetObjectActualSize(3|4096)", [] { EXPECT_EQ(1u, g_number); }},
        {"47 GetAccountInfo", [](auto* p) { return p->GetAccountInfo(&g_account); }, "GetAccountInfo()",
         [] {
             // The scripted answer is the list id, type, name, mail, 7, 8. The identity is its
             // first item, the address its fourth, and the two sizes are the last two, expected
             // here as numbers.
             EXPECT_EQ(L"id", g_account.accountIndentity);
             EXPECT_EQ(L"mail", g_account.emailAddress);
             EXPECT_EQ(7, g_account.usedSizeInByteTotal);
             EXPECT_EQ(8, g_account.remainedSizeInByteTotal);
         }},
        {"50 GetMachineNameList", [](auto* p) { return p->GetMachineNameList(&g_names); }, "getServerNameList()",
         [] {
             EXPECT_EQ((std::list<std::wstring>{L"n1", L"n2"}), g_names);
         }},
        {"52 UpdateStorageKey", [](auto* p) { return p->UpdateStorageKey(&g_text); }, "updateStorageKey()",
         [] { EXPECT_EQ(L"ans-updateStorageKey", g_text); }},
    };
}

// Every method answers its name as text, 1 as number, "n1","n2" (or their
// metadata entries) as names.
void ScriptAnswers(const Lines& methods) {
    // A text and a number are scripted for each method, so the list need not say which kind a
    // method returns.
    for (const std::string& m : methods) {
        jtest::Text(m, "ans-" + m);
        jtest::Number(m, 1);
    }
    // These are Java method names, not slot names: GetMachineNameList is answered under
    // getServerNameList, and the S3 container list under GetListBuckets.
    for (const char* m : {"GetRegions", "GetListContainers", "GetArchiveSet", "getServerNameList", "GetListBuckets"})
        jtest::Names(m, {"n1", "n2"});
    // An item "n=v" becomes a metadata entry with name n and text v.
    for (const char* m : {"GetObjectMetaData", "ReadObjectByName", "ReadObjectByHandle"}) jtest::Names(m, {"n=v"});
    // The part before the colon is the object's name and the rest is its metadata: object f1 with
    // Size set to 3.
    jtest::Names("GetObjectSubList", {"f1:Size=3"});
    jtest::Names("GetAccountInfo", {"id", "type", "name", "mail", "7", "8"});
}

// "CreateObject(o1)" gives "CreateObject". Placeholders have to be expanded first, or the answer
// would be scripted for a method called "@INIT".
std::string MethodOf(const std::string& line) { return line.substr(0, line.find('(')); }

// Fills in the placeholders on its own copy of the line: with "AzureInit", "@INIT(<doc/>|@HOME)"
// becomes "AzureInit(<doc/>|" followed by the home folder and the bracket. The order of the three
// does not matter, since "@DEINIT" does not contain "@INIT".
std::string Expand(std::string line, const char* init, const char* deInit, const std::wstring& home) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"@INIT", init}, {"@DEINIT", deInit}, {"@HOME", plat::ToUtf8(home)}}) {
        // Each search starts again at the front of the line, so a replacement must not contain its
        // own placeholder, or the loop would not end.
        for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
    }
    return line;
}

// Runs the cases in the given order on one plug-in object. Each call must answer 0 and leave
// exactly one line in the log, and only then is its output checked. The init and deInit names are
// the one thing that differs between the plug-ins for the common cases.
void RunSlots(ICloudPluginInterface* plugin, const std::vector<SlotCase>& cases, const char* init, const char* deInit,
              const std::wstring& home) {
    Lines methods;
    for (const SlotCase& c : cases) methods.push_back(MethodOf(Expand(c.recorded, init, deInit, home)));
    // All answers are scripted before the first call, so the loop below only calls and compares.
    ScriptAnswers(methods);
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.slot);
        // The outputs are emptied so that an answer left by the case before cannot satisfy this
        // one.
        g_text.clear();
        g_names.clear();
        g_map.clear();
        g_subList = nullptr;
        EXPECT_EQ(0, c.call(plugin));
        // The whole log is compared, so a second Java call made by the same slot fails the case as
        // well.
        EXPECT_EQ(Lines{Expand(c.recorded, init, deInit, home)}, Take());
        c.check();
        // The plug-in that made the list frees it, and only after the check has read it. In cases
        // without a sub-list the pointer is still null from the reset above.
        plugin->FreeObjectSubListMemory(g_subList);
    }
}

TEST_F(BridgeTest, EverySlotOfTheAzureTableReachesItsMethodWithItsArguments) {
    std::vector<SlotCase> cases = AzureOnlySlots();
    std::vector<SlotCase> common = CommonSlots();
    // Putting the common cases in front makes Init the first call; end() - 1 holds back DeInit,
    // which is added after the Azure cases.
    cases.insert(cases.begin(), common.begin(), common.end() - 1);
    cases.push_back(common.back());  // DeInit last
    RunSlots(m_azure, cases, "AzureInit", "AzureDeInit", m_home);
}

TEST_F(BridgeTest, EverySlotOfTheS3TableReachesItsMethodWithItsArguments) {
    std::vector<SlotCase> cases = CommonSlots();
    // Static for the lambdas below, which use it without a capture.
    static const std::vector<uint8_t> data = {9, 8, 7};
    const std::string crc = Crc(data);
    // Inserted before DeInit, the last common case. The flags 0xff and 2 are passed in but must
    // not show up: the expected lines name the plain WriteObject and UpdateObject and end after
    // the metadata.
    cases.insert(cases.end() - 1,
                 {{"4 WriteCachedObject with flag drops the flag",
                   [](auto* p) { return p->WriteCachedObject(L"o1", data.data(), 3, nullptr, 0xffull, &g_text); },
                   "WriteObject(o1|bytes[3]crc=" + crc + "|3|null)"},
                  {"34 UpdateObject with flag drops the flag",
                   [](auto* p) { return p->UpdateObject(L"a", L"b", data.data(), 3, nullptr, 2, &g_text); },
                   "UpdateObject(a|b|bytes[3]crc=" + crc + "|3|null)"},
                  {"41 GetListContainers", [](auto* p) { return p->GetListContainers(&g_names); }, "GetListBuckets()",
                   [] {
                       EXPECT_EQ((std::list<std::wstring>{L"n1", L"n2"}), g_names);
                   }}});
    RunSlots(m_s3, cases, "S3Init", "S3DeInit", m_home);
}

// Slots that S3 does not forward answer 24, leave their outputs alone and do not reach Java.
// GetObjectActualSize is the exception: it answers 0 and hands back the size it was given, here
// 777.
TEST_F(BridgeTest, S3KeepsTheDefaultsOfTheMakersServiceSlots) {
    std::wstring text = L"kept";
    std::list<std::wstring> names;
    CloudAccountInfo info;
    uint64_t actual = 0;
    EXPECT_EQ(24, m_s3->getStorageKey(L"a", L"b", &text));
    EXPECT_EQ(24, m_s3->GetContainerName(&text));
    EXPECT_EQ(24, m_s3->DeleteContainer());
    EXPECT_EQ(24, m_s3->addJobInfo(CloudJobInfo{}));
    EXPECT_EQ(24, m_s3->GetArchiveSet(&names));
    EXPECT_EQ(24, m_s3->GetAccountInfo(&info));
    EXPECT_EQ(24, m_s3->GetMachineNameList(&names));
    EXPECT_EQ(24, m_s3->UpdateStorageKey(&text));
    EXPECT_EQ(0, m_s3->GetObjectActualSize(3, 777, &actual));
    EXPECT_EQ(777u, actual);
    // One check covers the three slots that take the text, because nothing sets it again between
    // the calls.
    EXPECT_EQ(L"kept", text);
    EXPECT_TRUE(Take().empty());
}

// The size range, the batch size and the last error come from the plug-in object itself, with the
// same values in both plug-ins.
TEST_F(BridgeTest, ObjectAnswersItsOwnSlotsWithoutJava) {
    for (ICloudPluginInterface* p : {m_azure, m_s3}) {
        uint64_t minimum = 0, defaultSize = 0, maximum = 0;
        EXPECT_EQ(0, p->GetDefaultObjectSizeRange(&minimum, &defaultSize, &maximum));
        EXPECT_EQ(1024u, minimum);
        // The default and the maximum are the same value, 4 GiB.
        EXPECT_EQ(4294967296u, defaultSize);
        EXPECT_EQ(4294967296u, maximum);
        int count = 0;
        EXPECT_EQ(0, p->GetDeleteBatchSize(&count));
        EXPECT_EQ(1, count);
        // A null output is accepted and still answers 0.
        EXPECT_EQ(0, p->GetDeleteBatchSize(nullptr));
        // The value for an object that has its VM; without one, GetLastError answers 2.
        EXPECT_EQ(0, p->GetLastError());
    }
    EXPECT_TRUE(Take().empty());
}

// Ordinal -> code, the whole of both tables and values around them.
TEST_F(BridgeTest, ErrorOrdinalsMapThroughEachPluginsTable) {
    struct Row {
        int ordinal, azure, s3;
    };
    // Together with the two loops below, these rows cover each ordinal from 0 to 49 once, plus
    // 1000 and -1. The plug-ins differ at three of them: 44 gives 23 in Azure and 44 in S3, 47
    // gives 45 and 23, 48 gives 46 and 23. An ordinal that neither table knows, such as 49 or -1,
    // gives 23.
    std::vector<Row> rows = {{0, 0, 0},    {1, 1, 1},    {2, 2, 2},    {3, 7, 7},    {4, 4, 4},      {5, 5, 5},
                             {6, 6, 6},    {27, 30, 30}, {28, 29, 29}, {29, 30, 30}, {38, 1, 1},     {39, 1, 1},
                             {40, 1, 1},   {41, 1, 1},   {42, 42, 42}, {43, 43, 43}, {44, 23, 44},   {45, 23, 23},
                             {46, 23, 23}, {47, 45, 23}, {48, 46, 23}, {49, 23, 23}, {1000, 23, 23}, {-1, 23, 23}};
    // These two ranges shift by one in both plug-ins: 7 gives 8 and 26 gives 27, then 30 gives 31
    // and 37 gives 38.
    for (int k = 7; k <= 26; ++k) rows.push_back({k, k + 1, k + 1});
    for (int k = 30; k <= 37; ++k) rows.push_back({k, k + 1, k + 1});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ordinal);
        // One scripted answer serves both plug-ins, since it is keyed by the Java method's name
        // alone.
        jtest::Answer("CheckConnectivity", row.ordinal);
        EXPECT_EQ(row.azure, m_azure->CheckConnectivity());
        EXPECT_EQ(row.s3, m_s3->CheckConnectivity());
        // The raw reader of slot 19 and a value reader map alike.
        jtest::Answer("DeleteObjectByHandles", row.ordinal);
        std::wstring handle = L"h";
        // Azure alone is asked through the raw reader and S3 alone through the value reader, so
        // each table is also checked on a second path.
        EXPECT_EQ(row.azure, m_azure->DeleteObjectByHandle(&handle, 1));
        jtest::Answer("IsObjectExist", row.ordinal);
        int exists = 0;
        EXPECT_EQ(row.s3, m_s3->IsObjectExist(L"o", &exists));
    }
    // The recorded lines are not of interest here and are dropped.
    Take();
}

// A throw, a null result, a null error value: 40, and no Java exception is
// left behind (the next call on the same thread works).
TEST_F(BridgeTest, ExceptionsAndNullResultsGiveFortyAndLeaveNoExceptionPending) {
    struct Case {
        const char* method;
        std::function<int(ICloudPluginInterface*, std::wstring*)> call;
        bool valueResult;
    };
    std::vector<uint8_t> data(16, 1);
    // A mix of slots with and without a text output, with and without a byte array argument, so
    // that a failure is met on differently built calls.
    std::vector<Case> cases = {
        {"CreateObject", [](auto* p, auto* t) { return p->CreateObject(L"o", t); }, true},
        {"CheckConnectivity", [](auto* p, auto*) { return p->CheckConnectivity(); }, false},
        {"WriteObject", [&](auto* p, auto* t) { return p->WriteObject(L"o", data.data(), 16, nullptr, t); }, true},
        {"GetUniqueAccountName", [](auto* p, auto* t) { return p->GetUniqueAccountName(t); }, true},
        {"DeleteObjectByName", [](auto* p, auto*) { return p->DeleteObjectByName(L"o"); }, false},
    };
    for (const Case& c : cases) {
        for (jtest::Mode mode : {jtest::kThrow, jtest::kNullResult, jtest::kNullError}) {
            SCOPED_TRACE(std::string(c.method) + " mode " + std::to_string(mode));
            // Takes back the failure scripted in the round before, so that one method fails in one
            // way at a time.
            jtest::Reset();
            jtest::Answer(c.method, 0, mode);
            for (ICloudPluginInterface* p : {m_azure, m_s3}) {
                std::wstring text = L"before";
                EXPECT_EQ(40, c.call(p, &text));
                // A pending exception belongs to its thread, and the slot ran on this one, so an
                // exception left behind would show here.
                EXPECT_FALSE(jtest::Env()->ExceptionCheck());
            }
            // With the failure taken back, the same call on the same objects must work: one bad
            // answer does not make a plug-in object unusable.
            jtest::Reset();
            for (ICloudPluginInterface* p : {m_azure, m_s3}) {
                std::wstring text;
                EXPECT_EQ(0, c.call(p, &text));
            }
        }
    }
    // getErrorID answering null: 40 on the strict path, the ordinal on the raw one.
    jtest::Answer("CheckConnectivity", 5, jtest::kNullErrorId);
    EXPECT_EQ(40, m_azure->CheckConnectivity());
    jtest::Answer("DeleteObjectByHandles", 5, jtest::kNullErrorId);
    std::wstring handle = L"h";
    // Both tables turn ordinal 5 into code 5, so 5 is what the raw path gives once it has the
    // ordinal.
    EXPECT_EQ(5, m_azure->DeleteObjectByHandle(&handle, 1));
    // A text output is emptied when the answer is null.
    jtest::Answer("OpenObject", 0, jtest::kNullResult);
    std::wstring text = L"before";
    EXPECT_EQ(40, m_s3->OpenObject(L"o", &text));
    EXPECT_EQ(L"", text);
    // The slot 46 long answer: a throw gives 40, any value otherwise 0.
    jtest::Number("GetObjectActualSize", -5);
    uint64_t actual = 0;
    EXPECT_EQ(0, m_azure->GetObjectActualSize(1, 2, &actual));
    // The long comes back as its unsigned 64-bit pattern, 18446744073709551611 for -5. The slot
    // does not take a negative answer as an error.
    EXPECT_EQ(static_cast<uint64_t>(-5), actual);
    jtest::Answer("GetObjectActualSize", 0, jtest::kThrow);
    EXPECT_EQ(40, m_azure->GetObjectActualSize(1, 2, &actual));
    Take();
}

TEST_F(BridgeTest, WritesCopyTheWholeBufferAndRefuseWhatAJavaArrayCannotHold) {
    std::vector<uint8_t> data(1 << 20);
    // Starts 3, 10, 17. As 7 is odd, each run of 256 bytes holds all 256 values, so a cut or
    // slightly shifted copy changes the checksum.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    std::wstring handle;
    for (ICloudPluginInterface* p : {m_azure, m_s3}) {
        EXPECT_EQ(0, p->WriteObject(std::wstring(L"h"), data.data(), data.size()));
        EXPECT_EQ(Lines{"WriteObjectByHandle(h|bytes[1048576]crc=" + Crc(data) + "|1048576)"}, Take());
        // A length of 0 is a valid write: Java is still called, with an empty array rather than
        // null.
        EXPECT_EQ(0, p->WriteObject(std::wstring(L"h"), data.data(), 0));
        EXPECT_EQ(Lines{"WriteObjectByHandle(h|bytes[0]crc=0|0)"}, Take());
        // Longer than a Java array: refused, never cut; Java is not called.
        for (uint64_t length : {uint64_t{1} << 31, uint64_t{1} << 32, (uint64_t{1} << 32) + 5}) {
            EXPECT_EQ(41, p->WriteObject(std::wstring(L"h"), data.data(), length));
            EXPECT_EQ(41, p->WriteObject(L"o", data.data(), length, nullptr, &handle));
            EXPECT_EQ(41, p->WriteCachedObject(L"o", data.data(), length, nullptr, &handle));
            EXPECT_EQ(41, p->UpdateCachedObjectByName(L"o", data.data(), length, nullptr));
            EXPECT_EQ(41, p->UpdateObject(L"o", L"p", data.data(), length, nullptr, &handle));
        }
        // The five refused writes of each length left no line, so the length was checked before
        // Java was called.
        EXPECT_TRUE(Take().empty());
        EXPECT_FALSE(jtest::Env()->ExceptionCheck());
    }
}

TEST_F(BridgeTest, ReadsCopyWhatJavaReportsUpToTheRequestedLength) {
    // reported is the count the Java method says it read, requested the length passed in, and
    // expected the length handed back.
    struct Case {
        int64_t reported;
        uint64_t requested;
        uint64_t expected;
    };
    // The count handed back is the reported one held between 0 and the requested length: 3 of 8
    // gives 3, 100 is capped at 8, and -4 becomes 0.
    for (Case c : {Case{8, 8, 8}, Case{3, 8, 3}, Case{100, 8, 8}, Case{0, 8, 0}, Case{-4, 8, 0}}) {
        SCOPED_TRACE(c.reported);
        for (ICloudPluginInterface* p : {m_azure, m_s3}) {
            for (const char* method : {"ReadObject", "ReadObjectByName", "ReadObjectByHandle"}) {
                jtest::Number(method, c.reported);
                // Twice as long as the largest request and filled with 0xee, so a byte written
                // past the expected count is noticed.
                std::vector<uint8_t> buffer(16, 0xee);
                // Used in both directions: the requested length goes in and the copied count comes
                // out, so it is set again for each method.
                uint64_t length = c.requested;
                int rc = std::string(method) == "ReadObject" ? p->ReadObject(L"h", buffer.data(), 40, &length)
                         : std::string(method) == "ReadObjectByName"
                             ? p->ReadObjectByName(L"o", buffer.data(), 40, &length, nullptr, 0, nullptr)
                             : p->ReadObjectByHandle(L"o", buffer.data(), 40, &length, nullptr, 0, nullptr);
                EXPECT_EQ(0, rc) << method;
                EXPECT_EQ(c.expected, length) << method;
                // At offset 40 the bytes read are 40, 41, 42 and so on. With 3 reported, the
                // buffer begins 40, 41, 42 and keeps 0xee from index 3 to 15.
                for (uint64_t i = 0; i < 16; ++i)
                    EXPECT_EQ(i < c.expected ? static_cast<uint8_t>(40 + i) : 0xee, buffer[i]) << method << i;
            }
        }
    }
    Take();
    // Longer than a Java array: refused without a Java call.
    uint8_t byte = 0;
    // A one-byte buffer is enough, because a refused read must not write to it.
    for (ICloudPluginInterface* p : {m_azure, m_s3}) {
        uint64_t length = uint64_t{1} << 31;
        // A read that is too long gives 40, where a write that is too long gives 41.
        EXPECT_EQ(40, p->ReadObject(L"h", &byte, 0, &length));
        // Cast to 32 bits this length would be 0, so the check has to be made on the 64-bit value.
        length = uint64_t{1} << 33;
        EXPECT_EQ(40, p->ReadObjectByName(L"o", &byte, 0, &length, nullptr, 0, nullptr));
        EXPECT_EQ(40, p->ReadObjectByHandle(L"o", &byte, 0, &length, nullptr, 0, nullptr));
    }
    EXPECT_TRUE(Take().empty());
}

TEST_F(BridgeTest, MetadataArraysAreBuiltInNameOrderAndReadFirstValueKept) {
    PluginMetaDataMap meta;
    // Inserted as z, m, a, with the texts vz, vm and va; the recorded line must show them sorted
    // by name.
    for (const wchar_t* name : {L"z", L"m", L"a"}) meta.emplace(name, PluginValue{std::wstring(L"v") + name, 1});
    PluginMetaDataMap empty;
    std::wstring handle;
    uint8_t data = 1;
    // The three writes differ in their metadata argument: a filled map, an empty map and a null
    // pointer. Java must be able to tell the last two apart, as {} and null.
    EXPECT_EQ(0, m_azure->WriteObject(L"o", &data, 1, &meta, &handle));
    EXPECT_EQ(0, m_s3->WriteObject(L"o", &data, 1, &empty, &handle));
    EXPECT_EQ(0, m_s3->WriteObject(L"o", &data, 1, nullptr, &handle));
    Lines lines = Take();
    ASSERT_EQ(3u, lines.size());
    // Only the tail of each line is searched for, since the name and the bytes are covered by the
    // slot tests.
    EXPECT_NE(std::string::npos, lines[0].find("|{a=va,m=vm,z=vz})"));
    EXPECT_NE(std::string::npos, lines[1].find("|{})"));
    EXPECT_NE(std::string::npos, lines[2].find("|null)"));

    // Reading: duplicates keep the first, no value object gives empty text,
    // nameless and null elements are skipped, entries add to the map.
    jtest::Names("GetObjectMetaData", {"Size=1", "Size=2", "NoVal", "=nameless", std::nullopt, "b=x"});
    PluginMetaDataMap read = {{L"old", {L"o", 0}}};
    EXPECT_EQ(0, m_s3->GetObjectMetaData(L"o", &read));
    // Size, NoVal and b are new and "old" was there before, which makes four. The count is checked
    // first because operator[] in the lines below would add a name that is missing.
    EXPECT_EQ(4u, read.size());
    EXPECT_EQ(L"1", read[L"Size"].text);
    EXPECT_EQ(L"", read[L"NoVal"].text);
    EXPECT_EQ(L"x", read[L"b"].text);
    EXPECT_EQ(L"o", read[L"old"].text);
    Take();
}

TEST_F(BridgeTest, SubListsAndNameListsSkipWhatIsMissing) {
    // Two of the six items make entries: f1 from the first, and f3, which has a name but no
    // metadata. The null item, "f2" without a colon and ":x=1" without a name are skipped, and the
    // second f1 does not replace the first, so a stays 1.
    jtest::Names("GetObjectSubList", {"f1:a=1", std::nullopt, "f2", ":x=1", "f1:a=2", "f3:"});
    for (ICloudPluginInterface* p : {m_azure, m_s3}) {
        ObjectSubList* list = nullptr;
        EXPECT_EQ(0, p->GetObjectSubList(L"", &list));
        ASSERT_TRUE(list);
        ASSERT_EQ(2u, list->size());
        // The list holds pointers to metadata maps, hence the dereference. at() throws for a
        // missing name instead of adding one.
        EXPECT_EQ(L"1", (*list->at(L"f1"))[L"a"].text);
        EXPECT_TRUE(list->at(L"f3")->empty());
        // Each list goes back to the plug-in that made it, in the same round.
        p->FreeObjectSubListMemory(list);
    }
    // A null metaDat still hands out a new, empty list; a null errorValue goes on.
    jtest::Reset();
    // This slot answers 0 in a mode that gives 40 for the slots in the exceptions test, so callers
    // get a list to free here too.
    jtest::Answer("GetObjectSubList", 0, jtest::kNullError);
    ObjectSubList* list = nullptr;
    EXPECT_EQ(0, m_s3->GetObjectSubList(L"", &list));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    m_s3->FreeObjectSubListMemory(list);

    // Of the four scripted items only the two plain names may come out; the null item and "~" add
    // nothing.
    jtest::Names("GetListBuckets", {"b1", std::nullopt, "~", "b2"});
    jtest::Names("GetListContainers", {"c1", std::nullopt, "~", "c2"});
    std::list<std::wstring> names = {L"kept"};
    EXPECT_EQ(0, m_s3->GetListContainers(&names));
    EXPECT_EQ(0, m_azure->GetListContainers(&names));
    // The names are added behind what the list already holds, "kept" first. S3 is called before
    // Azure, so b1 and b2 come before c1 and c2.
    EXPECT_EQ((std::list<std::wstring>{L"kept", L"b1", L"b2", L"c1", L"c2"}), names);
    // A null errorValue: ordinal 0 and no names.
    jtest::Answer("GetListBuckets", 0, jtest::kNullError);
    names.clear();
    EXPECT_EQ(0, m_s3->GetListContainers(&names));
    EXPECT_TRUE(names.empty());
    Take();
}

TEST_F(BridgeTest, WithoutAJavaVmEveryForwardingSlotAnswersTwo) {
    jtest::FakeLoader noVm;
    // With the two holders below this gives three different situations: no cell at all, a cell
    // that holds null, and a loader without a VM in its head. The first of them runs twice, once
    // for each cell.
    CJVMInitialization* cells[] = {nullptr, reinterpret_cast<CJVMInitialization*>(&noVm)};
    for (jtest::Plugin* plugin : {&s_azure, &s_s3}) {
        // Taken by reference, so that &cell points into the array and not at a copy.
        for (CJVMInitialization*& cell : cells) {
            for (CJVMInitialization** holder : {static_cast<CJVMInitialization**>(nullptr), &cell}) {
                ICloudPluginInterface* p = plugin->create(m_home, holder);
                // A missing VM does not stop create(): the object is made all the same and reports
                // the lack slot by slot.
                ASSERT_TRUE(p);
                std::list<std::wstring> names;
                std::wstring text;
                EXPECT_EQ(2, p->Init(std::wstring(L"<doc/>")));
                EXPECT_EQ(2, p->CheckConnectivity());
                EXPECT_EQ(2, p->GetListContainers(&names));
                EXPECT_EQ(2, p->CreateObject(L"o", &text));
                EXPECT_EQ(2, p->GetLastError());
                // Azure only, because S3 does not forward this slot and would answer its default
                // 24.
                if (plugin == &s_azure) {
                    EXPECT_EQ(2, p->GetArchiveSet(&names));
                }
                uint64_t a, b, c;
                // Only the code is checked here; the values themselves are covered by the test of
                // the object's own slots.
                EXPECT_EQ(0, p->GetDefaultObjectSizeRange(&a, &b, &c));
                int count = 0;
                EXPECT_EQ(0, p->GetDeleteBatchSize(&count));
                // These objects are not the fixture's, so TearDown does not release them.
                p->Release();
            }
        }
    }
    EXPECT_TRUE(Take().empty());
}

// DeInit ends the Java side only. The C++ object remains, goes on answering, and is still released
// by TearDown.
TEST_F(BridgeTest, DeInitReleasesTheJavaObjectAndLaterCallsGiveForty) {
    for (ICloudPluginInterface* p : {m_azure, m_s3}) {
        EXPECT_EQ(0, p->DeInit());
        EXPECT_EQ(40, p->DeInit());
        EXPECT_EQ(40, p->CheckConnectivity());
    }
    // One line for each plug-in: neither the second DeInit nor the connectivity check got as far
    // as Java.
    EXPECT_EQ((Lines{"AzureDeInit()", "S3DeInit()"}), Take());
}

// S3 keeps a thread attached after a call and detaches it when it ends; Azure
// attaches for the call only. 32 threads that call and end leave none behind.
TEST_F(BridgeTest, ThreadsThatCallAndEndLeaveNoThreadAttached) {
    const int before = jtest::AttachedThreads();
    for (ICloudPluginInterface* p : {m_azure, m_s3}) {
        const bool keeps = p == m_s3;
        std::vector<std::thread> threads;
        // Counted by all threads and compared once, after they have been joined.
        std::atomic<int> failures{0};
        for (int i = 0; i < 32; ++i) {
            threads.emplace_back([&, p, keeps] {
                // Calling three times on one thread also covers the second attach in Azure and the
                // reuse of the attached thread in S3.
                for (int k = 0; k < 3; ++k)
                    if (p->CheckConnectivity() != 0) ++failures;
                void* env = nullptr;
                // GetEnv tells whether the calling thread is attached without attaching it, so
                // asking does not disturb the count.
                bool attached = jtest::Vm()->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK;
                if (attached != keeps) ++failures;
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(0, failures.load());
        // Compared after the joins because the S3 threads are still attached when their last
        // statement has run; they are detached as they end.
        EXPECT_EQ(before, jtest::AttachedThreads());
    }
    // A thread the host attached itself is used as it is and stays attached.
    std::thread host([&] {
        JNIEnv* env = nullptr;
        ASSERT_EQ(JNI_OK, jtest::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr));
        EXPECT_EQ(0, m_azure->CheckConnectivity());
        EXPECT_EQ(0, m_s3->CheckConnectivity());
        void* again = nullptr;
        // Would fail if either plug-in had detached a thread that it did not attach.
        EXPECT_EQ(JNI_OK, jtest::Vm()->GetEnv(&again, JNI_VERSION_1_6));
        EXPECT_EQ(env, again);
        // The host thread attached itself, so it also detaches itself; otherwise the final count
        // would be one too high.
        jtest::Vm()->DetachCurrentThread();
    });
    host.join();
    EXPECT_EQ(before, jtest::AttachedThreads());
    Take();
}

}  // namespace

namespace {

// A thread attached by the guard that ends while someone else holds
// JVM_MUTEX past the wait is detached all the same, and releases nothing:
// the holder still owns the mutex afterwards.
TEST_F(BridgeTest, AThreadEndingWhileJvmMutexIsHeldIsDetachedAndReleasesNothing) {
    const int before = jtest::AttachedThreads();
    jbridge::JavaVmRecord::Instance().Record(m_cell, jtest::Vm());
    // A short wait lets the ending thread give up while the mutex is still held, which is the case
    // under test.
    jbridge::JavaVmRecord::SetThreadEndWait(200);
    std::unique_ptr<plat::NamedMutex> held = CreateLogMutex(false, L"JVM_MUTEX");
    // Asserted before a thread is started: returning past a std::thread that was not joined would
    // end the process.
    ASSERT_TRUE(held);
    // Keeps the threads in step: 1 means that the holder has the mutex, 2 that it may release it.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        // A mutex belongs to the thread that waited for it, so the holder takes and releases it
        // itself.
        EXPECT_EQ(WAIT_OBJECT_0, held->Wait(INFINITE));
        stage = 1;
        while (stage != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Release succeeds only for the owner, so it would fail here if the ending thread had
        // given the mutex away.
        EXPECT_TRUE(held->Release()) << "the holder still owns the mutex";
    });
    while (stage != 1) std::this_thread::yield();
    // The guard attaches this thread in the per-thread mode, in which the detaching is left to the
    // end of the thread, and that end falls while the holder has the mutex.
    std::thread ending([] {
        jbridge::AutoAttachJVM guard(jtest::Vm(), nullptr, jbridge::AttachMode::PerThread);
        EXPECT_NE(nullptr, guard.Env());
    });
    // Returns while stage is still 1, so the whole end of the thread took place with the mutex
    // held.
    ending.join();
    EXPECT_EQ(before, jtest::AttachedThreads()) << "the ending thread was left attached";
    // A thread of its own opens the mutex by name and asks without waiting. A timeout shows that
    // it is still owned after the other thread has ended.
    std::thread probe([] {
        std::unique_ptr<plat::NamedMutex> other = CreateLogMutex(false, L"JVM_MUTEX");
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other->Wait(0));
    });
    probe.join();
    // Set only after the probe has finished, or the probe could find the mutex already free.
    stage = 2;
    holder.join();
    // The wait is set through a static call and outlasts this test, so it is put at 60000 for the
    // tests that run later in the process.
    jbridge::JavaVmRecord::SetThreadEndWait(60000);
}

}  // namespace
