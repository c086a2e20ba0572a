// Dumps of the messages that pass the app-manager thread, each kind switched
// on by its key of [AUTOMATION] in the settings file (1 on, read at each
// dump). Requests and responses go to Requests\ and Responses\ under the
// update manager folder as <command>_Request.xml.<sequence> (the numbers read
// from the message, -1 when unreadable); active jobs and alerts to ActiveJobs
// and Alerts as ActiveJob.xml.<n> and Alert.xml.<n>, n counting per kind from
// 1. A dump is written whole (an existing file is replaced); one that cannot
// be written is skipped without a word.
#pragma once

#include <string>

void DumpRequest(const std::wstring& text);
void DumpResponse(const std::wstring& text);
void DumpActiveJob(const std::wstring& text);
void DumpAlert(const std::wstring& text);
