// The job-status call-back the update manager installs into the update core
// library: a command's job status becomes a generic message for the user
// interface (posted to the app-manager thread) and, for a failure, a failure
// mail through the Java bridge; an alert is neither posted nor mailed.
#pragma once

#include <string>

#include "WinTypes.h"

struct JobInfo;
class NoxCommunicationMngr;

// The call-back posts to the app-manager thread, mails through the Java
// bridge (none: no mails) and pauses as the process state says.
// Set once a status was posted; read and cleared by the request thread under
// g_CallBackCriticalSection.
bool JobStatusPosted();
void ClearJobStatusPosted();
// The last status text (at most 4095 characters).
std::wstring ActiveJobText();

int PatchManagerStatusCallBack(JobInfo* info);
