/*
 * Finds, for one writer, the components whose files lie outside the listed volumes.
 * GatherExcludedItems reads the writer's identity, links the components into a tree of
 * ComponentNode, marks which nodes are reported, and then fills one ExcludedComponent per marked
 * node through CollectFiles and CollectFile. The caller's volume list is shared by all those
 * calls, and OnListedVolume rewrites it in place, so a volume GUID path resolved for one file is
 * compared as a mount path for the next. The linking has to be complete before the marking, and
 * the marking before the collecting, as each pass reads what the one before it set.
 */
#include "ExcludedItems.h"

#include <algorithm>
#include <memory>

#include "CoreApiMain.h"
#include "Guid.h"
#include "LogLevels.h"
#include "Process.h"
#include "Support/FuncTimer.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"
#include "Volumes/VolumeFacts.h"
#include "WriterMetadata.h"
#include "Writers/WriterRecords.h"

namespace nsWriterMetadataManager {

namespace {

using namespace plat::vss;
using coreapi::FileElement;

constexpr const wchar_t* kFunction = L"nsWriterMetadataManager::CWriterMetadataMgr::GatherExcludedItems";
// The limit counts the terminating zero, so the tests with "<" let through at most 259 characters.
constexpr size_t kMaxPath = 260;

// The parent and child links are plain pointers to nodes owned by the vector in
// GatherExcludedItems. They stay valid while that vector grows, because growth moves the
// unique_ptrs and not the nodes. The info belongs to the component and is handed back to it with
// FreeComponentInfo, so the component must outlive it.
struct ComponentNode {
    std::unique_ptr<VssWMComponent> component;
    const VSSCOMPONENTINFO* info = nullptr;
    ComponentNode* parent = nullptr;
    std::vector<ComponentNode*> children;
    // Reported unless the marking pass clears it, for instance because the parent reports this
    // node's files.
    bool selected = true;
};

// An empty text becomes a single backslash.
std::wstring WithBackslash(const std::wstring& text) {
    return !text.empty() && text.back() == L'\\' ? text : text + L"\\";
}

// %NAME% replaced by the variable's value where it is set, as the platform's
// expansion does; empty when the result does not fit in kMaxPath characters.
std::wstring ExpandEnvironment(const std::wstring& text) {
    std::wstring out;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find(L'%', at);
        // Without an opening sign the close position is npos too, so the one test below covers
        // both a missing first and a missing second '%'.
        const size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, open - at);
        std::wstring value;
        const std::wstring name = text.substr(open + 1, close - open - 1);
        if (!name.empty() && plat::GetEnv(name, &value)) {
            out += value;
            at = close + 1;
        } else {
            // In "100%%TEMP%" the signs at 3 and 4 enclose an empty name, so one '%' is kept and
            // the scan resumes at 4, where "%TEMP%" is then found and replaced.
            out += L'%';  // not a variable: the second '%' may open one
            at = open + 1;
        }
    }
    return out.size() < kMaxPath ? out : std::wstring();
}

// Tests by prefix, ignoring case: the entry "D:\" covers "d:\DB\a.mdf". The search ends at the
// first match, so GUID entries behind it stay unresolved until a later file gets that far.
bool OnListedVolume(const std::wstring& spec, std::vector<std::wstring>& volumes) {
    for (std::wstring& entry : volumes) {
        if (entry.find(L"\\\\?\\Volume{") != std::wstring::npos) {
            // A failure is logged there and keeps the entry; so does a volume
            // without a mount path, whose GUID path may still begin a file's.
            std::wstring mountPath;
            if (GetShortestVolumePath(entry.c_str(), &mountPath) == 0 && !mountPath.empty()) entry = mountPath;
        }
        // An empty entry would be a prefix of every file and hide them all, hence the first test.
        if (!entry.empty() && entry.size() <= spec.size() && plat::EqualsNoCase(spec.substr(0, entry.size()), entry))
            return true;
    }
    return false;
}

