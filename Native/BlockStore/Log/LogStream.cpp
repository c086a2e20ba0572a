#include "Log/LogStream.h"

#include <atomic>

#include "BlockStoreMain.h"
#include "Text.h"

namespace {

void AppendFormattedA(std::string& out, const char* format, va_list args) { out += plat::FormatVA(format, args); }

}  // namespace

CLogStream::~CLogStream() {
    try {
        CModuleLog& log = BsLog();
        switch (m_level) {
            case kLogError:
            case kLogWarning:
            case kLogDetail:
                log.LogA(m_level, m_errorCode, "%s @%s:%d ", m_text.c_str(), m_function, static_cast<int>(m_line));
                break;
            case kLogWin32Error:
                log.LogA(kLogError, m_errorCode, "[WIN32 ERROR]%s @%s:%d ", m_text.c_str(), m_function,
                         static_cast<int>(m_line));
                break;
            default:
                log.LogA(m_level, m_errorCode, "%s", m_text.c_str());
                break;
        }
    } catch (...) {
        // A trace line is never worth a crash; the texts are released below as usual.
    }
}

void CLogStream::AppendNumber(const char* defaultFormat, ...) {
    va_list ap;
    va_start(ap, defaultFormat);
    try {
        AppendFormattedA(m_text, m_format.empty() ? defaultFormat : m_format.c_str(), ap);
    } catch (...) {
    }
    va_end(ap);
    m_format.clear();
}

CLogStream& CLogStream::operator<<(const CLogFormat& format) {
    m_format = format.format ? format.format : "";
    return *this;
}

CLogStream& CLogStream::operator<<(unsigned long long value) {
    AppendNumber("%I64u", value);
    return *this;
}
CLogStream& CLogStream::operator<<(long long value) {
    AppendNumber("%I64d", value);
    return *this;
}
CLogStream& CLogStream::operator<<(unsigned long value) {
    AppendNumber("%I64u", static_cast<unsigned long long>(value));
    return *this;
}
CLogStream& CLogStream::operator<<(long value) {
    AppendNumber("%I64d", static_cast<long long>(value));
    return *this;
}
CLogStream& CLogStream::operator<<(double value) {
    AppendNumber("%f", value);
    return *this;
}
CLogStream& CLogStream::operator<<(float value) {
    AppendNumber("%f", static_cast<double>(value));
    return *this;
}
CLogStream& CLogStream::operator<<(unsigned int value) {
    AppendNumber("%u", value);
    return *this;
}
CLogStream& CLogStream::operator<<(int value) {
    AppendNumber("%d", value);
    return *this;
}
CLogStream& CLogStream::operator<<(unsigned short value) {
    AppendNumber("%u", static_cast<unsigned int>(value));
    return *this;
}
CLogStream& CLogStream::operator<<(short value) {
    AppendNumber("%d", static_cast<int>(value));
    return *this;
}

CLogStream& CLogStream::operator<<(const char* text) {
    try {
        if (m_format.empty())
            m_text += text ? text : "(null)";
        else
            m_text += plat::FormatA(m_format.c_str(), text ? text : "(null)");
    } catch (...) {
    }
    m_format.clear();
    return *this;
}

CLogStream& CLogStream::operator<<(const std::string& text) { return *this << text.c_str(); }

CLogStream& CLogStream::operator<<(const wchar_t* text) {
    try {
        const wchar_t* value = text ? text : L"(null)";
        if (m_format.empty()) {
            m_text += plat::ToUtf8(value);
        } else {
            const std::wstring wideFormat = plat::FromUtf8(m_format);
            m_text += plat::ToUtf8(plat::Format(wideFormat.c_str(), value));
        }
    } catch (...) {
    }
    m_format.clear();
    return *this;
}

CLogStream& CLogStream::operator<<(const std::wstring& text) { return *this << text.c_str(); }

CLogStream& CLogStream::Located() {
    *this << m_function << "(" << m_line << "):";
    return *this;
}

// ---- Activity entries ---------------------------------------------------------------

namespace {

std::atomic<PFN_JOB_ACTIVITY> g_jobLogActivityEx{nullptr};

struct KindIds {
    DWORD libraryId;
    DWORD callbackId;
};

constexpr KindIds kKindIds[] = {
    {4113, 9041}, {4114, 0}, {4115, 9047}, {4116, 9048}, {4117, 0}, {4118, 9050}, {4119, 0}, {4120, 0}, {4121, 0},
};

}  // namespace

PFN_JOB_ACTIVITY GetJobLogActivityEx() { return g_jobLogActivityEx.load(); }

PFN_JOB_ACTIVITY SetJobLogActivityEx(PFN_JOB_ACTIVITY fn) { return g_jobLogActivityEx.exchange(fn); }

DWORD LogJobActivityV(IEventMessage* message, DWORD severity, DWORD kind, va_list args) {
    DWORD librarySeverity = 0, callbackSeverity = 0;
    switch (severity) {
        case 0:
            librarySeverity = 0;
            callbackSeverity = 2;
            break;
        case 1:
            librarySeverity = 1;
            callbackSeverity = 1;
            break;
        case 2:
            librarySeverity = 2;
            callbackSeverity = 0;
            break;
        default:
            return 0;
    }
    if (kind < 1 || kind > 9) return 0;
    const KindIds ids = kKindIds[kind - 1];
    if (!message) return 0;

    if (PFN_JOB_ACTIVITY writer = g_jobLogActivityEx.load()) {
        wchar_t text[64] = {};
        const BOOL hasText = message->GetText(text, 64);
        const DWORD number = message->GetNumber();
        va_list copy;
        va_copy(copy, args);
        const DWORD result = writer(hasText ? text : nullptr, librarySeverity, number, ids.libraryId, copy);
        va_end(copy);
        return result;
    }
    if (PFN_JOB_ACTIVITY callback = message->GetCallback()) {
        va_list copy;
        va_copy(copy, args);
        const DWORD result = callback(nullptr, callbackSeverity, 0, ids.callbackId, copy);
        va_end(copy);
        return result;
    }
    return 0;
}

DWORD LogJobActivity(IEventMessage* message, DWORD severity, DWORD kind, ...) {
    va_list ap;
    va_start(ap, kind);
    const DWORD result = LogJobActivityV(message, severity, kind, ap);
    va_end(ap);
    return result;
}

void LogBlockStoreEscape(const plat::ExportEscape& escape) {
    const std::string name(escape.exportName);
    CLogStream(name.c_str(), 0, escape.noMemory ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE, kLogError)
        << "unexpected exception: " << escape.What();
}
