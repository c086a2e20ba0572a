// The shell of every flat export: the export's body runs inside one guard, so
// no exception leaves a library. One that escapes is logged once through the
// library's own log line and becomes the export's failure code.
//
//     extern "C" BOOL QxDoThing(const wchar_t* name) {
//         return plat::GuardExport(kExports, FALSE, [&]() -> BOOL { ... });
//     }
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Errors.h"

namespace plat {

// What escaped an export's body.
struct ExportEscape {
    std::string_view exportName;      // the export's name
    bool noMemory = false;            // a failed allocation (std::bad_alloc)
    const std::exception* exception;  // the escaped exception; nullptr when it is no std::exception
    const char* What() const noexcept { return exception ? exception->what() : "unknown exception"; }
};

// How one library's exports fail. log is the library's line for an escape
// (nullptr: the library has no log); with setLastError the thread's last
// error also becomes ERROR_NOT_ENOUGH_MEMORY for a failed allocation and
// lastError for any other escape. GuardCode returns those two codes.
struct ExportShell {
    void (*log)(const ExportEscape& escape) = nullptr;
    bool setLastError = false;
    DWORD lastError = ERROR_GEN_FAILURE;
};

// A library without a log line whose codes are the Win32 ones.
inline constexpr ExportShell kSilentExports{};

// The failure value of an export that tells a failed allocation from any
// other escape.
template <class R>
struct EscapeCodes {
    R noMemory;
    R other;
    R operator()(const ExportEscape& escape) const noexcept { return escape.noMemory ? noMemory : other; }
};

namespace detail {

template <class Fail>
decltype(auto) Report(const ExportShell& shell, const ExportEscape& escape, Fail& fail) noexcept {
    if (shell.log) {
        try {
            shell.log(escape);
        } catch (...) {
        }
    }
    if (shell.setLastError) SetLastError(escape.noMemory ? ERROR_NOT_ENOUGH_MEMORY : shell.lastError);
    return fail(escape);
}

// Describes the exception being handled, logs it once and sets the last
// error as the shell asks; then calls fail(escape) for the export's value.
template <class Fail>
decltype(auto) Escaped(const ExportShell& shell, const char* where, Fail&& fail) noexcept {
    ExportEscape escape{where ? where : "", false, nullptr};
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        escape.noMemory = true;
        escape.exception = &e;
        return Report(shell, escape, fail);
    } catch (const std::exception& e) {
        escape.exception = &e;
        return Report(shell, escape, fail);
    } catch (...) {
        return Report(shell, escape, fail);
    }
}

}  // namespace detail

// Runs body and gives its value; an escape gives onFailure (converted to the
// body's type): a value, or a function of the ExportEscape for libraries
// whose own exception types carry codes.
template <class V, class F>
requires(!std::is_invocable_v<V&, const ExportEscape&>) std::invoke_result_t<F&> GuardExport(
    const ExportShell& shell, V onFailure, F&& body, const char* where = __builtin_FUNCTION())
noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return detail::Escaped(shell, where,
                               [&](const ExportEscape&) -> std::invoke_result_t<F&> { return onFailure; });
    }
}

template <class Fail, class F>
requires std::is_invocable_v<Fail&, const ExportEscape&> std::invoke_result_t<F&> GuardExport(
    const ExportShell& shell, Fail&& onFailure, F&& body, const char* where = __builtin_FUNCTION())
noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return detail::Escaped(shell, where,
                               [&](const ExportEscape& e) -> std::invoke_result_t<F&> { return onFailure(e); });
    }
}

// An export that returns a Win32 code: an escape gives ERROR_NOT_ENOUGH_MEMORY
// for a failed allocation, else the shell's lastError.
template <class F>
DWORD GuardCode(const ExportShell& shell, F&& body, const char* where = __builtin_FUNCTION()) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return detail::Escaped(shell, where, [&](const ExportEscape& e) -> DWORD {
            return e.noMemory ? ERROR_NOT_ENOUGH_MEMORY : shell.lastError;
        });
    }
}

// An export without a value: an escape is logged and the export returns.
template <class F>
void GuardVoid(const ExportShell& shell, F&& body, const char* where = __builtin_FUNCTION()) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        detail::Escaped(shell, where, [](const ExportEscape&) {});
    }
}

}  // namespace plat
