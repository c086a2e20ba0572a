#include "ResponseMessages.h"

#include <cwchar>

#include "PatchActivity.h"
#include "PatchLog.h"
#include "PatchUtilities.h"
#include "RequestMessages.h"
#include "SystemInfo.h"

namespace {

constexpr const wchar_t* kTemplate = L"<?xml version=\"1.0\"?><Message></Message>";
// Room left for what the sending pass changes (flags, sequence number and
// the length's digits), so a message closed under the bound stays under it.
constexpr size_t kSendingSlack = 32;

std::wstring Unsigned(int32_t value) { return std::to_wstring(static_cast<uint64_t>(static_cast<int64_t>(value))); }

std::wstring ChildText(IXMLDOMNode* parent, const wchar_t* name, size_t keep) {
    XmlRef<IXMLDOMElement> element(XmlGetChildElementByName(parent, name));
    std::wstring text;
    if (element && XmlGetElementString(element.get(), &text, SIZE_MAX) && text.size() > keep) text.resize(keep);
    return text;
}

// Text read with a capacity: empty when longer.
std::wstring BoundedChildText(IXMLDOMNode* parent, const wchar_t* name, size_t capacity, size_t keep) {
    XmlRef<IXMLDOMElement> element(XmlGetChildElementByName(parent, name));
    std::wstring text;
    if (!element || !XmlGetElementString(element.get(), &text, SIZE_MAX) || text.size() > capacity) return L"";
    if (text.size() > keep) text.resize(keep);
    return text;
}

void SetChildText(IXMLDOMNode* parent, const wchar_t* name, const wchar_t* text) {
    XmlRef<IXMLDOMElement> element(XmlGetChildElementByName(parent, name));
    if (element) XmlSetElementText(element.get(), text);
}

IXMLDOMElement* AppendElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const wchar_t* name) {
    IXMLDOMElement* element = XmlCreateElement(document, name, nullptr);
    if (element && !XmlAppendChild(parent, element)) {
        XmlRelease(element);
        return nullptr;
    }
    return element;
}

XmlRef<IXMLDOMElement> Root(IXMLDOMDocument* document) {
    return XmlRef<IXMLDOMElement>(document ? XmlGetDocumentElement(document) : nullptr);
}

void AppendPackage(IXMLDOMDocument* doc, IXMLDOMNode* release, const CPatchInfo& patch) {
    XmlRef<IXMLDOMElement> package(AppendElement(doc, release, L"Package"));
    if (!package) return;
    XmlSetAttribute(doc, package.get(), L"Id", patch.Id.c_str());
    XmlSetAttribute(doc, package.get(), L"PublishedDate", patch.PublishedDate);
    const std::wstring size = Unsigned(patch.Size);
    const std::wstring version = Unsigned(patch.UpdateVersionNumber);
    const std::wstring rebootable = Unsigned(patch.LastRebootableUpdateVersion);
    const std::wstring available = std::to_wstring(patch.AvailableStatus);
    const std::wstring downloaded = std::to_wstring(patch.DownloadStatus);
    const std::pair<const wchar_t*, const wchar_t*> items[] = {
        {L"Desc", patch.Desc},
        {L"Path", patch.Path},
        {L"Update", patch.Update},
        {L"UpdateURL", patch.UpdateURL},
        {L"Size", size.c_str()},
        {L"UpdateBuild", patch.UpdateBuild},
        {L"UpdateVersionNumber", version.c_str()},
        {L"LastRebootableUpdateVersion", rebootable.c_str()},
        {L"Checksum", patch.Checksum},
        {L"AvailableStatus", available.c_str()},
        {L"DownloadStatus", downloaded.c_str()},
        {L"DownloadLocation", patch.Downloadedlocation},
        {L"ErrorMessage", patch.ErrorMessage},
        {L"UpdateDownloadedDateTime", patch.UpdateDownloadedDateTime},
    };
    for (const auto& [name, text] : items) XmlAppendTextElement(doc, package.get(), name, text);
}

