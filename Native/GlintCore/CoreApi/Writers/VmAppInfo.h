// The writer metadata configuration file of one protected virtual machine:
// the cache format of the writer metadata manager, written by programs outside
// CoreApi below the installation's configuration folder and read here only.
#pragma once

#include <string>

#include "WMConfigParser.h"

namespace coreapi {

class CQxGetAppInfo {
public:
    // Reads the machine's file into config (appended to). The reading itself
    // reports no failure: a missing or unparsable file gives nothing. 0.
    int ParseConfigXMLFile(nsWriterMetadataManager::WriterMetadataConfig& config, const std::wstring& vmId);
    // <install>\Configuration\VMConfiguration\WMConfig.<vmId>.xml; the folder
    // above the program's folder stands for the installation when its path
    // cannot be read.
    void GetConfigFilePath(std::wstring& path, const std::wstring& vmId);
};

// True when vmId can stand in a file name without naming another folder.
bool IsPlainVmId(const std::wstring& vmId);

}  // namespace coreapi
