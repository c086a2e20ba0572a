#include "PatchStatus.h"

#include <cstring>

#include "Coding.h"
#include "Files.h"
#include "Text.h"
#include "UpdateToolsBase.h"

namespace updt {
namespace {

constexpr size_t kTextChars = 10240;
// A status or settings document is small; anything larger is not one.
constexpr uint64_t kMaxXmlFile = 64u << 20;

bool IsXmlBlank(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// The decoded text by the byte-order mark; false when it cannot be converted.
bool DecodeByMark(const std::string& bytes, std::u16string* text, bool* wasUtf16) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    *wasUtf16 = false;
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool bigEndian = b[0] == 0xFE;
        *wasUtf16 = true;
        text->clear();
        for (size_t i = 2; i + 1 < n; i += 2)
            text->push_back(
                static_cast<char16_t>(bigEndian ? plat::LoadBe<uint16_t>(b + i) : plat::LoadLe<uint16_t>(b + i)));
        return true;
    }
    std::string_view narrow(bytes);
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) narrow.remove_prefix(3);
    // The ANSI code page of this build is UTF-8.
    std::wstring wide;
    if (!plat::FromUtf8Strict(narrow, &wide)) return false;
    *text = plat::ToU16(wide);
    return true;
}

// The text from the root element on: a leading declaration and the blanks
// after it are dropped.
void SkipDeclaration(std::u16string* text) {
    const std::u16string_view t(*text);
    // Up to the first zero unit, as the text is read as a string.
    const size_t end = t.find(u'\0');
    if (end != std::u16string_view::npos) text->resize(end);
    if (text->compare(0, 5, u"<?xml") != 0) return;
    size_t i = text->find(u'>');
    if (i == std::u16string::npos) {
        text->clear();
        return;
    }
    ++i;
    while (i < text->size() && IsXmlBlank((*text)[i])) ++i;
    text->erase(0, i);
}

plat::xml::DocPtr ParseUtf16(const std::u16string& text) {
    plat::xml::InitParser();
    const std::string utf8 = plat::ToUtf8(plat::FromU16(text));
    plat::xml::ParseSettings settings;
    settings.encoding = "UTF-8";
    plat::xml::DocPtr doc;
    plat::xml::SafeParser parser;
    if (parser.Parse(utf8, settings, &doc) != plat::xml::ParseResult::kDocument) return nullptr;
    return doc;
}

// The first node of "/Product/Release/Package" in document order.
const xmlNode* FirstPackage(xmlDoc* doc) {
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!plat::xml::IsElement(root, "Product")) return nullptr;
    for (const xmlNode* release = root->children; release; release = release->next) {
        if (!plat::xml::IsElement(release, "Release")) continue;
        if (const xmlNode* package = plat::xml::FirstChildElement(release, "Package")) return package;
    }
    return nullptr;
}

std::wstring ChildText(const xmlNode* package, const char* name) {
    std::wstring text;
    if (!ReadNodeText(plat::xml::FirstChildElement(package, name), kTextChars, &text)) text.clear();
    return text;
}

}  // namespace

int ReadXmlFileText(const std::wstring& path, char16_t* buffer, DWORD* size) {
    if (path.empty() || !size) return -2;
    std::string bytes;
    if (plat::xml::ReadBounded(path, kMaxXmlFile, &bytes) != 0 || bytes.empty()) return -11;
    std::u16string text;
    bool wasUtf16 = false;
    if (!DecodeByMark(bytes, &text, &wasUtf16)) return -9;
    SkipDeclaration(&text);
    // The size asked for: the file's for UTF-16 files (mark and terminator
    // fit in it), the converted text's with its terminator otherwise.
    DWORD needed = wasUtf16 ? static_cast<DWORD>(bytes.size()) : static_cast<DWORD>((text.size() + 1) * 2 + 2);
    const DWORD copied = static_cast<DWORD>((text.size() + 1) * 2);
    if (needed < copied) needed = copied;
    if (!buffer || *size < needed) {
        *size = needed;
        return -10;
    }
    std::memset(buffer, 0, *size);
    std::memcpy(buffer, text.data(), text.size() * 2);
    return 0;
}

plat::xml::DocPtr LoadXmlFile(const std::wstring& path) {
    DWORD size = 0;
    if (ReadXmlFileText(path, nullptr, &size) != -10) return nullptr;
    std::u16string buffer(size / 2 + 1, u'\0');
    if (ReadXmlFileText(path, buffer.data(), &size) != 0) return nullptr;
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return ParseUtf16(buffer);
}

plat::xml::DocPtr LoadXmlText(const std::wstring& text) { return ParseUtf16(plat::ToU16(text)); }

bool ReadNodeText(const xmlNode* node, size_t maxChars, std::wstring* text) {
    text->clear();
    if (!node) return true;
    for (const xmlNode* c = node->children; c; c = c->next) {
        if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) continue;
        std::wstring value = plat::xml::FromXml(c->content);
        if (value.size() + 1 > maxChars) return false;
        *text = std::move(value);
        return true;
    }
    return true;
}

namespace {

PatchStatusRecord RecordOf(const xmlNode* package) {
    PatchStatusRecord record;
    record.downloadedLocation = ChildText(package, "Downloadedlocation");
    record.updateVersionNumber = ChildText(package, "UpdateVersionNumber");
    record.availableStatus = LeadingNumber(ChildText(package, "AvailableStatus"), true);
    record.downloadStatus = LeadingNumber(ChildText(package, "DownloadStatus"), true);
    record.installStatus = LeadingNumber(ChildText(package, "InstallStatus"), true);
    return record;
}

}  // namespace

int ReadPatchStatus(const std::wstring& path, PatchStatusRecord* record) {
    *record = PatchStatusRecord{};
    plat::xml::DocPtr doc = LoadXmlFile(path);
    if (!doc) return 2;
    const xmlNode* package = FirstPackage(doc.get());
    if (package) *record = RecordOf(package);
    return 0;
}

int ReadPatchStatusList(const std::wstring& path, std::vector<PatchStatusRecord>* records) {
    records->clear();
    plat::xml::DocPtr doc = LoadXmlFile(path);
    if (!doc) return 2;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!plat::xml::IsElement(root, "Product")) return 0;
    for (const xmlNode* release = root->children; release; release = release->next) {
        if (!plat::xml::IsElement(release, "Release")) continue;
        for (const xmlNode* package = release->children; package; package = package->next)
            if (plat::xml::IsElement(package, "Package")) records->push_back(RecordOf(package));
    }
    return 0;
}

unsigned long PatchVersion(const PatchStatusRecord& record) {
    return static_cast<unsigned long>(LeadingNumber(record.updateVersionNumber, true));
}

int ReadNextPatchStatus(const std::wstring& path, unsigned long installed, PatchStatusRecord* record) {
    *record = PatchStatusRecord{};
    std::vector<PatchStatusRecord> records;
    if (const int rc = ReadPatchStatusList(path, &records)) return rc;
    const PatchStatusRecord* next = nullptr;
    for (const PatchStatusRecord& r : records)
        if (PatchVersion(r) > installed && (!next || PatchVersion(r) < PatchVersion(*next))) next = &r;
    if (!next && !records.empty()) next = &records.front();
    if (next) *record = *next;
    return 0;
}

}  // namespace updt
