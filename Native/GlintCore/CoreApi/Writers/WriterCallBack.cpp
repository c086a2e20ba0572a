/*
 * Records what an Exchange writer reports and keeps it in a structured storage file. OnWriter
 * copies the writer's identity and file elements, CollectLogInfos pairs log files with checkpoint
 * files and asks an external utility for each checkpoint's generation, and SaveToStorage writes it
 * all. LoadFromStorage reads the same layout back: a value is a stream that starts with its
 * variant type, and a list is a storage with ITEM_COUNT and one numbered storage per entry. Names,
 * types and widths must therefore change on both sides together.
 */
#include "WriterCallBack.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "Coding.h"
#include "CoreApiMain.h"
#include "ProcessStart.h"
#include "Text.h"

namespace coreapi {

namespace {

using plat::stg::Storage;
using plat::stg::Stream;

// Variant type tags as OLE Automation numbers them. They are stored as the first two bytes of a
// value, so they are part of the file format.
constexpr uint16_t VT_I4 = 3;
constexpr uint16_t VT_BSTR = 8;
constexpr uint16_t VT_UI4 = 19;
constexpr uint16_t VT_I8 = 20;
// DISP_E_TYPEMISMATCH: a stored value of another variant type than its element's.
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x80020005u);

// ---- Values -------------------------------------------------------------------------------------

std::string EncodeString(const std::wstring& text) {
    // The layout is a 2-byte type, a 4-byte length and UTF-16 text with its terminator, which the
    // length includes. "AB" takes 2 + 4 + 6 = 12 bytes with the length 6. An empty text is stored
    // with the length 2, not 0, which ReadString takes for a null string.
    const std::string utf16 = plat::ToUtf16LeBytes(text) + std::string(2, '\0');
    std::string bytes(6, '\0');
    plat::StoreLe<uint16_t>(bytes.data(), VT_BSTR);
    plat::StoreLe<uint32_t>(bytes.data() + 2, static_cast<uint32_t>(utf16.size()));
    return bytes + utf16;
}

// T sets the stored width: 2 + 4 bytes for a 32-bit value, 2 + 8 for a 64-bit one. Callers name T
// explicitly so that it fits the type tag whatever the argument's own type is.
template <class T>
std::string EncodeInteger(uint16_t type, T value) {
    std::string bytes(2 + sizeof(T), '\0');
    plat::StoreLe<uint16_t>(bytes.data(), type);
    plat::StoreLe<T>(bytes.data() + 2, value);
    return bytes;
}

HRESULT WriteValue(Storage* parent, const wchar_t* name, const std::string& value) {
    std::unique_ptr<Stream> stream;
    if (const HRESULT hr = parent->CreateStream(name, &stream); FAILED(hr)) return hr;
    return stream->Write(value.data(), value.size());
}

// The stream's bytes, refused when longer than the largest value.
HRESULT ReadStreamBytes(Storage* parent, const wchar_t* name, std::string* bytes) {
    std::unique_ptr<Stream> stream;
    if (const HRESULT hr = parent->OpenStream(name, &stream); FAILED(hr)) return hr;
    const uint64_t size = stream->Size();
    // Checked before the buffer is allocated, so a damaged size can't ask for a huge one. The 6 is
    // the type and length in front of a string.
    if (size > 6 + uint64_t{kMaxStoredStringBytes}) return STG_E_DOCFILECORRUPT;
    bytes->assign(static_cast<size_t>(size), '\0');
    size_t read = 0;
    if (const HRESULT hr = stream->Read(bytes->data(), bytes->size(), &read); FAILED(hr)) return hr;
    // A short read is an error; otherwise the zeros the buffer was filled with would pass for
    // stored data.
    if (read != bytes->size()) return STG_E_READFAULT;
    return S_OK;
}

HRESULT ReadString(Storage* parent, const wchar_t* name, std::wstring* value) {
    std::string bytes;
    if (const HRESULT hr = ReadStreamBytes(parent, name, &bytes); FAILED(hr)) return hr;
    // The header must be complete before the type and length are loaded from it.
    if (bytes.size() < 6) return STG_E_READFAULT;
    if (plat::LoadLe<uint16_t>(bytes.data()) != VT_BSTR) return kTypeMismatch;
    const uint32_t n = plat::LoadLe<uint32_t>(bytes.data() + 2);
    if (n == 0) {  // a null string
        value->clear();
        return S_OK;
    }
    // The length includes the 2-byte terminator, so anything but a null string has at least 2
    // bytes, and UTF-16 makes it even. With n = 6 the terminator is at offset 6 + 6 - 2 = 10 and
    // the text is the 4 bytes before it. Bytes beyond n are ignored.
    if (n < 2 || n > kMaxStoredStringBytes || n % 2 != 0) return STG_E_DOCFILECORRUPT;
    if (bytes.size() - 6 < n) return STG_E_READFAULT;
    if (plat::LoadLe<uint16_t>(bytes.data() + 6 + n - 2) != 0) return STG_E_DOCFILECORRUPT;
    *value = plat::FromUtf16LeBytes(bytes.data() + 6, n - 2);
    return S_OK;
}

// The type is compared before the full length is checked, so a short value of another type reports
// the mismatch and not a read fault.
template <class T>
HRESULT ReadInteger(Storage* parent, const wchar_t* name, uint16_t type, T* value) {
    std::string bytes;
    if (const HRESULT hr = ReadStreamBytes(parent, name, &bytes); FAILED(hr)) return hr;
    if (bytes.size() < 2) return STG_E_READFAULT;
    if (plat::LoadLe<uint16_t>(bytes.data()) != type) return kTypeMismatch;
    if (bytes.size() < 2 + sizeof(T)) return STG_E_READFAULT;
    *value = plat::LoadLe<T>(bytes.data() + 2);
    return S_OK;
}

// Numbering starts at 0, so the first entry is "ITEM[0]".
std::wstring ItemName(size_t index) { return plat::Format(L"ITEM[%u]", static_cast<unsigned>(index)); }

// ---- Lists --------------------------------------------------------------------------------------

HRESULT SaveItem(Storage* item, const FileElement& e) {
    HRESULT hr;
    if (FAILED(hr = WriteValue(item, L"m_wsFilePath", EncodeString(e.m_wsFilePath)))) return hr;
    if (FAILED(hr = WriteValue(item, L"m_wsExpandedPath", EncodeString(e.m_wsExpandedPath)))) return hr;
    if (FAILED(hr = WriteValue(item, L"m_wsFileDesc", EncodeString(e.m_wsFileDesc)))) return hr;
    return WriteValue(item, L"m_bIsRecursive", EncodeInteger<int32_t>(VT_I4, e.m_bIsRecursive ? 1 : 0));
}

HRESULT SaveItem(Storage* item, const LogInfo& l) {
    HRESULT hr;
    // The unsigned number is stored as a signed one of the same width; LoadItem casts it back,
    // which restores the same bits.
    if (FAILED(hr = WriteValue(item, L"m_LogSeqNumber",
                               EncodeInteger<int64_t>(VT_I8, static_cast<int64_t>(l.m_LogSeqNumber)))))
        return hr;
    if (FAILED(hr = WriteValue(item, L"m_strLogsPath", EncodeString(l.m_strLogsPath)))) return hr;
    return WriteValue(item, L"m_strchkPath", EncodeString(l.m_strchkPath));
}

HRESULT LoadItem(Storage* item, FileElement* e) {
    HRESULT hr;
    if (FAILED(hr = ReadString(item, L"m_wsFilePath", &e->m_wsFilePath))) return hr;
    if (FAILED(hr = ReadString(item, L"m_wsExpandedPath", &e->m_wsExpandedPath))) return hr;
    if (FAILED(hr = ReadString(item, L"m_wsFileDesc", &e->m_wsFileDesc))) return hr;
    int32_t recursive = 0;
    if (FAILED(hr = ReadInteger<int32_t>(item, L"m_bIsRecursive", VT_I4, &recursive))) return hr;
    // Only the low 16 bits decide: 1 and -1 read as true, 0x10000 as false.
    e->m_bIsRecursive = (recursive & 0xFFFF) != 0;
    return S_OK;
}

HRESULT LoadItem(Storage* item, LogInfo* l) {
    HRESULT hr;
    int64_t generation = 0;
    if (FAILED(hr = ReadInteger<int64_t>(item, L"m_LogSeqNumber", VT_I8, &generation))) return hr;
    l->m_LogSeqNumber = static_cast<uint64_t>(generation);
    if (FAILED(hr = ReadString(item, L"m_strLogsPath", &l->m_strLogsPath))) return hr;
    return ReadString(item, L"m_strchkPath", &l->m_strchkPath);
}

// SaveItem is chosen by the element type, so a new kind of list needs its own SaveItem and
// LoadItem. The first failure ends the list, and what was written until then stays in the storage.
template <class T>
HRESULT SaveList(Storage* root, const wchar_t* name, const std::vector<T>& list) {
    std::unique_ptr<Storage> storage;
    HRESULT hr;
    if (FAILED(hr = root->CreateStorage(name, &storage))) return hr;
    if (FAILED(hr = WriteValue(storage.get(), L"ITEM_COUNT",
                               EncodeInteger<uint32_t>(VT_UI4, static_cast<uint32_t>(list.size())))))
        return hr;
    for (size_t i = 0; i < list.size(); ++i) {
        std::unique_ptr<Storage> item;
        if (FAILED(hr = storage->CreateStorage(ItemName(i), &item))) return hr;
        if (FAILED(hr = SaveItem(item.get(), list[i]))) return hr;
    }
    return S_OK;
}

template <class T>
HRESULT LoadList(Storage* root, const wchar_t* name, std::vector<T>* list) {
    std::unique_ptr<Storage> storage;
    HRESULT hr;
    if (FAILED(hr = root->OpenStorage(name, &storage))) return hr;
    uint32_t count = 0;
    if (FAILED(hr = ReadInteger<uint32_t>(storage.get(), L"ITEM_COUNT", VT_UI4, &count))) return hr;
    // The list takes the count, but never more entries than the storage holds
    // items (its children but ITEM_COUNT): a count beyond them ends at the
    // first missing item anyway.
    const size_t children = storage->ChildCount();
    // With a count of 5 but three stored items there are 4 children, so the list gets 3 entries.
    // The loop still runs towards 5, and opening "ITEM[3]" fails before the list is indexed there.
    // The caller then gets that error, with the entries read so far left in the list.
    list->assign(std::min<size_t>(count, children > 0 ? children - 1 : 0), T{});
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<Storage> item;
        if (FAILED(hr = storage->OpenStorage(ItemName(i), &item))) return hr;
        if (FAILED(hr = LoadItem(item.get(), &(*list)[i]))) return hr;
    }
    return S_OK;
}

