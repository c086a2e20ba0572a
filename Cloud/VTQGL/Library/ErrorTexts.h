// The text and severity of every result code that has one (CloudGetErrorDetails).
#pragma once

#include <cstdint>

struct CloudErrorText {
    int32_t code;
    const char16_t* text;
    int32_t severity;  // 1 error, 2 information, 3 warning
};

// The entry of a code, or null when the code has no text.
const CloudErrorText* FindCloudErrorText(int32_t code);
