// Small holders of the writer metadata and browse code: a timer that keeps
// tick marks of an operation so that its caller can log durations, the COM
// holders of the writer metadata manager and of the browser provider's
// creation, and a BSTR read into a wide string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Com.h"
#include "WinTypes.h"

namespace nsWriterMetadataManager {

// Tick marks in milliseconds since the system started (GetTickCount); the
// differences are taken in unsigned 32 bits, so they stay right across one
// wrap of the counter. A disabled timer keeps only mark 0 and measures 0.
// REQUIRES: one thread at a time.
class CFuncTimer {
public:
    // Records the current tick as mark 0, also when disabled.
    explicit CFuncTimer(bool disabled);
    // Records a new mark and returns it minus mark index; an index at or past
    // the number of marks measures from the newest mark and gives 0. 0 and no
    // mark when disabled.
    virtual uint32_t Mark(uint32_t index);
    // Mark later minus mark earlier, both counted from 1. 0 when disabled,
    // when later is not greater than earlier, when earlier is 0, or when later
    // is past the number of marks.
    virtual uint32_t Span(uint32_t later, uint32_t earlier);

    size_t MarkCount() const { return marks.size(); }

protected:
    std::vector<uint32_t> marks;
    bool disabled;
};

// Joins COM on the calling thread for the writer metadata manager and sets
// the process's COM security once; leaves COM on destruction when it joined.
class ComInitHolder {
public:
    ComInitHolder();
    ~ComInitHolder();
    ComInitHolder(const ComInitHolder&) = delete;
    ComInitHolder& operator=(const ComInitHolder&) = delete;

    bool Initialised() const { return comInitialised; }

private:
    bool comInitialised = false;
    bool securityInitialised = false;  // kept, never read
};

}  // namespace nsWriterMetadataManager

namespace coreapi {

// The COM holder of the browser provider's creation: its owner sets the flag
// when its COM initialisation succeeded; destruction then leaves COM.
class CComUtil {
public:
    CComUtil() = default;
    ~CComUtil();
    CComUtil(const CComUtil&) = delete;
    CComUtil& operator=(const CComUtil&) = delete;

    uint32_t comInitialised = 0;
};

// A BSTR as a wide string: empty for null, else the text up to its first NUL.
std::wstring BstrToWString(BSTR text);

}  // namespace coreapi
