// The library's session exports (NewSession and NewSession2 are declared in
// Store/SessionEntries.h, beside the device object that forwards to them).
// No export throws; every failure is a result code.
#pragma once

#include "Store/SessionEntries.h"
#include "WinTypes.h"

class IBlockStoreDev;

extern "C" {
// 0 opened (*session set); 1 no memory; 2 the session could not be opened.
DWORD OpenSession(const wchar_t* root, DWORD number, IQxSession** session, const BYTE* encryption);
// As OpenSessionEx2 without an activity-log object.
DWORD OpenSessionEx(const wchar_t* root, DWORD number, IQxSession** session, wchar_t* folder, DWORD* size,
                    const BYTE* encryption);
// Opens a session for reading and, when folder and size are given, copies its
// folder there (terminated) when it fits, else stores its length in *size. 0
// opened; 1 no memory; else the session's error (0xF0000006 no such session).
DWORD OpenSessionEx2(const wchar_t* root, DWORD number, IQxSession** session, wchar_t* folder, DWORD* size,
                     const BYTE* encryption, IEventMessage* context);
// The storage device object of root (a backslash appended unless empty or
// already there): 0 and *out; 1 no memory.
DWORD CreateDevObject(const wchar_t* root, IBlockStoreDev** out);
}