// ---- Log and checkpoint pairing -------------------------------------------------------------------

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
    // Compares case-sensitively; CollectLogInfos passes text already in upper case.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Trailing backslashes are cut first so that exactly one separates folder and file: both "D:\Logs"
// and "D:\Logs\" with "E00.chk" give "D:\Logs\E00.chk".
std::wstring JoinSpec(const FileElement& e) {
    std::wstring folder = e.m_wsExpandedPath;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder + L"\\" + e.m_wsFileDesc;
}

// Assigning a null pointer to a std::wstring is undefined, so a null text from the writer becomes
// an empty one.
const wchar_t* OrEmpty(const wchar_t* text) { return text ? text : L""; }

}  // namespace

CWriterCallBack::CWriterCallBack() : utilityPath(ModuleFolder() + L"/esentutl") {}

// Returns S_OK on every path, also when nothing could be saved, so the result doesn't tell whether
// a file was written. The id is stored before the Exchange test; for another writer the remaining
// members keep their values.
HRESULT CWriterCallBack::OnWriter(IWriterDescription* writer) {
    if (!writer) return S_OK;
    m_WriterID = OrEmpty(writer->WriterId());
    if (!plat::EqualsNoCase(m_WriterID, kExchangeWriterId)) return S_OK;
    m_WriterName = OrEmpty(writer->WriterName());
    m_InstanceName = OrEmpty(writer->InstanceName());
    m_InstanceID = OrEmpty(writer->InstanceId());
    m_WriterMetadata = OrEmpty(writer->WriterMetadata());
    // Has to come before CollectLogInfos, which works on this list.
    writer->GetFileElements(m_FileElenmentVec);
    CollectLogInfos();

    std::unique_ptr<Storage> root;
    // Without a result path or a file the collected data simply stays in the members.
    if (resultPath.empty() || FAILED(Storage::CreateFile(resultPath, &root))) return S_OK;
    (void)SaveToStorage(root.get());
    (void)root->Commit();  // what was written is kept, as a file written in place would be
    return S_OK;
}