// Adds one file specification to the component unless a listed volume covers it. The path "D:\DB"
// with the file "a.mdf" gives "D:\DB\a.mdf"; with only "C:\" listed, that text goes to c.files and
// its mount point, such as "D:\", to c.volumes.
void CollectFile(const VssWMFiledesc& desc, std::vector<std::wstring>& volumes, ExcludedComponent& c) {
    FileElement e;
    (void)desc.GetPath(&e.m_wsFilePath);
    (void)desc.GetFilespec(&e.m_wsFileDesc);
    (void)desc.GetRecursive(&e.m_bIsRecursive);
    e.m_wsExpandedPath = ExpandEnvironment(e.m_wsFilePath);
    const std::wstring spec = WithBackslash(e.m_wsExpandedPath) + e.m_wsFileDesc;
    if (OnListedVolume(spec, volumes)) return;
    std::wstring mountPoint;
    // A file whose mount point can't be found is still recorded below; just its volume is left
    // out.
    if (plat::GetVolumePathName(spec, &mountPoint) == 0 && mountPoint.size() < kMaxPath) {
        const bool known = std::any_of(c.volumes.begin(), c.volumes.end(),
                                       [&](const std::wstring& v) { return plat::EqualsNoCase(v, mountPoint); });
        if (!known) c.volumes.push_back(mountPoint);
    }
    c.files.push_back(spec);
}

// The three kinds of file list differ only in getter and count, so a table of member pointers lets
// one loop serve them. A descriptor that can't be read is skipped and the rest still count.
void CollectFiles(const ComponentNode& node, std::vector<std::wstring>& volumes, ExcludedComponent& c) {
    using Getter = HRESULT (VssWMComponent::*)(uint32_t, std::unique_ptr<VssWMFiledesc>*) const;
    const std::pair<Getter, uint32_t> lists[] = {{&VssWMComponent::GetFile, node.info->cFileCount},
                                                 {&VssWMComponent::GetDatabaseFile, node.info->cDatabases},
                                                 {&VssWMComponent::GetDatabaseLogFile, node.info->cLogFiles}};
    for (const auto& [get, count] : lists) {
        for (uint32_t i = 0; i < count; ++i) {
            std::unique_ptr<VssWMFiledesc> desc;
            if (FAILED((node.component.get()->*get)(i, &desc)) || !desc) continue;
            CollectFile(*desc, volumes, c);
        }
    }
}

// Logs the failed call and passes its HRESULT on, so that a caller can log and leave in one
// statement.
DWORD Fail(const wchar_t* call, HRESULT hr) {
    coreapi::ApiLog().Log(kLogError, static_cast<DWORD>(hr), L"%s return 0x%08x", call, static_cast<unsigned>(hr));
    return static_cast<DWORD>(hr);
}

}  // namespace

std::wstring WriterIdText(const GUID& id) {
    return plat::GuidToText(id, plat::GuidCase::kLower, plat::GuidBraces::kBraced);
}

