// The application probe of an ESX guest, as CoreApi starts it:
//   VixAppDetailsProbe TEXT1 ... TEXT7 reserved_input_file RESULT_FILE 32|64
// It looks for the guest's Exchange writer and stores the writer's identity,
// metadata document and file descriptions in the result file, a compound
// file with the streams and storages that CoreApi's Exchange writer result
// reader takes (m_WriterName, m_WriterID, m_InstanceName, m_InstanceID,
// m_WriterMetadata, m_FileElenmentVec, m_LogInfos). A guest without an
// Exchange writer gets an empty compound file.
//
// The guest is described by the file that TEXT1 names (the volume probe reads
// the same file), one "key=value" a line:
//   writers=<folder>   the guest's registered writer metadata documents
//                      (<name>.xml, the platform's writer document format)
//   is64=0|1           the guest's architecture: the last argument must match
//   tools=0            the guest has no guest tools: nothing can be asked
//   apptruncate=<bytes> (cuts the result file: a damaged result)
//   record=<file>      (writes the arguments it was given, one a line)
// Exit code 0 when the file was written; 1 when the guest cannot be reached
// (no description), 2 on a bad command line, 3 when the architecture differs,
// 4 without guest tools, 5 when the result cannot be written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Coding.h"
#include "Files.h"
#include "Guid.h"
#include "StructuredStorage.h"
#include "Text.h"
#include "WriterMetadata.h"

