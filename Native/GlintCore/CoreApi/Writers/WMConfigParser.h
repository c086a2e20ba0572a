// The writer metadata cache "WMConfig.xml": the time of the last gathering
// and, per cached writer, its identity and whole writer metadata document.
//
//   <?xml version='1.0' encoding='UTF-8'?><WriterMetadataConfig>
//     <wsUpdateTimeStamp>2013/04/05 09:07:03:045</wsUpdateTimeStamp>
//     <WriterMetadataItemList>
//       <WriterMetadataItem wsWrtierName="..." wsWriterID="{...}" wsInstanceName="...">
//         <wsMetadataContent>(the document, escaped)</wsMetadataContent>
//       </WriterMetadataItem> ...
//     </WriterMetadataItemList></WriterMetadataConfig>
// A cache without writers is the declaration alone.
#pragma once

#include <string>
#include <vector>

#include "CoreApiWriterRecords.h"
#include "Support/ReadOnlyXmlFile.h"
#include "XMLFileMgr.h"

namespace nsWriterMetadataManager {

struct WriterMetadataConfig {
    std::wstring wsUpdateTimeStamp;
    std::vector<WriterMetadataItem> items;
};

// The XML file manager with the cache's format. Flags 0x1010 write a new
// cache to path when the parser ends; 0x1001 read one.
class CWMConfigParser : public ::CXMLFileMgr {
public:
    CWMConfigParser(const wchar_t* path, DWORD flags) : ::CXMLFileMgr(path, flags) {}
    // Builds the document from config. 0, or -1 from the first element that
    // could not be made (what was built is still saved).
    int Write(const WriterMetadataConfig& config);
    // Appends what the document holds to config. 0.
    int Read(WriterMetadataConfig& config);
};

// Appends the cache format read from an opened manager to config.
void ReadWMConfig(::CXMLFileMgr& file, WriterMetadataConfig& config);

}  // namespace nsWriterMetadataManager

namespace NS_BACKUP {

// The read-only parser of a cache file (the per-virtual-machine files too).
class CWMConfigParser : public CXMLFileMgr {
public:
    explicit CWMConfigParser(const wchar_t* path) : CXMLFileMgr(path) {}
    int Read(nsWriterMetadataManager::WriterMetadataConfig& config) {
        nsWriterMetadataManager::ReadWMConfig(*this, config);
        return 0;
    }
};

}  // namespace NS_BACKUP
