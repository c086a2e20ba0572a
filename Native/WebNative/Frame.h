// What every native of the library shares: the conversions between Java and
// Windows strings, raising the web service's Java exception, reading string
// values of the machine's registry, and the debug log.
//
// Debug log: one line per WriteLog, "yyyy-mm-dd hh:mm:ss.mmm  " in local time
// and the message, appended to <Path>Logs\WebNative.log, where Path is the
// Corvane product's install folder (HKLM "SOFTWARE\ZQ\ZQ Lumeno Corvane",
// "Path", ending with a backslash), or to WebNative.log in the current folder
// when Path is missing or empty. The Logs folder is never created. Writing is
// on when the REG_DWORD "WebNativeDebug" of "...\Corvane\WebServer" is above
// zero when the process first logs; the switch is read once per process.
// Never pass a secret to WriteLog.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cwchar>
#include <optional>
#include <string>

#include "Secret.h"
#include "WinTypes.h"

namespace webnative {

inline constexpr const wchar_t* kCorvaneKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
inline constexpr const wchar_t* kWebServerKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer";
inline constexpr const wchar_t* kDebugSwitchValue = L"WebNativeDebug";
// The longest message of one debug line, in characters.
inline constexpr size_t kLogMessageChars = 2048;

// A new NUL-terminated copy of exactly the Java string's characters, which
// the caller frees with delete[]; null for a null Java string or one whose
// characters cannot be had.
wchar_t* JStringToWide(JNIEnv* env, jstring text);
// The Java string's characters; empty for null or unreadable strings.
std::wstring JStringToWString(JNIEnv* env, jstring text);
// A new Java string of the text (the empty Java string for null or empty
// text); null without an environment.
jstring WideToJString(JNIEnv* env, const wchar_t* text);

// A Java string argument as a wide string that is wiped when it goes; absent
// stays absent (null), as the natives tell null from empty.
class JavaText {
public:
    JavaText(JNIEnv* env, jstring text) : text_(JStringToWide(env, text)) {}
    ~JavaText() {
        if (text_) {
            plat::WipeSecret(text_, std::wcslen(text_) * sizeof(wchar_t));
            delete[] text_;
        }
    }
    JavaText(const JavaText&) = delete;
    JavaText& operator=(const JavaText&) = delete;
    const wchar_t* get() const { return text_; }

private:
    wchar_t* text_;
};

// Calls the class's static throwVantorJNIException(String, int) with the
// message and the Windows error code: the Java exception is pending when the
// native returns (it returns 0 or null right after).
void ThrowJavaException(JNIEnv* env, jclass cls, const std::wstring& message, DWORD code);
// Sets the object's String field "message" (empty text: the empty string).
void SetMessageField(JNIEnv* env, jobject object, const std::wstring& text);

// The REG_SZ value of a key under HKEY_LOCAL_MACHINE; empty when the key or
// the value is missing or of another type.
std::wstring ReadRegistryString(const std::wstring& keyPath, const std::wstring& valueName);
// "WebNativeDebug", or nothing when it is missing, unreadable or no REG_DWORD.
std::optional<DWORD> ReadDebugSwitch();
// The debug log's file, as above (read anew on each call).
std::wstring GetLogFilePath();
// Appends one debug line (printf-style wide format) when the switch is on;
// never fails towards its caller.
void WriteLog(const wchar_t* format, ...);

// Tests: forget the switch read, as a new process would.
void ResetDebugSwitchForTests();

}  // namespace webnative
