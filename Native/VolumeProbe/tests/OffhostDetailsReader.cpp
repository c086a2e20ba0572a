/*
 * Decodes a details file from a byte string, with the offsets and sizes written out by hand. Parse
 * walks the bytes once through a Cursor: a volume count, then for each volume its record, mount
 * points and extents, and last seven host items. It asks Has before each Take, so bytes that end
 * early stop the walk at an item boundary and keep what was read; callers tell a full file by its
 * complete field.
 */
#include "OffhostDetailsReader.h"

namespace offhost_reader {

namespace {

class Cursor {
public:
    explicit Cursor(const std::string& b) : bytes_(b) {}
    // The subtraction cannot wrap as long as each Take follows a successful Has for the same n,
    // which keeps at_ within the size.
    bool Has(size_t n) const { return bytes_.size() - at_ >= n; }
    const unsigned char* Take(size_t n) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
        at_ += n;
        return p;
    }
    bool AtEnd() const { return at_ == bytes_.size(); }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

uint64_t Le(const unsigned char* p, int n) {
    uint64_t v = 0;
    // Starts at the highest byte, so the bytes 34 12 give 0x12 and then 0x1234; n may be at most
    // 8.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint32_t U32(const unsigned char* p) { return static_cast<uint32_t>(Le(p, 4)); }
int64_t I64(const unsigned char* p) { return static_cast<int64_t>(Le(p, 8)); }

// A wchar[units] field: its text, and whether it is terminated and zero after.
bool Text(const unsigned char* p, size_t units, std::u16string* text) {
    text->clear();
    size_t i = 0;
    for (; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (!c) break;
        text->push_back(c);
    }
    // A field filled to its last unit has no terminator and is refused, though text already holds
    // all its units.
    if (i == units) return false;
    for (size_t k = 2 * i; k < 2 * units; ++k)
        if (p[k]) return false;
    return true;
}

}  // namespace

bool Parse(const std::string& bytes, File* file) {
    *file = File();
    Cursor c(bytes);
    // Bytes that run out give true with complete left false; false means a bad host string or
    // bytes left over.
    if (!c.Has(4)) return true;
    const uint32_t count = U32(c.Take(4));
    ++file->itemsRead;
    for (uint32_t v = 0; v < count; ++v) {
        if (!c.Has(692)) return true;
        const unsigned char* r = c.Take(692);
        ++file->itemsRead;
        Volume vol;
        bool padded = Text(r + 0, 64, &vol.name);
        // The &= calls Text even when padded is already false, so the path is filled either way.
        padded &= Text(r + 128, 260, &vol.firstPath);
        vol.flags = U32(r + 648);
        vol.type = U32(r + 652);
        vol.length = I64(r + 656);
        vol.clusterSize = U32(r + 664);
        // The extent count stands before the mount point count in the record, but the mount points
        // come first in the bytes that follow.
        const uint32_t extents = U32(r + 668);
        const uint32_t mountPoints = U32(r + 672);
        vol.systemVolume = U32(r + 676);
        vol.bootVolume = U32(r + 680);
        vol.usedBytes = static_cast<uint64_t>(Le(r + 684, 8));
        for (uint32_t m = 0; m < mountPoints; ++m) {
            if (!c.Has(520)) {
                // A cut-off volume is kept with the parts it has; its fieldsZeroPadded stays
                // false, being set only after the last extent.
                file->volumes.push_back(vol);
                return true;
            }
            std::u16string point;
            padded &= Text(c.Take(520), 260, &point);
            ++file->itemsRead;
            vol.mountPoints.push_back(point);
        }
        for (uint32_t x = 0; x < extents; ++x) {
            if (!c.Has(568)) {
                file->volumes.push_back(vol);
                return true;
            }
            const unsigned char* e = c.Take(568);
            ++file->itemsRead;
            Extent ext;
            ext.reservedZero = true;
            for (int k = 0; k < 524; ++k) ext.reservedZero &= e[k] == 0;
            ext.signature = U32(e + 524);
            ext.physicalOffset = I64(e + 528);
            ext.length = I64(e + 536);
            ext.logicalOffset = I64(e + 544);
            ext.sectorSize = U32(e + 552);
            ext.diskNumber = U32(e + 556);
            ext.busType = U32(e + 560);
            ext.raid = U32(e + 564);
            vol.extents.push_back(ext);
        }
        vol.fieldsZeroPadded = padded;
        file->volumes.push_back(vol);
    }
    const size_t sizes[] = {128, 520, 520, 4, 4, 4, 4};
    for (size_t i = 0; i < 7; ++i) {
        if (!c.Has(sizes[i])) return true;
        const unsigned char* p = c.Take(sizes[i]);
        ++file->itemsRead;
        switch (i) {
            case 0:
                if (!Text(p, 64, &file->computerName)) return false;
                break;
            case 1:
                if (!Text(p, 260, &file->osName)) return false;
                break;
            case 2:
                if (!Text(p, 260, &file->cpuName)) return false;
                break;
            case 3:
                file->is64Bit = U32(p);
                break;
            case 4:
                file->sqlWriter = U32(p);
                break;
            case 5:
                file->exchange = U32(p);
                break;
            default:
                file->dynamicDisk = U32(p);
                break;
        }
    }
    file->complete = c.AtEnd();
    return c.AtEnd();
}

}  // namespace offhost_reader
