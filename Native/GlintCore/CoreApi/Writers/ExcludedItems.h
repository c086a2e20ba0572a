// Excluded components of one writer: for one writer metadata document and the
// volumes a backup covers, the components with files outside those volumes,
// those files and the volumes that hold them.
//
// Components form a tree by logical path ("HOST\SQL2008" below "HOST" named
// "SQL2008"). A component with a child named "file" is reported once with
// its children's files (the Exchange writer's databases: children "File" and
// "Logs"); the Exchange writer's top-level components are never reported on
// their own; a SQL Server database is named "<instance>:<database>".
#pragma once

#include <string>
#include <vector>

#include "CoreApiWriterRecords.h"
#include "WinTypes.h"

namespace nsWriterMetadataManager {

constexpr wchar_t kSqlServerWriterId[] = L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}";
constexpr wchar_t kExchangeWriterClassId[] = L"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}";

// The writer class id in its text form: lower-case hexadecimal in braces.
std::wstring WriterIdText(const GUID& id);

// 0 and the writer's record in *out; E_INVALIDARG for a null document; the
// failing examination call's HRESULT. An entry of volumes that names a volume
// by its GUID path is replaced by that volume's shortest mount path. With
// timing set the work is timed in the log.
DWORD GatherExcludedItems(const wchar_t* metadataXml, std::vector<std::wstring>& volumes, WriterExcludedInfo& out,
                          bool timing);

}  // namespace nsWriterMetadataManager