// One message in the making: its document and the elements packages go under.
struct Message {
    XmlRef<IXMLDOMDocument> document;
    XmlRef<IXMLDOMElement> product;
    XmlRef<IXMLDOMElement> release;
    int packages = 0;
};

// A new message with the template's header and a Product element.
Message StartMessage(IXMLDOMDocument* templateDocument, const wchar_t* productName) {
    Message m;
    m.document.reset(XmlLoadFromString(kTemplate));
    XmlRef<IXMLDOMElement> root = Root(m.document.get());
    XmlRef<IXMLDOMElement> source = Root(templateDocument);
    XmlRef<IXMLDOMElement> from(source ? XmlGetChildElementByName(source.get(), L"Header") : nullptr);
    if (!root) return m;
    IXMLDOMDocument* doc = m.document.get();
    XmlRef<IXMLDOMElement> header(AppendElement(doc, root.get(), L"Header"));
    if (header) {
        XmlAppendTextElement(doc, header.get(), L"Id", BoundedChildText(from.get(), L"Id", 99, 99).c_str());
        XmlAppendTextElement(doc, header.get(), L"Source", BoundedChildText(from.get(), L"Source", 99, 99).c_str());
        XmlAppendTextElement(doc, header.get(), L"Type", BoundedChildText(from.get(), L"Type", 59, 59).c_str());
        XmlAppendTextElement(doc, header.get(), L"Length", L"0");
        XmlAppendTextElement(doc, header.get(), L"Flags", L"1");
        XmlAppendTextElement(doc, header.get(), L"SequenceNumber", L"0");
        XmlAppendTextElement(doc, header.get(), L"ReturnMessage",
                             BoundedChildText(from.get(), L"ReturnMessage", 8191, 8191).c_str());
        XmlAppendTextElement(doc, header.get(), L"ReturnStatusCode",
                             ChildText(from.get(), L"ReturnStatusCode", 39).c_str());
        XmlRef<IXMLDOMElement> command(AppendElement(doc, header.get(), L"Command"));
        XmlRef<IXMLDOMElement> fromCommand(from ? XmlGetChildElementByName(from.get(), L"Command") : nullptr);
        std::wstring id;
        if (fromCommand && XmlGetAttributeString(fromCommand.get(), L"Id", &id) && id.size() > 59) id.clear();
        if (command) XmlSetAttribute(doc, command.get(), L"Id", id.c_str());
    }
    XmlRef<IXMLDOMElement> body(AppendElement(doc, root.get(), L"Body"));
    if (body) {
        m.product.reset(AppendElement(doc, body.get(), L"Product"));
        if (m.product) XmlSetAttribute(doc, m.product.get(), L"Name", productName);
    }
    return m;
}

void AddRelease(Message* m, const CProduct& product) {
    m->release.reset(m->product ? AppendElement(m->document.get(), m->product.get(), L"Release") : nullptr);
    if (!m->release) return;
    XmlSetAttribute(m->document.get(), m->release.get(), L"MajorVersion", product.MajorVersion);
    XmlSetAttribute(m->document.get(), m->release.get(), L"MinorVersion", product.MinorVersion);
    XmlSetAttribute(m->document.get(), m->release.get(), L"ServicePack", product.ServicePack);
}

std::wstring Finalise(IXMLDOMDocument* document) {
    std::wstring text;
    ApplyLengthRule(document, &text);
    return text;
}

// Whether the message, once the sending pass has set its header, would be
// longer than the pipe carries.
bool TooLong(IXMLDOMDocument* document) { return Utf16Length(Finalise(document)) + kSendingSlack > kMaxMessageUnits; }

}  // namespace

void CResponseGenerator::Store(const std::wstring& id, std::wstring text) { store_[id].push_back(std::move(text)); }

const std::vector<std::wstring>* CResponseGenerator::Stored(const std::wstring& id) const {
    const auto found = store_.find(id);
    return found == store_.end() ? nullptr : &found->second;
}