DWORD GatherExcludedItems(const wchar_t* metadataXml, std::vector<std::wstring>& volumes, WriterExcludedInfo& out,
                          bool timing) {
    if (!metadataXml) return static_cast<DWORD>(E_INVALIDARG);
    CFuncTimer timer(!timing);
    coreapi::ApiLog().Log(kLogDetail, 0, L"[%s] Enter.", kFunction);

    std::unique_ptr<VssExamineWriterMetadata> examine;
    HRESULT hr = CreateVssExamineWriterMetadata(metadataXml, &examine);
    if (FAILED(hr))
        return Fail(
            L"CreateVssExamineWriterMetadata((unsigned short*)const_cast<WCHAR*>(pwzWriterMetadata), "
            L"&pWriterMetadataMgr)",
            hr);
    VSS_ID instanceId{}, writerId{};
    std::wstring writerName;
    VSS_USAGE_TYPE usage{};
    VSS_SOURCE_TYPE source{};
    if (FAILED(hr = examine->GetIdentity(&instanceId, &writerId, &writerName, &usage, &source)))
        return Fail(
            L"pWriterMetadataMgr->GetIdentity(&idInstance, &idWriter, &bstrWriterName, &eUsageTyoe, "
            L"&eSourceType)",
            hr);
    // The two known ids are spelled in the same lower-case braced form that WriterIdText makes, so
    // plain equality is enough; a constant in another form would not match.
    out.writerId = WriterIdText(writerId);
    const bool sql = out.writerId == kSqlServerWriterId;
    const bool exchange = out.writerId == kExchangeWriterClassId;
    out.writerName = sql ? L"SQL Server" : exchange ? L"Exchange Server" : writerName;

    uint32_t included = 0, excluded = 0, count = 0;
    if (FAILED(hr = examine->GetFileCounts(&included, &excluded, &count)))
        return Fail(L"pWriterMetadataMgr->GetFileCounts( &uiIncludedFileCnt, &uiExcludedFileCnt, &uiComponentCnt)", hr);
    coreapi::ApiLog().Log(kLogVerbose, 0, L"[%s] Writer Name: %s, IncludeCnt: %u, ExcludeCnt: %u, CompCnt: %u.",
                          kFunction, out.writerName.c_str(), included, excluded, count);

    // The component tree, in the document's order.
    std::vector<std::unique_ptr<ComponentNode>> nodes;
    // A component that can't be read is left out of the tree and doesn't fail the whole call.
    for (uint32_t i = 0; i < count; ++i) {
        auto node = std::make_unique<ComponentNode>();
        if (FAILED(examine->GetComponent(i, &node->component)) || !node->component) continue;
        if (FAILED(node->component->GetComponentInfo(&node->info)) || !node->info) continue;
        // A node whose logical path and name join to this node's logical path is its parent: "Srv"
        // and "DB1" make "Srv\DB1". The first match wins, and only nodes listed earlier are
        // candidates, so a component listed before its parent counts as top-level.
        for (const auto& earlier : nodes) {
            const std::wstring path = WithBackslash(earlier->info->bstrLogicalPath) + earlier->info->bstrComponentName;
            if (plat::EqualsNoCase(path, node->info->bstrLogicalPath)) {
                node->parent = earlier.get();
                earlier->children.push_back(node.get());
                break;
            }
        }
        nodes.push_back(std::move(node));
    }

    // Parents precede their children in this list, so a parent has its say before the child's own
    // turn. The order inside the loop matters too: a top-level Exchange component is cleared
    // first, and selected again if it has a child named "file".
    for (const auto& node : nodes) {
        if (exchange && !node->parent) node->selected = false;
        if (node->children.empty()) continue;
        for (ComponentNode* child : node->children) {
            if (plat::EqualsNoCase(child->info->bstrComponentName, L"file")) {
                node->selected = true;
                child->selected = false;
                break;
            }
        }
        // The "Logs" child is cleared whether or not a "file" child was found.
        for (ComponentNode* child : node->children) {
            if (plat::EqualsNoCase(child->info->bstrComponentName, L"Logs")) {
                child->selected = false;
                break;
            }
        }
    }

    for (const auto& node : nodes) {
        if (!node->selected) continue;
        ExcludedComponent c;
        const VSSCOMPONENTINFO& info = *node->info;
        // A node with children gathers the files of its direct children, not its own and not those
        // of deeper levels.
        if (!node->children.empty()) {
            c.name = exchange ? info.bstrCaption : info.bstrComponentName;
            for (const ComponentNode* child : node->children) CollectFiles(*child, volumes, c);
        } else {
            if (exchange) {
                c.name = (node->parent ? node->parent->info->bstrCaption : std::wstring()) + L":" + info.bstrCaption;
            } else if (sql) {
                // The instance is the last part of the logical path: "HOST\SQL2008" with the
                // database "Sales" gives "SQL2008:Sales". A path without a backslash, such as
                // "HOST", stands for the default instance and gives "MSSQLSERVER:Sales".
                const size_t slash = info.bstrLogicalPath.rfind(L'\\');
                c.name = (slash == std::wstring::npos ? std::wstring(L"MSSQLSERVER")
                                                      : info.bstrLogicalPath.substr(slash + 1)) +
                         L":" + info.bstrComponentName;
            } else {
                c.name = info.bstrComponentName;
            }
            CollectFiles(*node, volumes, c);
        }
        // No files left means that the listed volumes cover the component, so it isn't an excluded
        // one.
        if (c.files.empty()) continue;
        // Merged before the component is moved into the record below, which empties c.
        for (const std::wstring& v : c.volumes) {
            const bool known = std::any_of(out.volumes.begin(), out.volumes.end(),
                                           [&](const std::wstring& w) { return plat::EqualsNoCase(v, w); });
            if (!known) out.volumes.push_back(v);
        }
        std::sort(out.volumes.begin(), out.volumes.end());
        out.components.push_back(std::move(c));
    }
    // The names and captions were read from these infos up to here, so they can't be released
    // sooner. The error returns above come before the tree is built and have none to release.
    for (const auto& node : nodes) (void)node->component->FreeComponentInfo(node->info);

    if (timing)
        coreapi::ApiLog().Log(kLogVerbose, 0, L"[%s] %u components have been excluded in writer %s, cost %u ms.",
                              kFunction, static_cast<unsigned>(out.components.size()), out.writerName.c_str(),
                              timer.Mark(0));
    return 0;
}

}  // namespace nsWriterMetadataManager
