// The job-status record and call-back, date texts in the product's locale
// and small string helpers.
#pragma once

#include <string>

#include "Time.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// What a command reports to its host through the job-status call-back.
struct JobInfo {
    wchar_t JobName[50];
    int JobId;
    wchar_t JobStatus[50];
    int IsAlert;
    wchar_t JobPercent[50];
    wchar_t ErrorMessage[256];
    int IsRebootRequired;
    int IsEmailOnFailure;  // the host mails a failure of this record
    wchar_t ProductName[50];
    wchar_t MajorVersion[50];
    wchar_t MinorVersion[50];
    wchar_t ServicePack[50];
    wchar_t PatchId[50];
    int PatchType;
};

using PFN_PatchManagerServiceCallBack = int (*)(JobInfo*);

// Empties the texts, clears the flags, sets the e-mail flag to 1 and
// PatchType to -1; JobId stays. Answers 1.
int InitializeJobInfo(JobInfo* info);
// Installs the host's call-back and returns it.
PFN_PatchManagerServiceCallBack SetPatchManagerServiceCallBack(PFN_PatchManagerServiceCallBack callback);
// "Wed Dec 16 14:10:42 2026" into out (at least 25 characters).
void GetUniqueDateFormat(SYSTEMTIME& time, wchar_t* out);
// A published month/day/year as the product locale's short date into out
// (50 characters); an empty published date leaves out as it was.
void ConvertPublishedDateToPMLocale(wchar_t* published, wchar_t* out);
// The current local date and time in the product locale's long form into out (80).
void GetPMLocaleSpecificCurrentDateTime(wchar_t* out);
// Splits text at delimiter into new malloc'ed tokens (empty tokens dropped,
// blanks dropped when skipBlanks): their number; -1 for more than maxCount,
// -2 when memory fails. A token holds at most 259 characters.
int Split(const wchar_t* text, wchar_t** tokens, int maxCount, wchar_t delimiter, int skipBlanks);
// Frees the first count tokens and nulls them.
void FreeSplitsOutput(wchar_t** tokens, int count);
// The text as UTF-8 in a new char array (delete[]); null for an empty text.
char* WCHAR2CHAR(const wchar_t* text);
// A UTF-8 text as a new wide array (delete[]); length is not used.
wchar_t* TCHAR2WCHAR(const char* text, DWORD length);

#pragma GCC visibility pop
