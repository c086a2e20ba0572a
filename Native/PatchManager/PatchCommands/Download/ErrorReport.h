// The downloader's error report: a failed HTTP step or an unexpected status
// turned into a filled status record and its log lines, in the download's
// form (the server's URL in the texts) or the availability test's (the
// tested host and port, its own log wording). The texts of the language
// resource library by id.
#pragma once

#include <string>

#include "PatchDownloader.h"

namespace patch {

enum class ReportForm { Download, ServerTest };

// Fills status for code and answers the code.
DWORD FillErrorReport(DownloadRequestStatus* status, DWORD code, const std::wstring& where, ReportForm form);

// The update text of an id, and formatted with one text insert.
std::wstring UpdateText(DWORD id);
std::wstring UpdateTextWith(DWORD id, const std::wstring& insert);

}  // namespace patch
