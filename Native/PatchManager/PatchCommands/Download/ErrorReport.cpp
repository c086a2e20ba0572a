#include "Download/ErrorReport.h"

#include <cwchar>

#include "PatchActivity.h"
#include "PatchLog.h"

namespace patch {

std::wstring UpdateText(DWORD id) {
    wchar_t text[MAX_PATH] = {};
    GetVantorMessageFromUpdateTexts(text, id);
    return text;
}

std::wstring UpdateTextWith(DWORD id, const std::wstring& insert) {
    wchar_t text[MAX_PATH] = {};
    GetVantorMessageFromUpdateTexts(text, id, insert.c_str());
    return text;
}

DWORD FillErrorReport(DownloadRequestStatus* status, DWORD code, const std::wstring& where, ReportForm form) {
    const bool test = form == ReportForm::ServerTest;
    status->logToActivity = 0;
    wchar_t errorText[64];
    (void)std::swprintf(errorText, 64, L"Internet Error Code: %u", code);
    const wchar_t* w = where.c_str();
    // The test's lines of these codes begin with "FAILED: ".
    const wchar_t* failedPrefix = test ? L"FAILED: " : L"";
    auto failed = [&](std::wstring message) {
        status->message = std::move(message);
        status->logToActivity = 1;
        status->activityLevel = 5;
        status->result = L"Failed";
    };
    auto line = [&](DWORD level, const wchar_t* format) {
        WriteDebugMessages(level, (std::wstring(failedPrefix) + format).c_str(), errorText, w);
    };
    // The codes told by one line in those forms and failed with an update
    // text: alone, after the place, or with the place inserted.
    enum class Place { kNone, kBefore, kInserted };
    struct LineFailure {
        DWORD code;
        const wchar_t* format;
        DWORD text;
        Place place;
    };
    static constexpr LineFailure kLineFailures[] = {
        {12006, L"%s. The URL scheme could not be recognized, or is not supported: %s", 7133, Place::kNone},
        {12007,
         L"%s. The server name could not be resolved: %s, Reason could be usage of invalid proxy server or "
         L"Network error",
         7134, Place::kBefore},
        {12015, L"%s. Failed to connect and log on to HTTP server %s", 7138, Place::kNone},
        {12029,
         L"%s. Failed to connect to server %s. Verify that the server is up and running and the proxy settings "
         L"and server IP/Name are correct.",
         7142, Place::kInserted},
        {12152, L"%s. Server %s response could not be parsed. Contact your server administrator.", 7164,
         Place::kInserted},
    };
    bool told = false;
    for (const LineFailure& f : kLineFailures) {
        if (f.code != code) continue;
        line(0, f.format);
        failed(f.place == Place::kNone     ? UpdateText(f.text)
               : f.place == Place::kBefore ? where + L" " + UpdateText(f.text)
                                           : UpdateTextWith(f.text, where));
        told = true;
        break;
    }
    if (!told) {
        switch (code) {
            case 12030:
                if (test)
                    WriteDebugMessages(0, L"FAILED: %s.The connection with the server has been terminated: %s",
                                       errorText, w);
                else
                    WriteDebugMessages(0, L"%s. The connection with the server has been terminated: %s", errorText, w);
                failed(UpdateTextWith(7159, where));
                break;
            case 12044:
                WriteDebugMessages(0, L"FAILED: %s. The server is requesting client authentication : %s", errorText, w);
                failed(UpdateTextWith(7160, where));
                break;
            case 12005:
                WriteDebugMessages(test ? 3 : 1, L"FAILED: Status code <12005>: Invalid URL: %s", w);
                failed(UpdateTextWith(6010, where));
                break;
            case 503:
                WriteDebugMessages(
                    test ? 3 : 1,
                    L"FAILED: Status code <503>: Server %s may be temporarily unavailable, or there could be "
                    L"a network problem.",
                    w);
                failed(where + L" " + UpdateText(7151));
                break;
            case 2250:
                WriteDebugMessages(0, L"%s. Failed to connect to network: %s", errorText, w);
                failed(UpdateText(7146));
                break;
            case 12002:
                WriteDebugMessages(0, L"FAILED: %s. The request has timed out.", errorText);
                failed(UpdateTextWith(7130, where));
                break;
            case 500:
                if (test) {
                    WriteDebugMessages(
                        3,
                        L"FAILED: Status code <500>: The server encountered an unexpected condition which "
                        L"prevented it from fulfilling the request.");
                    WriteDebugMessages(3,
                                       L"POSSIBLE CAUSE: The current machine might be referring to itself to get the "
                                       L"available patches information/download patches.");
                } else {
                    WriteDebugMessages(
                        1,
                        L" Status code 500. The server encountered an unexpected condition which prevented "
                        L"it from fulfilling the request.");
                    WriteDebugMessages(3,
                                       L"The current machine might be referring to itself to get the available update "
                                       L"information/download update.");
                }
                failed(UpdateText(7161));
                break;
            case 200:
                WriteDebugMessages(3, L"SUCCESS: Status code 200. Successfully got response");
                status->message = UpdateText(7148);
                if (test) status->activityLevel = 3;
                status->result = L"Success";
                break;
            case 400:
                WriteDebugMessages(
                    1,
                    L"The operation failed with HTTP error code: 400. Verify that ZQ Lumeno Unified Keystone "
                    L"is installed on your staging server and try again. If Keystone is installed and the "
                    L"problem persists, contact your network administrator.");
                failed(UpdateTextWith(7172, UpdateText(7165)));
                break;
            case 401:
                WriteDebugMessages(test ? 3 : 1, L"FAILED: Status code <401>: The Server requires authentication.");
                status->message = UpdateText(7150);
                if (test) status->activityLevel = 5;
                status->result = L"Failed";
                break;
            case 404: {
                WriteDebugMessages(3, test ? L"No new update(s) found" : L"No new update found");
                wchar_t app[MAX_PATH] = {};
                GetVantorAppNameFromMap(app);
                status->message = UpdateTextWith(7170, app);
                status->logToActivity = test ? 0 : 1;
                status->activityLevel = 3;
                status->result = L"Success";
                break;
            }
            default: {
                WriteDebugMessages(0,
                                   test ? L"FAILED: %s. Please contact network administrator"
                                        : L"FAILED: %s. Please contact ZQ Technical Support.",
                                   errorText);
                wchar_t text[MAX_PATH] = {};
                GetVantorMessageFromUpdateTexts(text, 7147, code);
                failed(text);
                if (!test) WriteActivityLog(5, 537, code);
                break;
            }
        }
    }
    status->code = code;
    return code;
}

}  // namespace patch
