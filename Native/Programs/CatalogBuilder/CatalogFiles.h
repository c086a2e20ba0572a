// The catalog files of a session's volumes, as the catalog programs write
// them: "<root>\Catalog\<session folder>\<sub-session>.cat" (the volume's
// name and mount points, UTF-16LE lines), ".abd" and ".abf", and the volume's
// CatalogFile in the session's BackupInfo.XML, which the recovery point
// queries and SessionKeeper's catalog questions read.
#pragma once

#include <string>

#include "WinTypes.h"

// Writes the catalogs of the session's volumes (every volume when subSession
// is 0) on a destination the caller reaches already. 0, ERROR_NOT_FOUND when
// the session has no such volume, or the failing step's error.
DWORD BuildSessionCatalogs(const std::wstring& destination, DWORD session, DWORD subSession);
