#include "Runtime/XmlParserApi.h"

#include <mutex>

#include "Errors.h"
#include "Runtime/LibraryPaths.h"

namespace {

std::mutex g_pathLock;
std::wstring g_pathForTests;

}  // namespace

CXmlParserApi::CXmlParserApi(const wchar_t* className) : m_className(className ? className : L"") {}

CXmlParserApi::~CXmlParserApi() {
    if (m_parser) {
        m_parser->Close();
        m_parser->Release();
        m_parser = nullptr;
    }
    m_module.Unload();
}

std::wstring CXmlParserApi::LibraryPath() {
    {
        std::lock_guard<std::mutex> lock(g_pathLock);
        if (!g_pathForTests.empty()) return g_pathForTests;
    }
    return InstalledLibraryPath(L"XmlParseLib");
}

void CXmlParserApi::SetLibraryPathForTests(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(g_pathLock);
    g_pathForTests = path;
}

DWORD CXmlParserApi::GetXmlParserApi(CModuleLog& log) {
    if (m_parser) return ERROR_SUCCESS;
    const std::wstring fn = m_className + L"::GetXmlParserApi";
    if (!m_module.IsLoaded()) {
        const std::wstring path = LibraryPath();
        const DWORD rc = m_module.Load(path);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to LoadLibrary[%s]", fn.c_str(), path.c_str());
            return rc;
        }
        m_create = nullptr;
    }
    if (!m_create) {
        m_create = reinterpret_cast<PFN_CreateIXmlParser>(m_module.GetProc("CreateIXmlParser"));
        if (!m_create) {
            const DWORD rc = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
            log.Log(kLogError, rc, L"%s: Cannot get function address for CreateIXmlParser", fn.c_str());
            return rc;
        }
    }
    IXmlParser* parser = nullptr;
    const DWORD rc = m_create(&parser);
    if (rc || !parser) {
        log.Log(kLogError, rc, L"%s: Cannot get the IXmlParser", fn.c_str());
        return rc ? rc : ERROR_GEN_FAILURE;
    }
    m_parser = parser;
    return ERROR_SUCCESS;
}

DWORD CXmlParserApi::WriteTree(const std::wstring& path, const XmlParserNode& root, Step* failed) {
    *failed = kStepOpen;
    DWORD rc = m_parser->Open(path);
    if (!rc) {
        *failed = kStepSetRoot;
        rc = m_parser->SetRoot(root);
    }
    if (!rc) {
        *failed = kStepSave;
        rc = m_parser->Save();
    }
    // Closed after every attempt, so that no path or tree outlives its file.
    m_parser->Close();
    if (!rc) *failed = kStepNone;
    return rc;
}

DWORD CXmlParserApi::ReadTree(const std::wstring& path, const std::wstring& rootName, XmlParserNode& root,
                              Step* failed) {
    *failed = kStepOpen;
    DWORD rc = m_parser->Open(path);
    if (!rc) {
        *failed = kStepParse;
        rc = m_parser->Parse(rootName, root);
    }
    m_parser->Close();
    if (!rc) *failed = kStepNone;
    return rc;
}
