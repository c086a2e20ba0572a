// The request and response messages of the update manager's pipe: reading a
// request into its record, the readers of the raw text, the scheduler's
// request, the response messages of a request and the generic message.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CriticalSection.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "RequestMessages.h"
#include "ResponseMessages.h"
#include "SystemInfo.h"
#include "Text.h"

namespace {

class Messages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitializeCriticalSection(&g_CriticalSection);
        InitializeCriticalSection(&g_ErrorHandleCrticalSection);
        InitializeCriticalSection(&g_CallBackCriticalSection);
        g_IsLOG = 0;
    }
    void SetUp() override {
        ResetMessageIdCounter();
        KroSetLastError(0);
    }
    static DWORD LastError() {
        DWORD code = 0;
        KroGetLastError(&code);
        return code;
    }
};

std::wstring Header(const std::wstring& id, const std::wstring& flags = L"1") {
    return L"<Header><Id>" + id + L"</Id><Source>HOST</Source><Type>UICommand</Type><Length>300</Length><Flags>" +
           flags + L"</Flags><SequenceNumber>1</SequenceNumber><Command Id=\"101\"/></Header>";
}

std::wstring Request(const std::wstring& header, const std::wstring& body = L"<Body/>",
                     const std::wstring& root = L"Message") {
    return L"<?xml version=\"1.0\"?><" + root + L">" + header + body + L"</" + root + L">";
}

// The text of the first node at path, empty when none.
std::wstring At(const std::wstring& text, const wchar_t* path) {
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(text.c_str()));
    XmlRef<IXMLDOMNode> node(document ? XmlSelectSingleNode(document.get(), path) : nullptr);
    std::wstring value;
    if (!node) return value;
    int capacity = 0;
    XmlGetNodeValue(node.get(), nullptr, &capacity);
    if (capacity > 0) {  // an attribute
        std::vector<wchar_t> buffer(static_cast<size_t>(capacity) + 1);
        XmlGetNodeValue(node.get(), buffer.data(), &capacity);
        return buffer.data();
    }
    XmlGetElementString(node.get(), &value, SIZE_MAX);
    return value;
}

int Count(const std::wstring& text, const wchar_t* path) {
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(text.c_str()));
    if (!document) return -1;
    int n = 0;
    for (;;) {
        const std::wstring query = std::wstring(L"(") + path + L")[" + std::to_wstring(n + 1) + L"]";
        XmlRef<IXMLDOMNode> node(XmlSelectSingleNode(document.get(), query.c_str()));
        if (!node) return n;
        ++n;
    }
}

// The Length rule checked on a finished text whose Length held `previous`
// characters before it was set.
void ExpectLengthRule(const std::wstring& text, size_t previousDigits) {
    const std::wstring length = At(text, L"/Message/Header/Length");
    ASSERT_FALSE(length.empty()) << plat::ToUtf8(text);
    const size_t n = Utf16Length(text) - length.size() + previousDigits;
    const size_t m = n + 1;
    EXPECT_EQ(std::to_wstring(m + std::to_wstring(m).size()), length);
}

TEST_F(Messages, HeaderFieldsInAnyOrderReadTheSame) {
    const std::wstring shuffled =
        L"<Header><Command Id=\"102\"/><SequenceNumber>3</SequenceNumber><Flags>1</Flags><Length>9</Length>"
        L"<Type>UICommand</Type><Source>HOST</Source><Id>M-1</Id></Header>";
    stRequest request;
    ASSERT_EQ(1, ReadRequest(Request(shuffled).c_str(), &request));
    EXPECT_STREQ(L"M-1", request.Id);
    EXPECT_STREQ(L"HOST", request.Source);
    EXPECT_STREQ(L"UICommand", request.Type);
    EXPECT_EQ(9, request.Length);
    EXPECT_EQ(3, request.SequenceNumber);
    EXPECT_STREQ(L"102", request.Command);

    // Another root passes the reading but not the raw readers.
    const std::wstring other = Request(Header(L"M-2"), L"<Body/>", L"Note");
    stRequest second;
    EXPECT_EQ(1, ReadRequest(other.c_str(), &second));
    EXPECT_EQ(-1, GetCommandNumber(other.c_str()));
    wchar_t type[30] = {};
    EXPECT_EQ(0, GetMessageType(other.c_str(), type));
}

