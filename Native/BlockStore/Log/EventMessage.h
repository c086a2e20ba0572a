// The message object a job hands to the disk objects: a job number, a short
// text and an optional callback through which activity entries reach the job
// when the activity log library is not there.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#include "WinTypes.h"

// The activity writer's signature, shared by the Log library's
// JobLogActivityEx and by a job's callback: (text or null, severity, number,
// message id, the message's arguments in the order and types its text
// expects: wide strings as const wchar_t*, numbers as 32-bit). Returns the
// writer's result.
using PFN_JOB_ACTIVITY = DWORD (*)(const wchar_t* text, DWORD severity, DWORD number, DWORD messageId,
                                   va_list args);

class IEventMessage {
public:
    virtual ~IEventMessage() = default;
    virtual void SetNumber(DWORD number) = 0;
    // At most 63 characters are kept; null or empty clears the text.
    virtual void SetText(const wchar_t* text) = 0;
    virtual DWORD GetNumber() = 0;
    // Copies the text into buffer (size in characters, terminated); nonzero
    // only when the text is not empty and shorter than the buffer.
    virtual BOOL GetText(wchar_t* buffer, DWORD size) = 0;
    virtual void SetCallback(PFN_JOB_ACTIVITY callback) = 0;
    // Null when unset.
    virtual PFN_JOB_ACTIVITY GetCallback() = 0;
};

// The job's message object. Safe to share between threads.
class CActiveMsg final : public IEventMessage {
public:
    static constexpr size_t kMaxText = 63;

    void SetNumber(DWORD number) override;
    void SetText(const wchar_t* text) override;
    DWORD GetNumber() override;
    BOOL GetText(wchar_t* buffer, DWORD size) override;
    void SetCallback(PFN_JOB_ACTIVITY callback) override;
    PFN_JOB_ACTIVITY GetCallback() override;

private:
    std::mutex lock_;
    DWORD number_ = 0;
    std::wstring text_;
    PFN_JOB_ACTIVITY callback_ = nullptr;
};