int CResponseGenerator::ConvertResponseToXMLStream(const wchar_t* productName, const stResponseHeader& header,
                                                   const CProductList* list,
                                                   XmlRef<IXMLDOMDocument>* templateDocument) {
    WriteDebugMessages(4, L"... in ConvertResponseToXMLStream");
    if (!*templateDocument) {
        templateDocument->reset(XmlLoadFromString(kTemplate));
        XmlRef<IXMLDOMElement> root = Root(templateDocument->get());
        IXMLDOMDocument* doc = templateDocument->get();
        XmlRef<IXMLDOMElement> h(root ? AppendElement(doc, root.get(), L"Header") : nullptr);
        if (h) {
            XmlAppendTextElement(doc, h.get(), L"Id", header.Id);
            XmlAppendTextElement(doc, h.get(), L"Source", header.Source);
            XmlAppendTextElement(doc, h.get(), L"Type", header.Type);
            XmlAppendTextElement(doc, h.get(), L"Length", std::to_wstring(header.Length).c_str());
            XmlAppendTextElement(doc, h.get(), L"Flags", L"1");
            XmlAppendTextElement(doc, h.get(), L"SequenceNumber", std::to_wstring(header.SequenceNumber).c_str());
            XmlAppendTextElement(doc, h.get(), L"ReturnMessage", header.ReturnMessage);
            XmlAppendTextElement(doc, h.get(), L"ReturnStatusCode", std::to_wstring(header.ReturnStatusCode).c_str());
            XmlRef<IXMLDOMElement> command(AppendElement(doc, h.get(), L"Command"));
            if (command) XmlSetAttribute(doc, command.get(), L"Id", header.Command);
        }
    }
    IXMLDOMDocument* doc = templateDocument->get();
    XmlRef<IXMLDOMElement> root = Root(doc);
    if (!root) return 1;
    XmlRef<IXMLDOMElement> body(XmlGetChildElementByName(root.get(), L"Body"));
    if (!body) body.reset(AppendElement(doc, root.get(), L"Body"));
    if (list) {
        PackageMessages(productName, doc, *list);
        return 1;
    }
    wchar_t appName[260] = {};
    wchar_t text[260] = {};
    GetVantorAppNameFromMap(appName);
    GetVantorMessageFromUpdateTexts(text, 7170, appName);
    text[259] = L'\0';
    XmlRef<IXMLDOMElement> h(XmlGetChildElementByName(root.get(), L"Header"));
    SetChildText(h.get(), L"ReturnMessage", text);
    std::wstring serialised;
    int capacity = 0;
    XmlGetNodeXml(doc, nullptr, &capacity);
    if (capacity > 0) {
        serialised.resize(static_cast<size_t>(capacity));
        if (XmlGetNodeXml(doc, serialised.data(), &capacity))
            serialised.resize(std::wcslen(serialised.c_str()));
        else
            serialised.clear();
    }
    Store(BoundedChildText(h.get(), L"Id", 99, 49), std::move(serialised));
    return 1;
}

void CResponseGenerator::PackageMessages(const wchar_t* productName, IXMLDOMDocument* templateDocument,
                                         const CProductList& list) {
    XmlRef<IXMLDOMElement> root = Root(templateDocument);
    XmlRef<IXMLDOMElement> header(root ? XmlGetChildElementByName(root.get(), L"Header") : nullptr);
    const std::wstring id = ChildText(header.get(), L"Id", 49);
    Message m = StartMessage(templateDocument, productName);
    bool fresh = false;  // started after a full message, no package yet
    for (const auto& [key, product] : list.Products()) {
        AddRelease(&m, *product);
        for (const auto& [patchKey, patch] : product->Patches()) {
            if (m.release) {
                AppendPackage(m.document.get(), m.release.get(), *patch);
                // A message past the pipe's bound closes before this package,
                // which opens the next one.
                bool tooLong = TooLong(m.document.get());
                if (tooLong && m.packages > 0) {
                    XmlRef<IXMLDOMNode> last(XmlSelectSingleNode(m.release.get(), L"Package[last()]"));
                    if (last) XmlRemoveChild(m.release.get(), last.get());
                    Store(id, Finalise(m.document.get()));
                    m = StartMessage(templateDocument, productName);
                    AddRelease(&m, *product);
                    if (m.release) AppendPackage(m.document.get(), m.release.get(), *patch);
                    tooLong = TooLong(m.document.get());
                }
                // Too long even alone: never sent cut.
                if (tooLong) {
                    unfit_ = patch->Id;
                    return;
                }
            }
            fresh = false;
            if (++m.packages == kPackagesPerMessage) {
                Store(id, Finalise(m.document.get()));
                m = StartMessage(templateDocument, productName);
                AddRelease(&m, *product);
                m.packages = 0;
                fresh = true;
            }
        }
    }
    if (!fresh) Store(id, Finalise(m.document.get()));
}