TEST_F(Messages, HeaderValuesOverTheirCapacityFail) {
    stRequest request;
    ASSERT_EQ(1, ReadRequest(Request(Header(std::wstring(99, L'a'))).c_str(), &request));
    EXPECT_EQ(std::wstring(49, L'a'), request.Id);

    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(Request(Header(std::wstring(100, L'a'))).c_str()));
    XmlRef<IXMLDOMElement> root(XmlGetDocumentElement(document.get()));
    stRequest longer;
    EXPECT_EQ(0, FillMessageHeaderInformation(root.get(), &longer));
    EXPECT_EQ(3003u, LastError());
    EXPECT_EQ(0, ReadRequest(Request(Header(std::wstring(100, L'a'))).c_str(), &longer));
    EXPECT_EQ(static_cast<DWORD>(-1), LastError());
}

TEST_F(Messages, FlagsAreLeadingDigitsOfAtLeastOne) {
    const struct {
        const wchar_t* flags;
        int read;  // 0: the header fails
    } cases[] = {{L"0", 0}, {L"-5", 0}, {L"abc", 0}, {L"7x", 7}, {L" 12", 12}, {L"-99999999999", 0}};
    for (const auto& c : cases) {
        XmlRef<IXMLDOMDocument> document(XmlLoadFromString(Request(Header(L"F", c.flags)).c_str()));
        XmlRef<IXMLDOMElement> root(XmlGetDocumentElement(document.get()));
        stRequest request;
        KroSetLastError(0);
        EXPECT_EQ(c.read ? 1 : 0, FillMessageHeaderInformation(root.get(), &request)) << plat::ToUtf8(c.flags);
        if (c.read) {
            EXPECT_EQ(c.read, request.Flags);
        } else {
            EXPECT_EQ(0u, LastError()) << "no code of its own";
        }
    }
}

TEST_F(Messages, MissingHeaderPartsFailWithTheirCodes) {
    const struct {
        std::wstring header;
        DWORD code;
    } cases[] = {
        {L"", 3002},
        {L"<Header><Id>x</Id></Header>", 3002},
        {L"<Header><Id>x</Id><Source>s</Source><Type>UICommand</Type><Length>1</Length><Flags>1</Flags>"
         L"<SequenceNumber>1</SequenceNumber></Header>",
         3002},
        {L"<Header><Id>x</Id><Source>s</Source><Type>UICommand</Type><Length>1</Length><Flags>1</Flags>"
         L"<SequenceNumber>1</SequenceNumber><Command/></Header>",
         3002},
        {L"<Header><Id/><Source>s</Source><Type>UICommand</Type><Length>1</Length><Flags>1</Flags>"
         L"<SequenceNumber>1</SequenceNumber><Command Id=\"101\"/></Header>",
         3003},
        {L"<Header><Id><![CDATA[x]]></Id><Source>s</Source><Type>UICommand</Type><Length>1</Length>"
         L"<Flags>1</Flags><SequenceNumber>1</SequenceNumber><Command Id=\"101\"/></Header>",
         3003},
    };
    for (const auto& c : cases) {
        XmlRef<IXMLDOMDocument> document(XmlLoadFromString(Request(c.header).c_str()));
        ASSERT_TRUE(document);
        XmlRef<IXMLDOMElement> root(XmlGetDocumentElement(document.get()));
        stRequest request;
        KroSetLastError(0);
        EXPECT_EQ(0, FillMessageHeaderInformation(root.get(), &request)) << plat::ToUtf8(c.header);
        EXPECT_EQ(c.code, LastError()) << plat::ToUtf8(c.header);
    }
}

