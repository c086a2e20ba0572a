// Reads a patch description ("SuiteInstaller.XML") into a CPatch. Every
// precheck condition and operation is tried, so the log names every element
// that does not read; the status names the last.
#pragma once

#include <libxml/tree.h>

#include <memory>

#include "Patch/Patch.h"
#include "Utility/XmlLoader.h"

class CXmlParser {
public:
    explicit CXmlParser(CXmlLoader* loader);
    virtual ~CXmlParser() = default;

    // 0 with the new patch, or the status of the first part that failed.
    DWORD Doit(std::unique_ptr<CPatch>* out);
    DWORD ParsePatchNode(xmlNode* update, CPatch* patch);
    DWORD ParseCommonValue(xmlNode* update, CPatch* patch);
    DWORD ParseInformation(xmlNode* update, CPatch* patch);
    DWORD ParsePreCheckCondition(xmlNode* update, CPatch* patch);
    DWORD ParseOperations(xmlNode* update, CPatch* patch);
    DWORD ParseOperation(xmlNode* element, CPatch* patch);

    // Whether the description asked for test mode (a TestInfo element).
    bool TestMode() const { return m_testMode; }

private:
    CXmlLoader* m_loader;
    bool m_testMode = false;
};
