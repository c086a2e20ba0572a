// CatalogService: the catalog manager library, of which the engine asks which
// sessions wait in its catalog job queue. This stand-in keeps no queue: it
// answers an empty one.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// The queue of catalog jobs of file-system catalogs.
constexpr DWORD kCatalogQueueFileSystem = 3;

extern "C" {

// Fills guids (emptied first) with the session GUID texts of the queued
// catalog jobs of the kind, of the virtual machine instance when
// vmInstanceUuid is given. 0, or 87 for a null list.
DWORD QxOCGetSessGUIDInJobQueue(std::vector<std::wstring>* guids, DWORD kind, const wchar_t* vmInstanceUuid);

}  // extern "C"

using PFN_QxOCGetSessGUIDInJobQueue = decltype(&QxOCGetSessGUIDInJobQueue);
