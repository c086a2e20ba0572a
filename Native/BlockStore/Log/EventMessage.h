// The message object a job hands to the disk objects: a job number, a short
// text and an optional callback through which activity entries reach the job
// when the activity log library is not there.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#include "IEventMessage.h"
#include "WinTypes.h"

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
    // A value the job attaches beside its number and text (0 when new).
    void SetData(ULONGLONG value);
    ULONGLONG GetData();

private:
    // A field read or written under lock_.
    template <class T>
    T Load(const T& field) {
        std::lock_guard<std::mutex> guard(lock_);
        return field;
    }
    template <class T>
    void Store(T& field, T value) {
        std::lock_guard<std::mutex> guard(lock_);
        field = value;
    }

    std::mutex lock_;
    DWORD number_ = 0;
    std::wstring text_;
    PFN_JOB_ACTIVITY callback_ = nullptr;
    ULONGLONG data_ = 0;
};
