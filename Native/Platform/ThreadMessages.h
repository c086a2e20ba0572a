// Thread message queues by thread id: a thread gets its queue with its first
// message call (PeekMessageW, GetMessageW), as on Windows, and loses it when
// it ends; PostThreadMessageW to a thread without one fails with
// ERROR_INVALID_THREAD_ID (1444). Messages are process-local.
#pragma once

#include <cstdint>

#include "WinTypes.h"

constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

using WPARAM = uintptr_t;
using LPARAM = intptr_t;

struct MSG {
    void* hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
};

// Queues a message for the thread; FALSE with ERROR_INVALID_THREAD_ID when it has no queue.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// The first message within [first, last] (both 0: any) into *msg; FALSE when
// there is none. PM_REMOVE takes it off the queue. Makes the caller's queue.
BOOL PeekMessageW(MSG* msg, void* window, UINT first, UINT last, UINT remove);
// Waits for a message and takes it off: FALSE for WM_QUIT, else TRUE.
BOOL GetMessageW(MSG* msg, void* window, UINT first, UINT last);
