// Starting a command line as another account and waiting for it, and reading
// a REG_SZ value of an open registry key (or a predefined root) from Java.
#include <string>
#include <vector>

#include "Accounts.h"
#include "CommandLine.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Frame.h"
#include "Hosts.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "Text.h"
#include "Token.h"
#include "WebNative.h"

namespace {

constexpr plat::ExportShell kProcessShell{nullptr, false, ERROR_GEN_FAILURE};
// The longest command line, in characters (a longer one is refused, never cut).
constexpr size_t kCommandLineChars = 1023;

// The exit code of the command line run as the account, or the error of the
// step that failed. The program must be named by an absolute path.
DWORD RunProcessAsUser(const std::wstring& user, const std::wstring& domain, const wchar_t* password,
                       const std::wstring& commandLine) {
    if (commandLine.size() > kCommandLineChars) return ERROR_INVALID_PARAMETER;
    const std::vector<std::wstring> words = plat::SplitCommandLine(commandLine);
    plat::ParsedPath program;
    if (words.empty() || plat::ParseWinPath(words[0], &program) != ERROR_SUCCESS ||
        program.kind == plat::ParsedPath::Kind::Relative)
        return ERROR_FILE_NOT_FOUND;
    webnative::TokenCloser logon;
    const DWORD logonType = webnative::IsVistaOrLater() ? LOGON32_LOGON_BATCH : LOGON32_LOGON_INTERACTIVE;
    if (const DWORD rc = plat::LogonUser(user, domain, password, logonType, &logon.token)) return rc;
    if (const DWORD rc = plat::ImpersonateToken(logon.token)) return rc;
    plat::ProcessStart start;
    start.program = words[0];
    start.args.assign(words.begin() + 1, words.end());
    start.userToken = logon.token;
    DWORD pid = 0;
    if (const DWORD rc = plat::StartProcess(start, &pid)) return rc;
    DWORD exitCode = 0;
    if (const DWORD rc = plat::WaitProcess(pid, &exitCode)) return rc;
    return exitCode;
}


// The array's bytes up to the first zero byte or its end.
std::string ArrayBytes(JNIEnv* env, jbyteArray array) {
    if (!array) return {};
    const jsize length = env->GetArrayLength(array);
    std::string bytes(static_cast<size_t>(length), '\0');
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    return bytes;
}

}  // namespace

#define NATIVE(name) Java_com_zq_lumeno_vantor_app_base_jni_BaseWSJNI_##name

extern "C" JNIEXPORT jint JNICALL NATIVE(createProcessAsUser)(JNIEnv* env, jclass, jstring user, jstring domain,
                                                              jstring password, jstring commandLine) {
    return plat::GuardExport<jint>(kProcessShell, static_cast<jint>(ERROR_GEN_FAILURE), [&]() -> jint {
        const std::wstring u = webnative::JStringToWString(env, user);
        const std::wstring d = webnative::JStringToWString(env, domain);
        const std::wstring line = webnative::JStringToWString(env, commandLine);
        const webnative::JavaText p(env, password);
        if (line.empty() || u.empty() || !p.get()) return 1;
        if (!d.empty()) return static_cast<jint>(RunProcessAsUser(u, d, p.get(), line));
        std::wstring splitDomain;
        std::wstring splitUser;
        ::SplitAccountName(u, &splitDomain, &splitUser);
        return static_cast<jint>(RunProcessAsUser(splitUser, splitDomain, p.get(), line));
    });
}

extern "C" JNIEXPORT jbyteArray JNICALL NATIVE(WindowsRegQueryValueEx)(JNIEnv* env, jclass, jint key,
                                                                       jbyteArray valueName) {
    return plat::GuardExport<jbyteArray>(kProcessShell, nullptr, [&]() -> jbyteArray {
        // A predefined root or a key the process holds open, by the 32-bit
        // value Java has of it; never taken as a pointer.
        HKEY root = plat::RegKeyFromHandleValue(static_cast<uint32_t>(key));
        if (!root) return nullptr;
        const std::wstring name = plat::FromUtf8(ArrayBytes(env, valueName));
        DWORD type = REG_NONE;
        DWORD size = 0;
        if (RegQueryValueExW(root, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return nullptr;
        std::vector<BYTE> data(size);
        if (RegQueryValueExW(root, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS || type != REG_SZ)
            return nullptr;
        jbyteArray out = env->NewByteArray(static_cast<jsize>(size));
        if (out) env->SetByteArrayRegion(out, 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(data.data()));
        return out;
    });
}

extern "C" JNIEXPORT jstring JNICALL NATIVE(JByteArrayToJString)(JNIEnv* env, jclass, jbyteArray text) {
    return plat::GuardExport<jstring>(kProcessShell, nullptr, [&]() -> jstring {
        if (!text) return webnative::WideToJString(env, L"");
        const jsize length = env->GetArrayLength(text);
        std::string bytes(static_cast<size_t>(length), '\0');
        env->GetByteArrayRegion(text, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
        std::wstring wide = plat::FromUtf16LeBytes(bytes.data(), bytes.size() & ~size_t{1});
        const size_t zero = wide.find(L'\0');
        if (zero != std::wstring::npos) wide.resize(zero);
        return webnative::WideToJString(env, wide.c_str());
    });
}
