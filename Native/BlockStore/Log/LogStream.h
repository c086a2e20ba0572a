// BlockStore's trace line builder and the job activity entries.
//
// CLogStream collects one line from texts and numbers and writes it to
// BlockStore's module log when it is destroyed, so a line reaches the log
// whole even when several threads log at once:
//
//   CLogStream(__FUNCTION__, __LINE__, err, kLogInfo) << "Open file " << path << " failed, Error code:" << err;
//   CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located() << "Encrypt wrapper not init!";
//   CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "crc " << CLogFormat{"0x%08X"} << crc;
//
// Levels (LogLevels.h) kLogError, kLogWarning and kLogDetail are written as
// "text @function:line ", kLogWin32Error as "[WIN32 ERROR]text @function:line "
// at kLogError, every other level as the text alone. In a lambda, pass the
// enclosing function's name (__FUNCTION__ there names the lambda's operator()). Numbers use "%d", "%u", "%I64d", "%I64u" and "%f"; a CLogFormat
// sets the format of the next value only. Wide texts are written as UTF-8.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "ExportGuard.h"
#include "Log/EventMessage.h"
#include "LogLevels.h"
#include "WinTypes.h"

// A printf format for the next inserted value (Windows conventions: %I64x, ...).
struct CLogFormat {
    const char* format;
};

class CLogStream {
public:
    // function: a constant text that outlives the stream (not copied).
    CLogStream(const char* function, DWORD line, DWORD errorCode, DWORD level)
        : m_function(function ? function : ""), m_line(line), m_errorCode(errorCode), m_level(level) {}
    virtual ~CLogStream();
    CLogStream(const CLogStream&) = delete;
    CLogStream& operator=(const CLogStream&) = delete;

    virtual CLogStream& operator<<(const CLogFormat& format);
    virtual CLogStream& operator<<(unsigned long long value);
    virtual CLogStream& operator<<(long long value);
    virtual CLogStream& operator<<(unsigned long value);
    virtual CLogStream& operator<<(long value);
    virtual CLogStream& operator<<(double value);
    virtual CLogStream& operator<<(float value);
    virtual CLogStream& operator<<(unsigned int value);
    virtual CLogStream& operator<<(int value);
    virtual CLogStream& operator<<(unsigned short value);
    virtual CLogStream& operator<<(short value);
    virtual CLogStream& operator<<(const wchar_t* text);
    virtual CLogStream& operator<<(const char* text);
    virtual CLogStream& operator<<(const std::wstring& text);
    virtual CLogStream& operator<<(const std::string& text);
    CLogStream& operator<<(std::wstring_view text) { return *this << std::wstring(text); }
    CLogStream& operator<<(std::string_view text) { return *this << std::string(text); }

    // Appends the located prefix: the function name, "(", the line, "):".
    CLogStream& Located();
    // The line as built so far (tests).
    const std::string& Text() const { return m_text; }

private:
    void AppendNumber(const char* defaultFormat, ...);

    std::string m_format;  // override for the next value; empty when none
    std::string m_text;
    const char* m_function;
    DWORD m_line;
    DWORD m_errorCode;
    DWORD m_level;
};

// Writes one entry into the job's activity log. severity 0, 1 or 2; kind 1..9
// names the message (library ids 4113..4121); the arguments follow in the
// order and types the message text expects (wide strings as const wchar_t*,
// codes as DWORD). Goes through the Log library's JobLogActivityEx when
// BlockStore found it at load, else through the message object's callback.
// Returns the writer's result, or 0 when nothing was written.
DWORD LogJobActivity(IEventMessage* message, DWORD severity, DWORD kind, ...);
DWORD LogJobActivityV(IEventMessage* message, DWORD severity, DWORD kind, va_list args);

// The Log library's JobLogActivityEx as bound when BlockStore was loaded (null
// when the library or the export is missing). Tests may replace it; the
// previous value is returned.
PFN_JOB_ACTIVITY GetJobLogActivityEx();
PFN_JOB_ACTIVITY SetJobLogActivityEx(PFN_JOB_ACTIVITY fn);

// How the exports fail: an escaped exception is written as an error line
// ("unexpected exception: <what> @<export>:0") and becomes the export's
// failure value.
void LogBlockStoreEscape(const plat::ExportEscape& escape);
inline constexpr plat::ExportShell kBlockStoreExports{&LogBlockStoreEscape};
