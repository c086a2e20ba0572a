// A text cut to the capacity of the field that keeps it (a setting, a proxy
// record, a host name), as the downloader's fixed-size fields hold it.
#pragma once

#include <cstddef>
#include <string>

namespace patch {

// The first maxChars characters of text; all of it when it is not longer.
inline std::wstring Clip(const std::wstring& text, size_t maxChars) { return text.substr(0, maxChars); }

}  // namespace patch
