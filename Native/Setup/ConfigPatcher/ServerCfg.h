// The web server's configuration file (TOMCAT\conf\server.xml): the port of
// its first /Server/Service/Connector that has a connectionTimeout attribute.
#pragma once

#include <string>

#include "BeneathRoot.h"
#include "ModuleLog.h"
#include "WinTypes.h"

class CServerCfg {
public:
    explicit CServerCfg(CDRLog* log) : m_log(log) {}

    // Puts port into the connector of the file named below home (reached with
    // no link followed, HomeFiles.h). 0 when the file carries it (written, or
    // already there); otherwise the failure is logged and its code returned.
    // The file is replaced whole (a temporary file beside it, flushed, renamed
    // over it) keeping its permission bits, owner and group; a read-only file
    // (no owner write permission) is refused.
    DWORD UpdatePort(const plat::BeneathRoot& home, const std::wstring& relative, DWORD port);

private:
    CDRLog* m_log;
};
