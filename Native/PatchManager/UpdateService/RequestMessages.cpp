#include "RequestMessages.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>

#include "PatchLog.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "SystemInfo.h"

namespace {

std::atomic<unsigned> g_messageIdCounter{3000};

// Takes the counter's value after moving it to `restart` when it stands at
// `limit` or more, and counts it up by one.
unsigned TakeCounter(unsigned limit, unsigned restart) {
    unsigned current = g_messageIdCounter.load();
    for (;;) {
        const unsigned value = current >= limit ? restart : current;
        if (g_messageIdCounter.compare_exchange_weak(current, value + 1)) return value;
    }
}

// The first text of node when it has one of at most maxChars characters.
bool ReadText(IXMLDOMNode* node, size_t maxChars, std::wstring* text) {
    if (!node || !XmlGetElementString(node, text, SIZE_MAX)) return false;
    return text->size() <= maxChars;
}

// The attribute's value when it is present, text, and at most maxChars long.
// *present tells a missing attribute from an unreadable one.
bool ReadAttribute(IXMLDOMNode* element, const wchar_t* name, size_t maxChars, std::wstring* value,
                   bool* present = nullptr) {
    XmlRef<IXMLDOMAttribute> attribute(XmlGetAttributeNode(element, name));
    if (present) *present = attribute != nullptr;
    if (!attribute) return false;
    int capacity = 0;
    XmlGetNodeValue(attribute.get(), nullptr, &capacity);
    if (capacity <= 0) {
        value->clear();
        return true;  // an empty value is text of length 0
    }
    std::vector<wchar_t> buffer(static_cast<size_t>(capacity));
    if (!XmlGetNodeValue(attribute.get(), buffer.data(), &capacity)) return false;
    value->assign(buffer.data());
    return value->size() <= maxChars;
}

enum class Conversion { kOk, kRange, kInvalid };

// Leading white space, a sign and decimal digits; no digits gives 0.
int32_t ToInt32(const std::wstring& text, Conversion* conversion) {
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    errno = 0;
    const long long value = std::wcstoll(begin, &end, 10);
    *conversion = Conversion::kOk;
    if (end == begin) {
        *conversion = Conversion::kInvalid;
        return 0;
    }
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
        *conversion = Conversion::kRange;
        return value < 0 ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

template <size_t N>
void Keep(wchar_t (&field)[N], const std::wstring& value) {
    CopyRecordText(field, value.c_str());
}

struct HeaderText {
    const wchar_t* name;
    size_t capacity;
    const wchar_t* missing;
    const wchar_t* unreadable;
};

struct NumberMessages {
    const wchar_t* below;
    const wchar_t* range;
    const wchar_t* invalid;
};

// Logs a reading failure and sets its code.
void Fail(const wchar_t* message, DWORD code) {
    WriteDebugMessages(2, message);
    KroSetLastError(code);
}

// The index-th element child, or null with the failure logged.
IXMLDOMElement* ElementAt(IXMLDOMNode* parent, int index, const wchar_t* missing) {
    IXMLDOMElement* element = XmlGetChildElementAt(parent, index);
    if (!element) Fail(missing, 3002);
    return element;
}

IXMLDOMDocument* LoadOrNull(const wchar_t* text) { return text ? XmlLoadFromString(text) : nullptr; }

// The text of the node at path in a document of its own.
bool NodeText(IXMLDOMDocument* document, const wchar_t* path, size_t maxChars, std::wstring* text) {
    XmlRef<IXMLDOMNode> node(XmlSelectSingleNode(document, path));
    return ReadText(node.get(), maxChars, text);
}

}  // namespace

void AppendMessageHeader(IXMLDOMDocument* document, IXMLDOMNode* root, const std::wstring& id,
                         const std::wstring& source, const wchar_t* type, const wchar_t* command) {
    XmlRef<IXMLDOMElement> header(XmlCreateElement(document, L"Header", nullptr));
    if (!header || !XmlAppendChild(root, header.get())) return;
    XmlAppendTextElement(document, header.get(), L"Id", id.c_str());
    XmlAppendTextElement(document, header.get(), L"Source", source.c_str());
    XmlAppendTextElement(document, header.get(), L"Type", type);
    XmlAppendTextElement(document, header.get(), L"Length", L"332");
    XmlAppendTextElement(document, header.get(), L"Flags", L"1");
    XmlAppendTextElement(document, header.get(), L"SequenceNumber", L"1");
    XmlRef<IXMLDOMElement> element(XmlCreateElement(document, L"Command", nullptr));
    if (element && XmlAppendChild(header.get(), element.get()))
        XmlSetAttribute(document, element.get(), L"Id", command);
}

void ResetMessageIdCounter(unsigned value) { g_messageIdCounter.store(value); }
unsigned NextScheduledMessageNumber() { return TakeCounter(4000, 3000); }
unsigned NextGenericMessageNumber() { return TakeCounter(2000, 1000); }

size_t Utf16Length(const std::wstring& text) {
    size_t units = 0;
    for (wchar_t c : text) units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
    return units;
}

int ApplyLengthRule(IXMLDOMDocument* document, std::wstring* text) {
    text->clear();
    XmlRef<IXMLDOMNode> length(XmlSelectSingleNode(document, L"/*/Header/Length"));
    std::wstring first;
    int capacity = 0;
    XmlGetNodeXml(document, nullptr, &capacity);
    if (capacity <= 0) return 0;
    first.resize(static_cast<size_t>(capacity));
    if (!XmlGetNodeXml(document, first.data(), &capacity)) return 0;
    first.resize(std::wcslen(first.c_str()));
    const size_t m = Utf16Length(first) + 1;
    const std::wstring digits = std::to_wstring(m);
    if (length) XmlSetElementText(length.get(), std::to_wstring(m + digits.size()).c_str());
    capacity = 0;
    XmlGetNodeXml(document, nullptr, &capacity);
    if (capacity <= 0) return 0;
    text->resize(static_cast<size_t>(capacity));
    if (!XmlGetNodeXml(document, text->data(), &capacity)) {
        text->clear();
        return 0;
    }
    text->resize(std::wcslen(text->c_str()));
    return 1;
}

int FillMessageHeaderInformation(IXMLDOMNode* root, stRequest* request) {
    XmlRef<IXMLDOMElement> header(XmlGetChildElementByName(root, L"Header"));
    if (!header) {
        Fail(L"Failed to read the Message header element.", 3002);
        return 0;
    }
    static const HeaderText kTexts[] = {
        {L"Id", 99, L"Failed to read the Message ID element.", L"Failed to read the Message ID value."},
        {L"Source", 99, L"Failed to read the message source element.", L"Failed to read the Message Source value."},
        {L"Type", 59, L"Failed to read the message type element.", L"Failed to read the Message Type value."},
        {L"Length", 39, L"Failed to read the message length element.", L"Failed to read the Message Length value."},
        {L"Flags", 39, L"Failed to read the message flags element.", L"Failed to read the Message Flags value."},
        {L"SequenceNumber", 39, L"Failed to read the message sequence element.",
         L"Failed to read the Message sequence value."},
    };
    static const NumberMessages kNumbers[] = {
        {L"Invalid Message length [%d] found ", L"Message length found to be in invalid range.",
         L"Invalid length in conversion [%s]."},
        {L" Invalid Message Flags [%d] found ", L" Message flags found to be in invalid range.",
         L" Invalid flags found while conversion [%s]."},
        {L" Invalid Message sequence [%d] found ", L" Message sequence found to be in invalid range.",
         L" Invalid sequence found while conversion [%s]."},
    };
    std::wstring values[6];
    for (size_t i = 0; i < 6; ++i) {
        XmlRef<IXMLDOMElement> element(XmlGetChildElementByName(header.get(), kTexts[i].name));
        if (!element) {
            Fail(kTexts[i].missing, 3002);
            return 0;
        }
        if (!ReadText(element.get(), kTexts[i].capacity, &values[i])) {
            Fail(kTexts[i].unreadable, 3003);
            return 0;
        }
    }
    Keep(request->Id, values[0]);
    Keep(request->Source, values[1]);
    Keep(request->Type, values[2]);
    int32_t* numbers[] = {&request->Length, &request->Flags, &request->SequenceNumber};
    for (size_t i = 0; i < 3; ++i) {
        Conversion conversion;
        const int32_t value = ToInt32(values[3 + i], &conversion);
        if (value < 1) {
            WriteDebugMessages(2, kNumbers[i].below, value);
            if (conversion == Conversion::kRange) WriteDebugMessages(2, kNumbers[i].range);
            if (conversion == Conversion::kInvalid) WriteDebugMessages(2, kNumbers[i].invalid, values[3 + i].c_str());
            return 0;
        }
        *numbers[i] = value;
    }
    XmlRef<IXMLDOMElement> command(XmlGetChildElementByName(header.get(), L"Command"));
    if (!command) {
        Fail(L"Failed to read the message command element.", 3002);
        return 0;
    }
    std::wstring id;
    bool present = false;
    if (!ReadAttribute(command.get(), L"Id", 59, &id, &present)) {
        if (!present) {
            Fail(L"Failed to read the message command ID element.", 3002);
        } else {
            Fail(L"Failed to read the Message command id value.", 3003);
        }
        return 0;
    }
    Keep(request->Command, id);
    return 1;
}

IXMLDOMElement* FillPackageInformation(IXMLDOMNode* release, stRequestedPackage* package, int index) {
    WriteDebugMessages(4, L"...in FillPackageInformation()");
    IXMLDOMElement* element = ElementAt(release, index, L"Failed to get the Package element.");
    if (!element) return nullptr;
    std::wstring id;
    if (!ReadAttribute(element, L"Id", 99, &id)) {
        XmlRelease(element);
        return nullptr;
    }
    Keep(package->Id, id);
    return element;
}

IXMLDOMElement* FillReleaseInformation(IXMLDOMNode* product, stRequestedRelease* release, int index) {
    WriteDebugMessages(4, L"...in FillReleaseInformation()");
    IXMLDOMElement* element = XmlGetChildElementAt(product, index);
    if (!element) return nullptr;
    struct Attribute {
        const wchar_t* name;
        wchar_t* field;
        const wchar_t* unreadable;
    } const attributes[] = {
        {L"MajorVersion", release->MajorVersion, L" Failed to get release major version value."},
        {L"MinorVersion", release->MinorVersion, L" Failed to get release minor version value."},
        {L"ServicePack", release->ServicePack, L" Failed to get release SP version value."},
    };
    bool failed = false;
    for (const Attribute& a : attributes) {
        std::wstring value;
        bool present = false;
        if (ReadAttribute(element, a.name, 19, &value, &present)) {
            CopyRecordText(a.field, 10, value.c_str());
        } else if (present) {
            Fail(a.unreadable, 3003);
            failed = true;
        }
    }
    if (failed) {
        XmlRelease(element);
        return nullptr;
    }
    const int packages = XmlGetChildElementCount(element);
    for (int i = 0; i < packages; ++i) {
        stRequestedPackage package;
        XmlRef<IXMLDOMElement> read(FillPackageInformation(element, &package, i));
        if (read) release->packages.push_back(package);
    }
    return element;
}

IXMLDOMElement* FillProductInformation(IXMLDOMNode* body, stRequestedProduct* product, int index) {
    IXMLDOMElement* element = ElementAt(body, index, L"Failed to get the Product element.");
    if (!element) return nullptr;
    std::wstring name;
    bool present = false;
    if (!ReadAttribute(element, L"Name", 99, &name, &present)) {
        if (!present) {
            Fail(L"Failed to get the Product name element.", 3002);
        } else {
            Fail(L" Failed to get product name value.", 3001);
        }
        XmlRelease(element);
        return nullptr;
    }
    Keep(product->Name, name);
    const int releases = XmlGetChildElementCount(element);
    for (int i = 0; i < releases; ++i) {
        stRequestedRelease release;
        XmlRef<IXMLDOMElement> read(FillReleaseInformation(element, &release, i));
        if (read) product->releases.push_back(std::move(release));
    }
    return element;
}

int FillMessageBodyInformation(IXMLDOMNode* root, stRequest* request) {
    WriteDebugMessages(4, L"...in FillMessageBodyInformation()");
    XmlRef<IXMLDOMElement> body(XmlGetChildElementByName(root, L"Body"));
    if (!body) return 0;
    const int products = XmlGetChildElementCount(body.get());
    for (int i = 0; i < products; ++i) {
        stRequestedProduct product;
        XmlRef<IXMLDOMElement> read(FillProductInformation(body.get(), &product, i));
        if (read) request->products.push_back(std::move(product));
    }
    return 1;
}

void CopyRequestedProduct(const stRequestedProduct& source, stRequestedProduct* target) { *target = source; }

int ReadRequest(const wchar_t* text, stRequest* request) {
    const wchar_t* failure = nullptr;
    DWORD code = static_cast<DWORD>(-1);
    XmlRef<IXMLDOMDocument> document(LoadOrNull(text));
    XmlRef<IXMLDOMElement> root(document ? XmlGetDocumentElement(document.get()) : nullptr);
    if (!document) {
        failure = L"Request xml received from UI is invalid.";
    } else if (!root) {
        failure = L"xml Request found to be Invalid.";
        KroSetLastError(3001);
    } else if (!FillMessageHeaderInformation(root.get(), request)) {
        failure = L" Failed to get Message header from xml request.";
        KroSetLastError(3002);
    } else if (!FillMessageBodyInformation(root.get(), request)) {
        failure = L" Failed to get the Message body from xml request";
        KroSetLastError(3001);
    }
    if (!failure) return 1;
    WriteDebugMessages(2, failure);
    WriteDebugMessages(2, L"FAILED: Failed to create request from XML request.");
    KroSetLastError(code);
    return 0;
}

int GetMessageType(const wchar_t* text, wchar_t* type) {
    XmlRef<IXMLDOMDocument> document(LoadOrNull(text));
    std::wstring value;
    if (!document || !NodeText(document.get(), L"/Message/Header/Type", 59, &value)) return 0;
    CopyRecordText(type, 30, value.c_str());
    return 1;
}

int GetCommandNumber(const wchar_t* text) {
    XmlRef<IXMLDOMDocument> document(LoadOrNull(text));
    if (!document) return -1;
    XmlRef<IXMLDOMNode> command(XmlSelectSingleNode(document.get(), L"/Message/Header/Command"));
    std::wstring id;
    if (!command || !ReadAttribute(command.get(), L"Id", 59, &id)) return -1;
    Conversion conversion;
    const int32_t number = ToInt32(id, &conversion);
    return number >= 100 && number <= 200 ? number : -1;
}

int GetSequenceNumberFromXmlRequest(const wchar_t* text) {
    WriteDebugMessages(4, L"GetSequenceNumberFromXmlRequest ");
    XmlRef<IXMLDOMDocument> document(LoadOrNull(text));
    if (!document) {
        WriteDebugMessages(2, L"FAILED: FAiled to Get XML Doc Object ");
        return -1;
    }
    std::wstring value;
    if (!NodeText(document.get(), L"/Message/Header/SequenceNumber", 519, &value)) {
        WriteDebugMessages(4, L"FAILED:: GetSequenceNumberFromXmlRequest: ");
        return -1;
    }
    WriteDebugMessages(4, L"SUCCESS:: GetSequenceNumberFromXmlRequest:%s", value.c_str());
    Conversion conversion;
    const int32_t number = ToInt32(value, &conversion);
    WriteDebugMessages(4, L"GetSequenceNumberFromXmlRequest: SequenceNumber = %d ", number);
    return number;
}

int GetJobStatusFromXmlRequest(const wchar_t* text, JobInfo* info) {
    XmlRef<IXMLDOMDocument> document(LoadOrNull(text));
    if (document) {
        struct Text {
            const wchar_t* path;
            wchar_t* field;
            size_t width;
            size_t capacity;
        } const texts[] = {
            {L"/Message/Body/JobName", info->JobName, 50, 99},
            {L"/Message/Body/JobStatus", info->JobStatus, 50, 99},
            {L"/Message/Body/JobPercent", info->JobPercent, 50, 99},
            {L"/Message/Body/ErrorMessage", info->ErrorMessage, 256, 511},
            {L"/Message/Body/JobMessage/ProductName", info->ProductName, 50, 99},
            {L"/Message/Body/JobMessage/MajorVersion", info->MajorVersion, 50, 99},
            {L"/Message/Body/JobMessage/MinorVersion", info->MinorVersion, 50, 99},
            {L"/Message/Body/JobMessage/ServicePack", info->ServicePack, 50, 99},
            {L"/Message/Body/JobMessage/PatchId", info->PatchId, 50, 99},
        };
        for (const Text& t : texts) {
            std::wstring value;
            if (NodeText(document.get(), t.path, t.capacity, &value)) CopyRecordText(t.field, t.width, value.c_str());
        }
        struct Number {
            const wchar_t* path;
            int* field;
            size_t capacity;
        } const numbers[] = {
            {L"/Message/Body/JobId", &info->JobId, 99},
            {L"/Message/Body/IsAlert", &info->IsAlert, 9},
            {L"/Message/Body/IsRebootRequired", &info->IsRebootRequired, 9},
            {L"/Message/Body/JobMessage/PatchType", &info->PatchType, 9},
        };
        for (const Number& n : numbers) {
            std::wstring value;
            Conversion conversion;
            if (NodeText(document.get(), n.path, n.capacity, &value)) *n.field = ToInt32(value, &conversion);
        }
    }
    if (info->PatchId[0] == L'\0') CopyRecordText(info->PatchId, L"N/A");
    return 1;
}

void GetScheduledMessageId(std::wstring* id) {
    *id = plat::GetComputerName() + L"_" + std::to_wstring(NextScheduledMessageNumber());
    if (id->size() > 48) id->resize(48);
    WriteDebugMessages(4, L"Get Message Id: %s", id->c_str());
}

int CreateCheckUpdateRequest(const CProductList& list, std::wstring* text) {
    text->clear();
    WriteDebugMessages(3, L"Creating checkupdate request.");
    std::wstring id;
    GetScheduledMessageId(&id);
    const std::wstring source = plat::GetComputerName();
    WriteDebugMessages(3, L"Converting request to XML stream");
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(L"<?xml version=\"1.0\"?><Message></Message>"));
    XmlRef<IXMLDOMElement> root(document ? XmlGetDocumentElement(document.get()) : nullptr);
    if (!root) return 1;
    IXMLDOMDocument* doc = document.get();
    AppendMessageHeader(doc, root.get(), id, source, L"SchedulerCommand", L"101");
    XmlRef<IXMLDOMElement> body(XmlCreateElement(doc, L"Body", nullptr));
    if (body && XmlAppendChild(root.get(), body.get())) {
        for (const auto& [key, product] : list.Products()) {
            XmlRef<IXMLDOMElement> element;
            const int count = XmlGetChildElementCount(body.get());
            for (int i = 0; i < count && !element; ++i) {
                XmlRef<IXMLDOMElement> child(XmlGetChildElementAt(body.get(), i));
                std::wstring name;
                if (child && XmlGetAttributeString(child.get(), L"Name", &name) &&
                    wcscasecmp(name.c_str(), product->Name) == 0)
                    element = std::move(child);
            }
            if (!element) {
                element.reset(XmlCreateElement(doc, L"Product", nullptr));
                if (!element || !XmlAppendChild(body.get(), element.get())) continue;
                XmlSetAttribute(doc, element.get(), L"Name", product->Name);
            }
            XmlRef<IXMLDOMElement> release(XmlCreateElement(doc, L"Release", nullptr));
            if (!release || !XmlAppendChild(element.get(), release.get())) continue;
            XmlSetAttribute(doc, release.get(), L"MajorVersion", product->MajorVersion);
            XmlSetAttribute(doc, release.get(), L"MinorVersion", product->MinorVersion);
            XmlSetAttribute(doc, release.get(), L"ServicePack", product->ServicePack);
            for (const auto& [patchKey, patch] : product->Patches()) {
                XmlRef<IXMLDOMElement> package(XmlCreateElement(doc, L"Package", nullptr));
                if (package && XmlAppendChild(release.get(), package.get()))
                    XmlSetAttribute(doc, package.get(), L"Id", patch->Id.c_str());
            }
        }
    }
    std::wstring serialised;
    ApplyLengthRule(doc, &serialised);
    if (serialised.size() <= 8191) *text = std::move(serialised);
    return 1;
}