HRESULT CWriterCallBack::SaveToStorage(Storage* root) {
    if (!root) return E_INVALIDARG;
    const std::pair<const wchar_t*, const std::wstring*> identity[] = {{L"m_WriterName", &m_WriterName},
                                                                       {L"m_WriterID", &m_WriterID},
                                                                       {L"m_InstanceName", &m_InstanceName},
                                                                       {L"m_InstanceID", &m_InstanceID},
                                                                       {L"m_WriterMetadata", &m_WriterMetadata}};
    // The first identity value that can't be written ends this loop, but the lists are still
    // saved. The returned result speaks for the lists alone.
    for (const auto& [name, value] : identity)
        if (FAILED(WriteValue(root, name, EncodeString(*value)))) break;
    HRESULT hr = SaveList(root, L"m_FileElenmentVec", m_FileElenmentVec);
    if (FAILED(hr)) return hr;
    return SaveList(root, L"m_LogInfos", m_LogInfos);
}

HRESULT CWriterCallBack::LoadFromStorage(Storage* root) {
    if (!root) return E_INVALIDARG;
    const std::pair<const wchar_t*, std::wstring*> identity[] = {{L"m_WriterName", &m_WriterName},
                                                                 {L"m_WriterID", &m_WriterID},
                                                                 {L"m_InstanceName", &m_InstanceName},
                                                                 {L"m_InstanceID", &m_InstanceID},
                                                                 {L"m_WriterMetadata", &m_WriterMetadata}};
    // Mirrors the saving: at the first value that can't be read, it and the later ones are given
    // up and the lists are still tried, so S_OK doesn't prove that all identity fields were
    // loaded.
    for (const auto& [name, value] : identity)
        if (FAILED(ReadString(root, name, value))) break;
    HRESULT hr = LoadList(root, L"m_FileElenmentVec", &m_FileElenmentVec);
    if (FAILED(hr)) return hr;
    return LoadList(root, L"m_LogInfos", &m_LogInfos);
}