TEST_F(Messages, BodyKeepsWhatReadsAndSkipsTheRest) {
    stRequest empty;
    ASSERT_EQ(1, ReadRequest(Request(Header(L"B")).c_str(), &empty));
    EXPECT_TRUE(empty.products.empty());

    const std::wstring body =
        L"<Body><Product><Release/></Product>"
        L"<Product Name=\"Nox Common\"><!-- note --><Release/>"
        L"<Release MajorVersion=\"12345678901234567890\"><Package Id=\"lost\"/></Release>"
        L"<Release MajorVersion=\"7\" MinorVersion=\"1234567890123\" ServicePack=\"2\">"
        L"<Package Id=\"P1\"/><Package/><Item Id=\"P2\"/></Release></Product>"
        L"<Other Name=\"Nox Standby\"/></Body>";
    stRequest request;
    ASSERT_EQ(1, ReadRequest(Request(Header(L"B"), body).c_str(), &request));
    ASSERT_EQ(2u, request.products.size());
    EXPECT_STREQ(L"Nox Common", request.products[0].Name);
    EXPECT_STREQ(L"Nox Standby", request.products[1].Name);
    const auto& releases = request.products[0].releases;
    ASSERT_EQ(2u, releases.size());
    EXPECT_STREQ(L"", releases[0].MajorVersion);
    EXPECT_STREQ(L"7", releases[1].MajorVersion);
    EXPECT_STREQ(L"123456789", releases[1].MinorVersion);
    ASSERT_EQ(2u, releases[1].packages.size());
    EXPECT_STREQ(L"P1", releases[1].packages[0].Id);
    EXPECT_STREQ(L"P2", releases[1].packages[1].Id);

    stRequestedProduct copy;
    CopyRequestedProduct(request.products[0], &copy);
    EXPECT_STREQ(L"P2", copy.releases[1].packages[1].Id);

    stRequest bodiless;
    EXPECT_EQ(0, ReadRequest(Request(Header(L"B"), L"").c_str(), &bodiless));
    stRequest broken;
    EXPECT_EQ(0, ReadRequest(L"<Message><Header>", &broken));
    EXPECT_EQ(static_cast<DWORD>(-1), LastError());
}

