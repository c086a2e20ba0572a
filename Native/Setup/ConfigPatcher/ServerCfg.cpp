/*
 * Sets the port of one Connector element in an XML file and saves the document through
 * ReplaceBeneath. UpdatePort checks the file, reads and parses it, finds the connector and
 * compares its port before it changes anything; a failing step logs and ends the call. A connector
 * that already has the port ends it with 0 and no write.
 */
#include "ServerCfg.h"

#include <cstdlib>
#include <memory>

#include "HomeFiles.h"
#include "SetupLog.h"
#include "Text.h"
#include "Xml.h"

namespace {

constexpr uint64_t kMaxConfigSize = 16u << 20;

// The dump's buffer is allocated by libxml2 and has to go back through xmlFree, not delete.
struct XmlBytesFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};

// The first connector with connectionTimeout, in document order; null when none.
xmlNode* FindConnector(xmlDoc* doc) {
    xmlNode* server = xmlDocGetRootElement(doc);
    if (!plat::xml::IsElement(server, "Server")) return nullptr;
    for (xmlNode* service = server->children; service; service = service->next) {
        if (!plat::xml::IsElement(service, "Service")) continue;
        for (xmlNode* c = service->children; c; c = c->next) {
            if (plat::xml::IsElement(c, "Connector") && xmlHasNsProp(c, plat::xml::X("connectionTimeout"), nullptr))
                return c;
        }
    }
    return nullptr;
}

}  // namespace

DWORD CServerCfg::UpdatePort(const plat::BeneathRoot& home, const std::wstring& relative, DWORD port) {
    static const wchar_t* const kXPath = L"/Server/Service/Connector";
    const std::wstring file = home.PathOf(relative);
    LogTo(m_log, 3, 0, L"Entry CServerCfg::InitCfgAdapter");
    plat::FileInfo info;
    // Any GetInfo error is logged with the same text, a refused link's too; the code in the log
    // line tells them apart.
    DWORD rc = home.GetInfo(relative, &info);
    if (rc) {
        LogTo(m_log, 0, rc, L"The file doesn't exist, file name:%s.", file.c_str());
        return rc;
    }
    std::string bytes;
    plat::xml::DocPtr doc;
    rc = config_patcher::ReadBeneath(home, relative, kMaxConfigSize, &bytes);
    plat::xml::SafeParser parser;
    plat::xml::ParseSettings settings;
    // Whitespace between elements stays in the tree, so the saved file keeps its indentation.
    settings.keepBlankText = true;
    if (rc || parser.Parse(bytes, settings, &doc) != plat::xml::ParseResult::kDocument) {
        LogTo(m_log, 0, rc, L"InitializeParser failed.");
        LogTo(m_log, 0, ERROR_INVALID_PARAMETER, L"Select nodes from %s failed.", kXPath);
        LogTo(m_log, 0, 0, L"Open tomcat configure file %s failed.", file.c_str());
        // When the read worked and the parse did not, rc is still 0 and must not be returned as
        // success.
        return rc ? rc : ERROR_INVALID_DATA;
    }
    LogTo(m_log, 3, 0, L"Exit CServerCfg::InitCfgAdapter");

    xmlNode* connector = FindConnector(doc.get());
    const std::wstring current = plat::xml::GetAttribute(connector, "port");
    if (connector && !current.empty() && plat::xml::ParseUnsignedValue(current, 0xFFFFFFFF) == port) {
        LogTo(m_log, 3, 0, L"Needn't recofigure the tomcat configure file.");
        return 0;
    }
    // xmlSetProp would add a missing attribute, so its presence is tested first: a connector
    // without a port is a failure.
    if (!connector || !xmlHasNsProp(connector, plat::xml::X("port"), nullptr) ||
        !xmlSetProp(connector, plat::xml::X("port"), plat::xml::X(std::to_string(port)))) {
        LogTo(m_log, 0, 0, L"Set connection port failed for tomcat configure file %s", file.c_str());
        return ERROR_NOT_FOUND;
    }
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc.get(), &out, &size, doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8");
    std::unique_ptr<xmlChar, XmlBytesFree> owned(out);
    // xmlDocDumpMemoryEnc returns nothing; a null buffer or a size of 0 is the sign that it
    // failed.
    rc = out && size > 0
             ? config_patcher::ReplaceBeneath(home, relative, std::string(reinterpret_cast<char*>(out), size))
             : ERROR_NOT_ENOUGH_MEMORY;
    if (rc) {
        LogTo(m_log, 0, rc, L"Save file failed, file name:%s", file.c_str());
        LogTo(m_log, 0, rc, L"Save tomcat configure file %s failed", file.c_str());
        return rc;
    }
    return 0;
}
