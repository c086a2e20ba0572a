// The application writers of a protected virtual machine, as its writer
// metadata configuration file in the installation's
// "Configuration\VMConfiguration" folder records them: the time of the last
// gathering and the SQL Server and Exchange writers found.
#pragma once

#include <string>
#include <vector>

#include "CoreApiWriterRecords.h"

#pragma GCC visibility push(default)
extern "C" {

// Reads "<install>\Configuration\VMConfiguration\WMConfig.<vmId>.xml": the
// time stamp into *timeStamp and one entry per writer, in file order, into
// *writers (resized to the writers read; the metadata documents are not
// handed out: a new entry's wsMetadataContent stays empty, an entry the list
// had keeps its own). A machine without a file (or
// with a file that cannot be parsed) gives 0, an empty time stamp and no
// writer. 0; E_INVALIDARG (outputs untouched) for a missing argument or an
// identifier that would name another folder (a path separator, a colon or
// "..").
int QxGetVMAppInfo(std::wstring* timeStamp, std::vector<nsWriterMetadataManager::WriterMetadataItem>* writers,
                   const wchar_t* vmId);

}  // extern "C"
#pragma GCC visibility pop
