#include "Frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Registry.h"
#include "Text.h"
#include "Time.h"
#include "UniqueFd.h"

namespace webnative {

namespace {

// 0 not read yet, 1 off, 2 on. Two first calls may both read the registry.
std::atomic<int> g_debugSwitch{0};

bool DebugOn() {
    int state = g_debugSwitch.load(std::memory_order_acquire);
    if (state == 0) {
        const std::optional<DWORD> value = ReadDebugSwitch();
        state = value && *value > 0 ? 2 : 1;
        g_debugSwitch.store(state, std::memory_order_release);
    }
    return state == 2;
}

// The host path of the log file: a relative path stays relative to the
// process's current folder.
bool LogHostPath(const std::wstring& path, std::string* host) {
    plat::ParsedPath parsed;
    if (plat::ParseWinPath(path, &parsed) != ERROR_SUCCESS) return false;
    if (parsed.kind == plat::ParsedPath::Kind::Relative) {
        *host = plat::ToUtf8(path);
        for (char& c : *host)
            if (c == '\\') c = '/';
        return true;
    }
    return plat::MapPath(path, host) == ERROR_SUCCESS;
}

int OpenForAppend(const std::string& host) {
    return ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

wchar_t* JStringToWide(JNIEnv* env, jstring text) {
    if (!env || !text) return nullptr;
    const jsize length = env->GetStringLength(text);
    const jchar* chars = env->GetStringChars(text, nullptr);
    if (!chars) return nullptr;
    std::wstring wide;
    try {
        wide =
            plat::FromU16(std::u16string_view(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(length)));
    } catch (...) {
        env->ReleaseStringChars(text, chars);
        throw;
    }
    env->ReleaseStringChars(text, chars);
    auto* copy = new wchar_t[wide.size() + 1];
    std::copy(wide.begin(), wide.end(), copy);
    copy[wide.size()] = L'\0';
    return copy;
}

std::wstring JStringToWString(JNIEnv* env, jstring text) {
    wchar_t* wide = JStringToWide(env, text);
    if (!wide) return {};
    std::wstring out = wide;
    delete[] wide;
    return out;
}

jstring WideToJString(JNIEnv* env, const wchar_t* text) {
    if (!env) return nullptr;
    if (!text || !*text) return env->NewStringUTF("");
    const std::u16string units = plat::ToU16(text);
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

void ThrowJavaException(JNIEnv* env, jclass cls, const std::wstring& message, DWORD code) {
    if (!env || !cls) return;
    const jmethodID thrower = env->GetStaticMethodID(cls, "throwVantorJNIException", "(Ljava/lang/String;I)V");
    if (!thrower) return;  // NoSuchMethodError is pending
    jstring text = WideToJString(env, message.c_str());
    env->CallStaticVoidMethod(cls, thrower, text, static_cast<jint>(code));
    if (text) env->DeleteLocalRef(text);
}

void SetMessageField(JNIEnv* env, jobject object, const std::wstring& text) {
    if (!env || !object) return;
    jclass cls = env->GetObjectClass(object);
    const jfieldID field = env->GetFieldID(cls, "message", "Ljava/lang/String;");
    if (field) {
        jstring value = WideToJString(env, text.c_str());
        env->SetObjectField(object, field, value);
        if (value) env->DeleteLocalRef(value);
    }
    // An object without the field keeps no text, and leaves no error pending.
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(cls);
}

std::wstring ReadRegistryString(const std::wstring& keyPath, const std::wstring& valueName) {
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ) != ERROR_SUCCESS) return {};
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    std::wstring value;
    if (plat::RegGetString(key.get(), valueName, &value, &type) != ERROR_SUCCESS || type != REG_SZ) return {};
    return value;
}

std::optional<DWORD> ReadDebugSwitch() {
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kWebServerKey, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key.get(), kDebugSwitchValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

std::wstring GetLogFilePath() {
    const std::wstring folder = ReadRegistryString(kCorvaneKey, L"Path");
    if (folder.empty()) return L"WebNative.log";
    return folder + L"Logs\\WebNative.log";
}

void WriteLog(const wchar_t* format, ...) {
    try {
        if (!format || !DebugOn()) return;
        const std::wstring path = GetLogFilePath();
        SYSTEMTIME now{};
        GetLocalTime(&now);
        va_list args;
        va_start(args, format);
        std::wstring message;
        try {
            message = plat::FormatV(format, args, kLogMessageChars);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        std::string line = plat::FormatA("%04d-%02d-%02d %02d:%02d:%02d.%03d  ", now.wYear, now.wMonth, now.wDay,
                                         now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
        line += plat::ToUtf8(message);
        line += "\r\n";
        std::string host;
        if (!LogHostPath(path, &host)) return;
        plat::UniqueFd fd(OpenForAppend(host));
        if (!fd) fd.Reset(OpenForAppend(host));
        if (!fd) return;
        // One write per line: lines of several threads interleave only whole.
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd.Get(), line.data() + done, line.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    } catch (...) {
        // The debug log never fails its caller.
    }
}

void ResetDebugSwitchForTests() { g_debugSwitch.store(0); }

}  // namespace webnative
