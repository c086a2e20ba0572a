// The writer metadata of this machine's application writers (the SQL Server
// writer and the Exchange writer): a cache of their writer metadata documents
// in the installation's "Configuration\WMConfig.xml", and for the volumes of a
// backup, which of their components have files outside those volumes.
#pragma once

#include <string>
#include <vector>

#include "CoreApiWriterRecords.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {

// Gathers the writer metadata again and rewrites the cache, whether or not it
// exists. 0, or the failing gathering call's HRESULT.
DWORD GatherWriterMetadataForWriter();
// For each cached writer, the components with files outside the listed
// volumes (an empty list: every component with all its files). Gathers first
// when there is no cache. A volume GUID path in *volumes is replaced by that
// volume's shortest mount path. Always 0.
DWORD GatherExcludedFileListInWriter(std::vector<std::wstring>* volumes, std::vector<WriterExcludedInfo>* out);
// base (one trailing backslash removed) "\" name "\" and the first "%04X"
// number whose folder does not exist. 0; E_INVALIDARG for a null name or
// reserved; 108 for a null base or one longer than 108 characters.
DWORD QxCheckSQLAlternateLocation(const wchar_t* base, const wchar_t* name, const void* reserved, std::wstring* out);

}  // extern "C"
#pragma GCC visibility pop