std::vector<std::wstring> CResponseGenerator::Outgoing(const std::wstring& id) const {
    std::vector<std::wstring> out;
    const std::vector<std::wstring>* texts = Stored(id);
    if (!texts) return out;
    const size_t n = texts->size();
    for (size_t k = 1; k <= n; ++k) {
        XmlRef<IXMLDOMDocument> document(XmlLoadFromString((*texts)[k - 1].c_str()));
        XmlRef<IXMLDOMElement> root = Root(document.get());
        XmlRef<IXMLDOMElement> header(root ? XmlGetChildElementByName(root.get(), L"Header") : nullptr);
        const wchar_t* last = k < n ? L"0" : L"1";
        SetChildText(header.get(), L"Flags", last);
        SetChildText(header.get(), L"ReturnStatusCode", last);
        SetChildText(header.get(), L"SequenceNumber", std::to_wstring(k - 1).c_str());
        std::wstring text;
        if (document) ApplyLengthRule(document.get(), &text);
        out.push_back(std::move(text));
    }
    return out;
}

int GetJobStatusXml(const JobInfo& info, std::wstring* text) {
    text->clear();
    const std::wstring id = L"GenericMessage_" + std::to_wstring(NextGenericMessageNumber());
    std::wstring source = plat::GetComputerName();
    if (source.size() > 49) source.resize(49);
    XmlRef<IXMLDOMDocument> document(XmlLoadFromString(kTemplate));
    XmlRef<IXMLDOMElement> root = Root(document.get());
    if (!root) return 1;
    IXMLDOMDocument* doc = document.get();
    AppendMessageHeader(doc, root.get(), id, source, L"BackEnd Message", L"110");
    XmlRef<IXMLDOMElement> body(AppendElement(doc, root.get(), L"Body"));
    if (body) {
        const std::wstring jobId = std::to_wstring(info.JobId);
        const std::wstring patchType = std::to_wstring(info.PatchType);
        XmlAppendTextElement(doc, body.get(), L"JobName", info.JobName);
        XmlAppendTextElement(doc, body.get(), L"JobId", jobId.c_str());
        XmlAppendTextElement(doc, body.get(), L"IsAlert", info.IsAlert ? L"1" : L"0");
        XmlAppendTextElement(doc, body.get(), L"JobStatus", info.JobStatus);
        XmlAppendTextElement(doc, body.get(), L"JobPercent", info.JobPercent);
        XmlAppendTextElement(doc, body.get(), L"ErrorMessage", info.ErrorMessage);
        XmlAppendTextElement(doc, body.get(), L"IsRebootRequired", info.IsRebootRequired ? L"1" : L"0");
        XmlRef<IXMLDOMElement> job(AppendElement(doc, body.get(), L"JobMessage"));
        if (job) {
            XmlAppendTextElement(doc, job.get(), L"ProductName", info.ProductName);
            XmlAppendTextElement(doc, job.get(), L"MajorVersion", info.MajorVersion);
            XmlAppendTextElement(doc, job.get(), L"MinorVersion", info.MinorVersion);
            XmlAppendTextElement(doc, job.get(), L"ServicePack", info.ServicePack);
            XmlAppendTextElement(doc, job.get(), L"PatchId", info.PatchId);
            XmlAppendTextElement(doc, job.get(), L"PatchType", patchType.c_str());
        }
    }
    ApplyLengthRule(doc, text);
    return 1;
}
