// The thread messages of the update manager: every other thread talks to the
// app-manager thread by posting one of these to its thread id. A message with
// a text carries its own copy (a new std::wstring in wParam, lParam 0), which
// the receiver takes over (TakeText) and deletes; no sender's buffer is read
// after the post.
#pragma once

#include <memory>
#include <string>

#include "ThreadMessages.h"

constexpr UINT THREAD_MESSAGE_FIRST = 2024;
constexpr UINT THREAD_MESSAGE_UI_REQUEST = 2025;
constexpr UINT THREAD_MESSAGE_SERVICE_STOP_2027 = 2027;  // posted by nothing
constexpr UINT THREAD_MESSAGE_SCHEDULER_REQUEST_2028 = 2028;
constexpr UINT THREAD_MESSAGE_SCHEDULER_REQUEST = 2029;
constexpr UINT THREAD_MESSAGE_RESPONSE = 2030;
constexpr UINT THREAD_MESSAGE_JOB_STATUS = 2031;
constexpr UINT THREAD_MESSAGE_ALERT = 2032;
constexpr UINT THREAD_MESSAGE_WAIT = 2033;
constexpr UINT THREAD_MESSAGE_REQUEST_DONE = 2034;
constexpr UINT THREAD_MESSAGE_SERVICE_STOP = 3024;
constexpr UINT THREAD_MESSAGE_LAST = 3024;

// Posts message with a copy of text (and lParam) to the thread; false (the
// copy freed) when the thread has no queue. A request from the pipe carries
// its connection in lParam.
bool PostTextMessage(DWORD threadId, UINT message, const std::wstring& text, LPARAM lParam = 0);
// The text a message carries, now the caller's; null for a message without one.
std::unique_ptr<std::wstring> TakeText(const MSG& msg);
