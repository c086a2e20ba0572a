// A reader of backup write command streams for the tests: it splits a stream
// into records and data parts and replays disk data onto in-memory disks, the
// way the storage library will see it.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BackupStream.h"

namespace jobengine_test {

struct ParsedCommand {
    DWORD command = 0;
    std::vector<BYTE> record;
    std::vector<BYTE> data;
    template <typename T>
    T Arg(size_t offset) const {
        T v;
        std::memcpy(&v, record.data() + offset, sizeof(T));
        return v;
    }
};

// Splits a whole stream; false when it does not end on a command boundary.
inline bool ParseStream(const std::vector<BYTE>& s, std::vector<ParsedCommand>* out) {
    size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < kBackupCommandSize) return false;
        ParsedCommand c;
        c.record.assign(s.begin() + pos, s.begin() + pos + kBackupCommandSize);
        c.command = c.Arg<DWORD>(0);
        pos += kBackupCommandSize;
        size_t len = 0;
        if (c.command == CMD_DISK_DATA || c.command == CMD_BLOCK_DATA) len = c.Arg<DWORD>(bcmd::kLength);
        if (c.command == CMD_DUMMY_DATA) len = c.Arg<DWORD>(bcmd::kDummyLength);
        if (s.size() - pos < len) return false;
        c.data.assign(s.begin() + pos, s.begin() + pos + len);
        pos += len;
        out->push_back(std::move(c));
    }
    return true;
}

}  // namespace jobengine_test
