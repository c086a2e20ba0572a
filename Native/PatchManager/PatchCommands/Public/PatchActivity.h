// Activity records (user-visible events) and the language texts.
//
// An activity record is one mailslot message: the level (32-bit, little
// endian) and the text in UTF-16LE with one zero character, at most 4096
// bytes, so a text of more than 2045 characters is not sent. Records go to
// the four mailslots of the central web services or to the backup agent's;
// they are never created here, so a mailslot nobody reads costs one error
// line. Activity texts come from the message-text library (ghMessageTextsdll)
// by message id, the update manager's own texts from the update-text library
// (the loaded module at gszUpdateTextsdll) by string id; both are formatted
// with FormatMessage inserts (%1, %2!d!, ...).
#pragma once

#include <cstdarg>
#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// Sends a ready text to the web services' mailslots.
void WriteActivityLogMSG(DWORD level, const wchar_t* text);
// Sends the text of messageId, formatted with the arguments, to the web
// services' mailslots (an empty text when the id has none).
void WriteActivityLog(DWORD level, DWORD messageId, ...);

}  // extern "C"

// One record to each web-service mailslot: 2 when too long (nothing sent), else 0.
DWORD WriteVantorKROActivityLog(DWORD level, const std::wstring& text);
// One record to the agent's mailslot: 0 sent, 2 too long, 3 not sent.
DWORD WriteNoxKROActivityLog(DWORD level, const std::wstring& text);
// The formatted text of a message id: 0, or 3 without text or when the
// formatting fails (out unchanged).
DWORD GetVantorMessage(DWORD messageId, va_list args, std::wstring& out);
// The formatted text of an update-text id into out (260 characters); 1 or 0.
int GetVantorMessageFromUpdateTexts(wchar_t* out, DWORD stringId, ...);
// The display name of the current product's application into out (260); 1 or 0.
int GetVantorAppNameFromMap(wchar_t* out);
// The full path of the message-text library, by the system language (loads nothing).
void LoadMessageTextsDll(wchar_t* out);
// The full path of the update-text library, by the system language (loads nothing).
void LoadUpdateTextsDll(wchar_t* out);
// The message-text library's file name by the system language; answers 1.
int GetResourceModuleName(std::wstring& name);
// The product language id (registry value Codepage); 0 when missing.
int GetProductLangID();
// The three-letter product code of a language id into out (4 characters).
void GetProductLangFromID(int id, wchar_t* out);
// The product code of the system default language.
void GetLocalOSLangID(std::wstring& out);
// The locale name of the product language (a POSIX locale in UTF-8 where
// installed, else C.UTF-8).
void GetProductLanguageWithANSICodePage(std::wstring& out);
// The ISO 3166 country code of the product language; out unchanged when none.
void GetISOABBRCountryCode(std::wstring& out);

#pragma GCC visibility pop
