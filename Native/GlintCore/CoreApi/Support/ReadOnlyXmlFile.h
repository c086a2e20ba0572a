// The read-only form of the XML file manager: it only loads files (flags
// 0x1001), so that its destruction never writes.
#pragma once

#include "XMLFileMgr.h"

namespace NS_BACKUP {

class CXMLFileMgr : public ::CXMLFileMgr {
public:
    static constexpr DWORD kFlags = XMLFILE_LOAD | XMLFILE_FROM_FILE;

    explicit CXMLFileMgr(const wchar_t* path) : ::CXMLFileMgr(path, kFlags) {}
    // Loads another file; 0 or -1.
    int Open(const wchar_t* path) { return ::CXMLFileMgr::Open(path, kFlags); }
};

}  // namespace NS_BACKUP
