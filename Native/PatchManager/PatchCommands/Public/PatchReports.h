// CReportGenerator: the status file Status.xml of the offered updates and
// the check-update report CheckUpdateReport.xml, both in the update manager
// folder, and the reboot rule of the status file. Files are written whole
// (a temporary file renamed over the old one). Runs on the caller's thread;
// two status files must not be generated at once in one process.
#pragma once

#include <string>

#include "ProductRecords.h"

enum REPORT_TYPE { CHECK_UPDATE_REPORT = 600, DOWNLOADED_REPORT = 601, INSTALLED_REPORT = 602 };

#pragma GCC visibility push(default)

class CReportGenerator {
public:
    CReportGenerator() = default;
    CReportGenerator(const CReportGenerator&) = default;
    CReportGenerator& operator=(const CReportGenerator&) = default;
    ~CReportGenerator() = default;

    // Writes Status.xml anew from the list (deleted again at once when a
    // package is not newer than the installed version of its Id): 1; 0 when
    // the document cannot be made or saved (with its critical line and
    // activity message 524).
    int GenerateStatusXml(CProductList* list);
    // 600 the check-update report, 601 and 602 nothing; always 1.
    int GenerateReport(CProductList* list, REPORT_TYPE type);
    // 1 saved, 0 not.
    int GenerateCheckUpdateReport(CProductList* list);
    int GenerateDownloadedReport(CProductList* list);
    int GenerateInstalledReport(CProductList* list);
    // The update manager folder (ending in a separator) into out (260).
    void GetStatusXmlBasePath(wchar_t* out);
    void GetReportXmlBasePath(wchar_t* out);
    // 1 when installing needs a restart: v is -1, or the installed update
    // version is below v.
    int CheckIfRebootRequiredBasedOnLastRebootUpdateVersion(int v);

    std::wstring ComponentWord;  // the status file's subfolder, when not empty
    std::wstring SecondText;     // not used by any operation
};

#pragma GCC visibility pop