namespace {

using plat::stg::Storage;
using plat::stg::Stream;

constexpr wchar_t kExchangeWriter[] = L"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}";

// A writer's identity as the writer metadata spells it: braced, lower case.
std::wstring IdText(const GUID& id) { return plat::GuidToText(id, plat::GuidCase::kLower, plat::GuidBraces::kBraced); }

// Variant stream values: the type (u16), then the integer or, for a string,
// its byte count (u32) and UTF-16LE text with the terminating zero.
bool Put(Storage* parent, const wchar_t* name, const std::string& value) {
    std::unique_ptr<Stream> stream;
    return SUCCEEDED(parent->CreateStream(name, &stream)) && SUCCEEDED(stream->Write(value.data(), value.size()));
}

std::string Variant(uint16_t type, const std::string& body) {
    std::string bytes(2, '\0');
    plat::StoreLe<uint16_t>(bytes.data(), type);
    return bytes + body;
}

std::string StringValue(const std::wstring& text) {
    const std::string utf16 = plat::ToUtf16LeBytes(text) + std::string(2, '\0');
    std::string count(4, '\0');
    plat::StoreLe<uint32_t>(count.data(), static_cast<uint32_t>(utf16.size()));
    return Variant(8, count + utf16);
}

std::string I4Value(int32_t v) {
    std::string body(4, '\0');
    plat::StoreLe<int32_t>(body.data(), v);
    return Variant(3, body);
}

std::string U4Value(uint32_t v) {
    std::string body(4, '\0');
    plat::StoreLe<uint32_t>(body.data(), v);
    return Variant(19, body);
}

bool PutFiles(Storage* root, const std::vector<plat::vss::WriterFile>& files) {
    std::unique_ptr<Storage> list;
    if (FAILED(root->CreateStorage(L"m_FileElenmentVec", &list))) return false;
    if (!Put(list.get(), L"ITEM_COUNT", U4Value(static_cast<uint32_t>(files.size())))) return false;
    for (size_t i = 0; i < files.size(); ++i) {
        std::unique_ptr<Storage> item;
        if (FAILED(list->CreateStorage(plat::Format(L"ITEM[%u]", static_cast<unsigned>(i)), &item))) return false;
        if (!Put(item.get(), L"m_wsFilePath", StringValue(files[i].path)) ||
            !Put(item.get(), L"m_wsExpandedPath", StringValue(files[i].path)) ||
            !Put(item.get(), L"m_wsFileDesc", StringValue(files[i].filespec)) ||
            !Put(item.get(), L"m_bIsRecursive", I4Value(files[i].recursive ? 1 : 0)))
            return false;
    }
    return true;
}

bool WriteResult(const std::wstring& path, const plat::vss::WriterDocument* writer, const std::wstring& xml) {
    std::unique_ptr<Storage> root;
    if (FAILED(Storage::CreateFile(path, &root))) return false;
    if (writer) {
        // Every file of the writer's components: database files (the stores),
        // their log files and the other files.
        std::vector<plat::vss::WriterFile> files;
        for (const plat::vss::WriterComponent& c : writer->components) {
            files.insert(files.end(), c.files.begin(), c.files.end());
            files.insert(files.end(), c.databaseFiles.begin(), c.databaseFiles.end());
            files.insert(files.end(), c.databaseLogFiles.begin(), c.databaseLogFiles.end());
        }
        std::unique_ptr<Storage> logs;
        const bool ok = Put(root.get(), L"m_WriterName", StringValue(writer->writerName)) &&
                        Put(root.get(), L"m_WriterID", StringValue(IdText(writer->writerId))) &&
                        Put(root.get(), L"m_InstanceName", StringValue(writer->instanceName)) &&
                        Put(root.get(), L"m_InstanceID", StringValue(IdText(writer->instanceId))) &&
                        Put(root.get(), L"m_WriterMetadata", StringValue(xml)) && PutFiles(root.get(), files) &&
                        SUCCEEDED(root->CreateStorage(L"m_LogInfos", &logs)) &&
                        Put(logs.get(), L"ITEM_COUNT", U4Value(0));
        if (!ok) return false;
    }
    return SUCCEEDED(root->Commit());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11 || std::strcmp(argv[8], "reserved_input_file") != 0 ||
        (std::strcmp(argv[10], "32") != 0 && std::strcmp(argv[10], "64") != 0)) {
        (void)std::fprintf(stderr, "usage: VixAppDetailsProbe TEXT1 ... TEXT7 reserved_input_file RESULT_FILE 32|64\n");
        return 2;
    }
    std::string description;
    if (plat::ReadWholeFile(plat::FromUtf8(argv[1]), &description) != 0 || description.size() > (1 << 20)) return 1;
    std::string writers, record;
    uint32_t is64 = 1, tools = 1;
    size_t truncate = 0;
    size_t start = 0;
    while (start < description.size()) {
        size_t end = description.find('\n', start);
        if (end == std::string::npos) end = description.size();
        const std::string line = description.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        const auto number = [&] { return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)); };
        if (key == "writers")
            writers = value;
        else if (key == "is64")
            is64 = number();
        else if (key == "tools")
            tools = number();
        else if (key == "apptruncate")
            truncate = number();
        else if (key == "record")
            record = value;
    }
    if (!record.empty()) {
        std::string lines;
        for (int i = 1; i < argc; ++i) lines += std::string(argv[i]) + "\n";
        if (plat::WriteFileAtomic(plat::FromUtf8(record), lines) != 0) return 5;
    }
    if (!tools) return 4;
    if ((std::strcmp(argv[10], "64") == 0) != (is64 != 0)) return 3;

    // The Exchange writer among the guest's registered documents (in name
    // order); a document that cannot be read or parsed is a writer that did
    // not answer.
    std::unique_ptr<plat::vss::WriterDocument> exchange;
    std::wstring exchangeXml;
    std::error_code ec;
    std::vector<std::filesystem::path> documents;
    if (!writers.empty())
        for (const auto& e : std::filesystem::directory_iterator(writers, ec))
            if (e.path().extension() == ".xml") documents.push_back(e.path());
    std::sort(documents.begin(), documents.end());
    for (const auto& path : documents) {
        std::string bytes;
        auto doc = std::make_unique<plat::vss::WriterDocument>();
        if (plat::ReadWholeFile(plat::FromUtf8(path.string()), &bytes) != 0 ||
            FAILED(plat::vss::ParseWriterDocument(bytes, doc.get())))
            continue;
        if (plat::EqualsNoCase(IdText(doc->writerId), kExchangeWriter)) {
            exchange = std::move(doc);
            exchangeXml = plat::FromUtf8(bytes);
            break;
        }
    }
    const std::wstring result = plat::FromUtf8(argv[9]);
    if (!WriteResult(result, exchange.get(), exchangeXml)) return 5;
    if (truncate) {
        std::string bytes;
        if (plat::ReadWholeFile(result, &bytes) != 0) return 5;
        if (truncate < bytes.size() && plat::WriteFileAtomic(result, bytes.substr(0, truncate)) != 0) return 5;
    }
    return 0;
}