// Sorts the file elements by the ending of their file specification, so a pattern such as
// "E00*.log" counts as a log. The pointers refer into m_FileElenmentVec, which must not change
// while they are in use.
void CWriterCallBack::CollectLogInfos() {
    std::vector<const FileElement*> logs, checkpoints;
    for (const FileElement& e : m_FileElenmentVec) {
        const std::wstring spec = plat::ToUpper(e.m_wsFileDesc);
        if (EndsWith(spec, L".LOG"))
            logs.push_back(&e);
        else if (EndsWith(spec, L".CHK"))
            checkpoints.push_back(&e);
    }
    // Every checkpoint is paired with every log element of the same expanded folder: two of each
    // in one folder make four pairs. The utility runs once per pair, and a pair without a readable
    // generation is dropped.
    for (const FileElement* chk : checkpoints) {
        for (const FileElement* log : logs) {
            if (!plat::EqualsNoCase(log->m_wsExpandedPath, chk->m_wsExpandedPath)) continue;
            LogInfo info;
            info.m_strchkPath = JoinSpec(*chk);
            info.m_strLogsPath = JoinSpec(*log);
            if (GetCheckpointGeneration(info.m_strchkPath, &info.m_LogSeqNumber)) m_LogInfos.push_back(std::move(info));
        }
    }
}

// The /mk switch makes esentutl print the contents of a checkpoint file, which the parser then
// searches.
bool CWriterCallBack::GetCheckpointGeneration(const std::wstring& path, uint64_t* generation) {
    std::string text;
    if (!RunAndCaptureOutput({L"/mk", path}, &text)) return false;
    return ParseCheckpointGeneration(text, generation);
}

// True means that the program ran and its output was captured. The exit code isn't looked at;
// whether the text is of use is left to the parser.
bool CWriterCallBack::RunAndCaptureOutput(const std::vector<std::wstring>& args, std::string* text) {
    text->clear();
    plat::ProcessStart start;
    start.program = utilityPath;
    start.args = args;
    DWORD exitCode = 0;
    std::string output;
    if (plat::RunCapturingOutput(start, &output, &exitCode) != 0) return false;
    // The output is text: it ends at its first zero byte.
    *text = output.substr(0, output.find('\0'));
    return true;
}

// The line "  Checkpoint: (0x1A2,8,10)" gives the text "0x1A2" between the bracket and the first
// comma, which is 418. Later matching lines replace earlier ones, so the last one counts. Without
// a match *generation is left alone.
bool ParseCheckpointGeneration(const std::string& output, uint64_t* generation) {
    static const std::string kPrefix = "Checkpoint: (";
    bool found = false;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        // A last line without a line feed runs to the end of the text; the next position is then
        // past the end and stops the loop.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line.erase(0, first);
        // Asking for more than the prefix's length ensures at least one character after the
        // bracket.
        if (line.size() <= kPrefix.size() || line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const size_t comma = line.find(',', kPrefix.size());
        if (comma == std::string::npos) continue;
        const std::string number = line.substr(kPrefix.size(), comma - kPrefix.size());
        // strtoll sets errno on an error but doesn't clear it on success, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        char* stop = nullptr;
        const long long value = std::strtoll(number.c_str(), &stop, 16);
        // Text without a hexadecimal digit leaves stop at the start. An overflow gives one of the
        // two limits, so these are refused as values too, and the search goes on with the next
        // line.
        if (stop == number.c_str() || errno == ERANGE || value == LLONG_MAX || value == LLONG_MIN) continue;
        *generation = static_cast<uint64_t>(value);
        found = true;
    }
    return found;
}

}  // namespace coreapi