TEST_F(Messages, RawReadersTakeTheirOneValue) {
    const struct {
        std::wstring text;
        int command;
    } cases[] = {
        {Request(Header(L"C")), 101},
        {Request(L"<Header><Command Id=\"199\"/></Header>"), 199},
        {Request(L"<Header><Command Id=\"100\"/></Header>"), 100},
        {Request(L"<Header><Command Id=\"200x\"/></Header>"), 200},
        {Request(L"<Header><Command Id=\"99\"/></Header>"), -1},
        {Request(L"<Header><Command Id=\"201\"/></Header>"), -1},
        {Request(L"<Header><Command/></Header>"), -1},
        {Request(L"<Header/>"), -1},
        {L"not xml", -1},
        {L"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.command, GetCommandNumber(c.text.c_str())) << plat::ToUtf8(c.text);

    wchar_t type[30] = {};
    ASSERT_EQ(1, GetMessageType(Request(Header(L"T")).c_str(), type));
    EXPECT_STREQ(L"UICommand", type);
    EXPECT_EQ(1, GetSequenceNumberFromXmlRequest(Request(Header(L"S")).c_str()));
    EXPECT_EQ(-1, GetSequenceNumberFromXmlRequest(L"<"));
    EXPECT_EQ(-1, GetSequenceNumberFromXmlRequest(Request(L"<Header/>").c_str()));
}

TEST_F(Messages, JobStatusBodyFillsTheFieldsFound) {
    JobInfo info{};
    InitializeJobInfo(&info);
    info.JobId = 7;
    CopyRecordText(info.JobName, L"kept");
    const std::wstring text = Request(L"<Header><Command Id=\"110\"/></Header>",
                                      L"<Body><JobId>114</JobId><JobStatus>Postpone</JobStatus><IsAlert>1</IsAlert>"
                                      L"<JobMessage><PatchId/><PatchType>3</PatchType>"
                                      L"<ProductName>Nox Common</ProductName></JobMessage></Body>");
    EXPECT_EQ(1, GetJobStatusFromXmlRequest(text.c_str(), &info));
    EXPECT_EQ(114, info.JobId);
    EXPECT_STREQ(L"Postpone", info.JobStatus);
    EXPECT_STREQ(L"kept", info.JobName);
    EXPECT_EQ(1, info.IsAlert);
    EXPECT_EQ(3, info.PatchType);
    EXPECT_STREQ(L"Nox Common", info.ProductName);
    EXPECT_STREQ(L"N/A", info.PatchId);
}

CProduct* MakeProduct(const wchar_t* name, const wchar_t* managedId, const wchar_t* major, int packages,
                      const std::wstring& filler = L"") {
    auto* product = new CProduct;
    product->SetAttribute(L"Name", name);
    product->SetAttribute(L"MajorVersion", major);
    product->SetAttribute(L"MinorVersion", L"0");
    product->SetAttribute(L"ServicePack", L"0");
    product->ProductID = MakeProductID(managedId, major, L"0", L"0");
    for (int i = 0; i < packages; ++i) {
        auto* patch = new CPatchInfo;
        wchar_t id[16];
        std::swprintf(id, 16, L"P%03d", i);
        patch->Id = id;
        patch->Size = 1000 + i;
        patch->UpdateVersionNumber = i == 0 ? -1 : i;
        CopyRecordText(patch->Desc, filler.c_str());
        CopyRecordText(patch->UpdateURL, filler.c_str());
        CopyRecordText(patch->UpdateBuild, filler.c_str());
        product->AddPatchInfo(patch);
    }
    return product;
}

TEST_F(Messages, SchedulerRequestListsEachProductOnce) {
    CProductList list;
    list.AddProduct(MakeProduct(L"Nox Common", L"44444005", L"7", 2));
    list.AddProduct(MakeProduct(L"NOX COMMON", L"44444005", L"8", 1));
    list.AddProduct(MakeProduct(L"Nox Standby", L"44444002", L"7", 0));
    std::wstring text;
    ASSERT_EQ(1, CreateCheckUpdateRequest(list, &text));
    ASSERT_FALSE(text.empty());
    const std::wstring host = plat::GetComputerName();
    EXPECT_EQ(host + L"_3000", At(text, L"/Message/Header/Id"));
    EXPECT_EQ(L"SchedulerCommand", At(text, L"/Message/Header/Type"));
    EXPECT_EQ(101, GetCommandNumber(text.c_str()));
    EXPECT_EQ(2, Count(text, L"/Message/Body/Product"));
    EXPECT_EQ(L"Nox Standby", At(text, L"/Message/Body/Product[1]/@Name"));
    EXPECT_EQ(2, Count(text, L"/Message/Body/Product[@Name='Nox Common']/Release"));
    EXPECT_EQ(3, Count(text, L"//Package"));
    ExpectLengthRule(text, 3);
    stRequest request;
    ASSERT_EQ(1, ReadRequest(text.c_str(), &request));
    ASSERT_EQ(2u, request.products.size());
    EXPECT_EQ(2u, request.products[1].releases.size());

    CProductList big;
    big.AddProduct(MakeProduct(L"Nox Common", L"44444005", L"7", 400));
    std::wstring none = L"x";
    EXPECT_EQ(1, CreateCheckUpdateRequest(big, &none));
    EXPECT_TRUE(none.empty());
}

TEST_F(Messages, MessageIdsShareOneCounter) {
    std::wstring id;
    GetScheduledMessageId(&id);
    const std::wstring first = id;
    for (int i = 1; i < 1000; ++i) GetScheduledMessageId(&id);
    GetScheduledMessageId(&id);
    EXPECT_EQ(first, id);

    JobInfo info{};
    InitializeJobInfo(&info);
    std::wstring generic;
    GetJobStatusXml(info, &generic);
    EXPECT_EQ(L"GenericMessage_1000", At(generic, L"/Message/Header/Id"));
    GetScheduledMessageId(&id);
    EXPECT_EQ(plat::GetComputerName() + L"_1001", id);

    ResetMessageIdCounter(2500);
    GetJobStatusXml(info, &generic);
    EXPECT_EQ(L"GenericMessage_1000", At(generic, L"/Message/Header/Id"));
}

TEST_F(Messages, GenericMessageCarriesTheJobStatus) {
    JobInfo info{};
    InitializeJobInfo(&info);
    info.JobId = 114;
    info.IsAlert = 5;
    info.IsRebootRequired = 0;
    CopyRecordText(info.JobStatus, L"Failed");
    CopyRecordText(info.ErrorMessage, L"a < b & c");
    std::wstring text;
    ASSERT_EQ(1, GetJobStatusXml(info, &text));
    EXPECT_EQ(L"BackEnd Message", At(text, L"/Message/Header/Type"));
    EXPECT_EQ(L"110", At(text, L"/Message/Header/Command/@Id"));
    EXPECT_EQ(L"1", At(text, L"/Message/Body/IsAlert"));
    EXPECT_EQ(L"0", At(text, L"/Message/Body/IsRebootRequired"));
    EXPECT_EQ(L"a < b & c", At(text, L"/Message/Body/ErrorMessage"));
    EXPECT_EQ(L"", At(text, L"/Message/Body/JobMessage/PatchId"));
    EXPECT_EQ(L"-1", At(text, L"/Message/Body/JobMessage/PatchType"));
    ExpectLengthRule(text, 3);

    JobInfo back{};
    InitializeJobInfo(&back);
    GetJobStatusFromXmlRequest(text.c_str(), &back);
    EXPECT_EQ(114, back.JobId);
    EXPECT_STREQ(L"Failed", back.JobStatus);
}

stResponseHeader ResponseHeader(const wchar_t* id) {
    stResponseHeader header;
    CopyRecordText(header.Id, id);
    CopyRecordText(header.Source, plat::GetComputerName().c_str());
    CopyRecordText(header.Type, L"UICommand");
    CopyRecordText(header.Command, L"101");
    return header;
}

TEST_F(Messages, PackagesComeSixteenToAMessage) {
    const struct {
        int packages;
        std::vector<int> perMessage;
    } cases[] = {{40, {16, 16, 8}}, {16, {16}}, {3, {3}}, {0, {0}}};
    for (const auto& c : cases) {
        CResponseGenerator generator;
        CProductList list;
        list.AddProduct(MakeProduct(L"Nox Common", L"44444005", L"7", c.packages));
        XmlRef<IXMLDOMDocument> slot;
        ASSERT_EQ(1, generator.ConvertResponseToXMLStream(L"Nox Common", ResponseHeader(L"R-1"), &list, &slot));
        const auto texts = generator.Outgoing(L"R-1");
        ASSERT_EQ(c.perMessage.size(), texts.size()) << c.packages;
        for (size_t k = 0; k < texts.size(); ++k) {
            const std::wstring& t = texts[k];
            EXPECT_EQ(c.perMessage[k], Count(t, L"//Package")) << c.packages << " " << k;
            EXPECT_EQ(std::to_wstring(k), At(t, L"/Message/Header/SequenceNumber"));
            const wchar_t* last = k + 1 == texts.size() ? L"1" : L"0";
            EXPECT_EQ(last, At(t, L"/Message/Header/Flags"));
            EXPECT_EQ(last, At(t, L"/Message/Header/ReturnStatusCode"));
            EXPECT_EQ(L"R-1", At(t, L"/Message/Header/Id"));
            EXPECT_EQ(L"Nox Common", At(t, L"/Message/Body/Product/@Name"));
            EXPECT_EQ(1, Count(t, L"/Message/Body/Product/Release"));
            EXPECT_EQ(L"7", At(t, L"/Message/Body/Product/Release/@MajorVersion"));
            ExpectLengthRule(t, At((*generator.Stored(L"R-1"))[k], L"/Message/Header/Length").size());
        }
        if (c.packages > 0) {
            EXPECT_EQ(L"18446744073709551615", At(texts[0], L"//Package[@Id='P000']/UpdateVersionNumber"));
            EXPECT_EQ(L"1000", At(texts[0], L"//Package[@Id='P000']/Size"));
            EXPECT_EQ(L"-1", At(texts[0], L"//Package[@Id='P000']/DownloadStatus"));
        }
    }
}

TEST_F(Messages, MessagesNeverOutgrowThePipe) {
    CResponseGenerator generator;
    CProductList list;
    // Each package near 1500 characters: a message closes before sixteen.
    list.AddProduct(MakeProduct(L"Nox Common", L"44444005", L"7", 20, std::wstring(240, L'd')));
    XmlRef<IXMLDOMDocument> slot;
    generator.ConvertResponseToXMLStream(L"Nox Common", ResponseHeader(L"R-2"), &list, &slot);
    const auto texts = generator.Outgoing(L"R-2");
    ASSERT_GT(texts.size(), 1u);
    int total = 0;
    for (const auto& t : texts) {
        EXPECT_LE(Utf16Length(t), kMaxMessageUnits);
        EXPECT_EQ(1, Count(t, L"/Message/Body/Product/Release"));
        total += Count(t, L"//Package");
    }
    EXPECT_EQ(20, total);
}

// Packages that cannot fit in a message beside others open one alone; one
// too long for any message is never sent cut: the generator names it, and
// every message it stored is whole and within the bound.
TEST_F(Messages, APackageTooLongForAnyMessageIsNeverCut) {
    const std::wstring escaped(240, L'&');  // five characters each once written
    for (const bool tooLong : {false, true}) {
        SCOPED_TRACE(tooLong ? "one too long for any message" : "each fits alone");
        CResponseGenerator generator;
        CProductList list;
        CProduct* product = MakeProduct(L"Nox Common", L"44444005", L"7", 2);
        for (int i = 0; i < 3; ++i) {
            auto* big = new CPatchInfo;
            big->Id = L"Q" + std::to_wstring(i) + (tooLong && i == 1 ? std::wstring(20000, L'q') : L"");
            CopyRecordText(big->Desc, escaped.c_str());
            CopyRecordText(big->UpdateURL, escaped.c_str());
            CopyRecordText(big->UpdateBuild, escaped.c_str());
            CopyRecordText(big->ErrorMessage, escaped.c_str());
            CopyRecordText(big->Path, escaped.c_str());
            product->AddPatchInfo(big);
        }
        list.AddProduct(product);
        XmlRef<IXMLDOMDocument> slot;
        generator.ConvertResponseToXMLStream(L"Nox Common", ResponseHeader(L"R-5"), &list, &slot);
        EXPECT_EQ(tooLong ? L"Q1" + std::wstring(20000, L'q') : L"", generator.Unfit());
        int packages = 0;
        for (const auto& t : generator.Outgoing(L"R-5")) {
            EXPECT_LE(Utf16Length(t), kMaxMessageUnits);
            EXPECT_EQ(L"R-5", At(t, L"/Message/Header/Id")) << "a whole document";
            packages += Count(t, L"//Package");
        }
        if (!tooLong) {
            EXPECT_EQ(5, packages);
        }
    }
}

TEST_F(Messages, ProductsOfARequestRunInOneSequence) {
    void* texts = ::dlopen(NOX_UPDATE_TEXTS, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, texts) << ::dlerror();
    CopyRecordText(gszUpdateTextsdll, plat::FromUtf8(NOX_UPDATE_TEXTS).c_str());
    gvantorAppsMap[L"Nox Common"] = 7169;
    CopyRecordText(gszCurrentProduct, L"Nox Common");

    CResponseGenerator generator;
    XmlRef<IXMLDOMDocument> slot;
    const stResponseHeader header = ResponseHeader(L"R-3");
    ASSERT_EQ(1, generator.ConvertResponseToXMLStream(L"Nox Common", header, nullptr, &slot));
    CProductList list;
    list.AddProduct(MakeProduct(L"Nox Standby", L"44444002", L"7", 2));
    ASSERT_EQ(1, generator.ConvertResponseToXMLStream(L"Nox Standby", header, &list, &slot));
    const auto out = generator.Outgoing(L"R-3");
    ASSERT_EQ(2u, out.size());
    const std::wstring noResult = At(out[0], L"/Message/Header/ReturnMessage");
    EXPECT_NE(std::wstring::npos, noResult.find(L"No new update of")) << plat::ToUtf8(noResult);
    EXPECT_EQ(0, Count(out[0], L"/Message/Body/*"));
    EXPECT_EQ(L"0", At(out[0], L"/Message/Header/Flags"));
    EXPECT_EQ(L"0", At(out[0], L"/Message/Header/SequenceNumber"));
    EXPECT_EQ(noResult, At(out[1], L"/Message/Header/ReturnMessage"));
    EXPECT_EQ(L"1", At(out[1], L"/Message/Header/Flags"));
    EXPECT_EQ(L"1", At(out[1], L"/Message/Header/SequenceNumber"));
    EXPECT_EQ(2, Count(out[1], L"//Package"));
    EXPECT_TRUE(generator.Outgoing(L"other").empty());
    gszCurrentProduct[0] = L'\0';
    gvantorAppsMap.clear();
    gszUpdateTextsdll[0] = L'\0';
}

}  // namespace
