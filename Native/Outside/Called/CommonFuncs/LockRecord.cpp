/*
 * Turns a LockRecord into the bytes of its record file and back. Encoding appends the fields in a
 * fixed order, and decoding must read them in exactly that order through Reader, which refuses to
 * step past the end. Decoding fills a local record and hands it over only when every byte was
 * used, so a failed decode leaves the caller's record as it was.
 */
#include "LockRecord.h"

#include <bit>
#include <cstring>

#include "Errors.h"
#include "Text.h"

namespace commonfuncs {

static_assert(std::endian::native == std::endian::little, "records are stored as the host lays out its integers");

namespace {

constexpr char kMagic[4] = {'Q', 'X', 'L', 'K'};
constexpr uint32_t kVersion = 1;

// Copies the integer's bytes as they lie in memory, which is why the host must be little-endian.
void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// The count is in UTF-16 units, not bytes: "AB" is stored as 02 00 00 00 41 00 42 00.
void PutText(std::string& out, const std::wstring& text) {
    const std::string bytes = plat::ToUtf16LeBytes(text);
    PutU32(out, static_cast<uint32_t>(bytes.size() / 2));
    out += bytes;
}

// Reads forward through bytes; every read is checked against what is left.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    bool U32(uint32_t* v) {
        if (bytes_.size() - pos_ < sizeof *v) return false;
        std::memcpy(v, bytes_.data() + pos_, sizeof *v);
        pos_ += sizeof *v;
        return true;
    }
    bool Text(std::wstring* text) {
        uint32_t units = 0;
        // Halving what is left, instead of doubling units, keeps the check free of overflow.
        if (!U32(&units) || (bytes_.size() - pos_) / 2 < units) return false;
        *text = plat::FromUtf16LeBytes(bytes_.data() + pos_, size_t{units} * 2);
        pos_ += size_t{units} * 2;
        return true;
    }
    // A count of items of at least minItemBytes each that can still be there.
    bool Count(uint32_t* count, size_t minItemBytes) {
        // Bounds the count before the caller sizes a vector by it, so a few bytes cannot demand
        // billions of elements.
        return U32(count) && (bytes_.size() - pos_) / minItemBytes >= *count;
    }
    bool AtEnd() const { return pos_ == bytes_.size(); }

private:
    // A reference: the bytes must outlive the Reader.
    const std::string& bytes_;
    // Never exceeds bytes_.size(), so the subtractions above cannot wrap.
    size_t pos_ = 0;
};

}  // namespace

std::string EncodeLockRecord(const LockRecord& r) {
    std::string out(kMagic, sizeof kMagic);
    PutU32(out, kVersion);
    PutU32(out, r.Mode);
    PutU32(out, r.Flag);
    PutU32(out, r.Param);
    PutU32(out, r.ProcessId);
    PutText(out, r.Computer);
    PutText(out, r.Domain);
    PutText(out, r.User);
    PutText(out, r.Description);
    PutU32(out, static_cast<uint32_t>(r.Files.size()));
    for (const std::wstring& f : r.Files) PutText(out, f);
    PutU32(out, static_cast<uint32_t>(r.Exclusions.size()));
    for (const LockExclusion& e : r.Exclusions) {
        PutU32(out, e.Kind);
        PutU32(out, e.Count);
        PutText(out, e.Path);
    }
    return out;
}

DWORD DecodeLockRecord(const std::string& bytes, LockRecord* record) {
    if (bytes.size() > kMaxLockRecordSize || bytes.size() < sizeof kMagic ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return ERROR_INVALID_DATA;
    Reader in(bytes);
    uint32_t skip = 0, version = 0, count = 0;
    LockRecord r;
    // The 4 passed to Count is the smallest file entry, an empty text that is only its unit count.
    if (!in.U32(&skip) || !in.U32(&version) || version != kVersion || !in.U32(&r.Mode) || !in.U32(&r.Flag) ||
        !in.U32(&r.Param) || !in.U32(&r.ProcessId) || !in.Text(&r.Computer) || !in.Text(&r.Domain) ||
        !in.Text(&r.User) || !in.Text(&r.Description) || !in.Count(&count, 4))
        return ERROR_INVALID_DATA;
    r.Files.resize(count);
    for (std::wstring& f : r.Files)
        if (!in.Text(&f)) return ERROR_INVALID_DATA;
    // At least 12 bytes each: kind, count and the unit count of an empty path.
    if (!in.Count(&count, 12)) return ERROR_INVALID_DATA;
    r.Exclusions.resize(count);
    for (LockExclusion& e : r.Exclusions)
        if (!in.U32(&e.Kind) || !in.U32(&e.Count) || !in.Text(&e.Path)) return ERROR_INVALID_DATA;
    // Bytes after the last exclusion make the record invalid too.
    if (!in.AtEnd()) return ERROR_INVALID_DATA;
    *record = std::move(r);
    return ERROR_SUCCESS;
}

}  // namespace commonfuncs
