#include "VmdkDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "Coding.h"
#include "UniqueFd.h"
#include "VmdkStream.h"

namespace vmdk {
namespace {

constexpr uint64_t kMaxCapacity = uint64_t{1} << 37;  // 64 TiB in sectors
constexpr size_t kMaxDescriptor = 64 * 1024;
// Grain table entries are 32-bit sector numbers: a sparse extent stays below 2 TiB.
constexpr uint64_t kMaxSparseCapacity = (uint64_t{1} << 32) - (uint64_t{1} << 24);

// Moves all len bytes at offset through op (pread or pwrite), again after an
// interruption; false on a failure or an early end of the file.
template <typename Byte, typename Op>
bool TransferAll(int fd, Byte* p, size_t len, uint64_t offset, Op op) {
    while (len > 0) {
        const ssize_t n = op(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t len, uint64_t offset) {
    return TransferAll(fd, static_cast<const char*>(data), len, offset, ::pwrite);
}

bool ReadAll(int fd, void* data, size_t len, uint64_t offset) {
    return TransferAll(fd, static_cast<char*>(data), len, offset, ::pread);
}

bool AllZero(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v) return false;
    }
    for (; i < len; ++i)
        if (p[i]) return false;
    return true;
}

uint64_t DivUp(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Descriptor(const char* createType, const std::string& extentLine, uint64_t capacity) {
    std::random_device rd;
    const uint32_t cid = static_cast<uint32_t>(rd()) | 1u;
    const uint64_t cylinders = std::min<uint64_t>(capacity / (16 * 63), 16383);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=ffffffff\ncreateType=\"%s\"\n\n"
                  "# Extent description\n%s\n\n# The Disk Data Base\n#DDB\n\n"
                  "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%llu\"\n"
                  "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\nddb.adapterType = \"lsilogic\"\n",
                  cid, createType, extentLine.c_str(),
                  static_cast<unsigned long long>(std::max<uint64_t>(cylinders, 1)));
    return text;
}

// The sparse layout of a disk of capacity sectors.
struct SparseLayout {
    uint64_t numGts, gdSectors, rgdOffset, gdOffset, overHead;
    explicit SparseLayout(uint64_t capacity) {
        numGts = DivUp(DivUp(capacity, kGrainSectors), kGtes);
        gdSectors = DivUp(numGts * 4, kSector);
        const uint64_t gtSectors = numGts * (kGtes * 4 / kSector);
        rgdOffset = 1 + kDescriptorSectors;
        gdOffset = rgdOffset + gdSectors + gtSectors;
        overHead = DivUp(gdOffset + gdSectors + gtSectors, kGrainSectors) * kGrainSectors;
    }
};

uint32_t CreateSparse(const std::string& path, uint64_t capacity) {
    if (capacity > kMaxSparseCapacity) return kVmdkInvalidArg;
    plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return errno == EEXIST ? kVmdkAlreadyExists : kVmdkFail;
    const SparseLayout l(capacity);
    std::vector<unsigned char> head(l.gdOffset * kSector, 0);
    unsigned char* h = head.data();
    plat::StoreLe<uint32_t>(h + sparse::kMagic, kSparseMagic);
    plat::StoreLe<uint32_t>(h + sparse::kVersion, 1);
    plat::StoreLe<uint32_t>(h + sparse::kFlags, sparse::kFlagNewlineTest | sparse::kFlagRedundantGt);
    plat::StoreLe<uint64_t>(h + sparse::kCapacity, capacity);
    plat::StoreLe<uint64_t>(h + sparse::kGrainSize, kGrainSectors);
    plat::StoreLe<uint64_t>(h + sparse::kDescOffset, 1);
    plat::StoreLe<uint64_t>(h + sparse::kDescSize, kDescriptorSectors);
    plat::StoreLe<uint32_t>(h + sparse::kNumGtes, kGtes);
    plat::StoreLe<uint64_t>(h + sparse::kRgdOffset, l.rgdOffset);
    plat::StoreLe<uint64_t>(h + sparse::kGdOffset, l.gdOffset);
    plat::StoreLe<uint64_t>(h + sparse::kOverHead, l.overHead);
    h[sparse::kEol + 0] = '\n';
    h[sparse::kEol + 1] = ' ';
    h[sparse::kEol + 2] = '\r';
    h[sparse::kEol + 3] = '\n';
    const std::string desc = Descriptor(
        "monolithicSparse", "RW " + std::to_string(capacity) + " SPARSE \"" + FileNameOf(path) + "\"", capacity);
    std::memcpy(h + kSector, desc.data(), std::min<size_t>(desc.size(), kDescriptorSectors * kSector - 1));
    // Both directories point at their own tables, which follow them.
    std::vector<unsigned char> gd(l.gdSectors * kSector, 0);
    for (uint64_t i = 0; i < l.numGts; ++i)
        plat::StoreLe<uint32_t>(h + l.rgdOffset * kSector + i * 4,
                                static_cast<uint32_t>(l.rgdOffset + l.gdSectors + i * 4));
    for (uint64_t i = 0; i < l.numGts; ++i)
        plat::StoreLe<uint32_t>(gd.data() + i * 4, static_cast<uint32_t>(l.gdOffset + l.gdSectors + i * 4));
    bool ok = WriteAll(fd.Get(), head.data(), head.size(), 0) &&
              WriteAll(fd.Get(), gd.data(), gd.size(), l.gdOffset * kSector) &&
              ::ftruncate(fd.Get(), static_cast<off_t>(l.overHead * kSector)) == 0 && ::fsync(fd.Get()) == 0;
    if (!ok) {
        ::unlink(path.c_str());
        return kVmdkFail;
    }
    return kVmdkOk;
}

std::string FlatExtentName(const std::string& descriptorName) {
    std::string base = descriptorName;
    if (base.size() > 5 && strcasecmp(base.c_str() + base.size() - 5, ".vmdk") == 0) base.resize(base.size() - 5);
    return base + "-flat.vmdk";
}

uint32_t CreateFlat(const std::string& path, uint64_t capacity) {
    const std::string extentName = FlatExtentName(FileNameOf(path));
    const std::string extentPath = FolderOf(path) + extentName;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return kVmdkAlreadyExists;
    plat::UniqueFd extent(::open(extentPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!extent) return errno == EEXIST ? kVmdkAlreadyExists : kVmdkFail;
    // A thick disk holds all of its bytes from the start.
    int rc = ::posix_fallocate(extent.Get(), 0, static_cast<off_t>(capacity * kSector));
    if (rc == EOPNOTSUPP || rc == EINVAL) rc = ::ftruncate(extent.Get(), static_cast<off_t>(capacity * kSector));
    bool ok = rc == 0 && ::fsync(extent.Get()) == 0;
    if (ok) {
        plat::UniqueFd desc(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const std::string text =
            Descriptor("monolithicFlat", "RW " + std::to_string(capacity) + " FLAT \"" + extentName + "\" 0", capacity);
        ok = desc && WriteAll(desc.Get(), text.data(), text.size(), 0) && ::fsync(desc.Get()) == 0;
        if (!ok && desc) ::unlink(path.c_str());
    }
    if (!ok) {
        ::unlink(extentPath.c_str());
        return kVmdkFail;
    }
    return kVmdkOk;
}

class FlatDisk final : public Disk {
public:
    FlatDisk(plat::UniqueFd fd, uint64_t offset, uint64_t capacity)
        : fd_(std::move(fd)), offset_(offset), capacity_(capacity) {}
    uint64_t CapacitySectors() const override { return capacity_; }
    uint32_t Write(uint64_t sector, uint64_t count, const void* data) override {
        if (!WriteAll(fd_.Get(), data, count * kSector, (offset_ + sector) * kSector)) return kVmdkFail;
        return kVmdkOk;
    }
    uint32_t Flush() override { return ::fdatasync(fd_.Get()) == 0 ? kVmdkOk : kVmdkFail; }

private:
    plat::UniqueFd fd_;
    uint64_t offset_, capacity_;
};

class SparseDisk final : public Disk {
public:
    explicit SparseDisk(plat::UniqueFd fd) : fd_(std::move(fd)) {}

    uint32_t Open() {
        unsigned char h[kSector];
        if (!ReadAll(fd_.Get(), h, sizeof h, 0)) return kVmdkCorrupt;
        const uint32_t version = plat::LoadLe<uint32_t>(h + sparse::kVersion);
        const uint32_t flags = plat::LoadLe<uint32_t>(h + sparse::kFlags);
        capacity_ = plat::LoadLe<uint64_t>(h + sparse::kCapacity);
        grain_ = plat::LoadLe<uint64_t>(h + sparse::kGrainSize);
        numGtes_ = plat::LoadLe<uint32_t>(h + sparse::kNumGtes);
        const uint64_t rgd = plat::LoadLe<uint64_t>(h + sparse::kRgdOffset);
        const uint64_t gd = plat::LoadLe<uint64_t>(h + sparse::kGdOffset);
        overHead_ = plat::LoadLe<uint64_t>(h + sparse::kOverHead);
        if (version < 1 || version > 3) return kVmdkNotSupported;
        if ((flags & (sparse::kFlagCompressed | sparse::kFlagMarkers)) || plat::LoadLe<uint16_t>(h + sparse::kCompress))
            return kVmdkNotSupported;
        if (capacity_ == 0 || capacity_ > kMaxCapacity || grain_ < 8 || grain_ > 2048 || (grain_ & (grain_ - 1)) ||
            numGtes_ == 0 || numGtes_ > 65536 || gd == 0 || gd == ~uint64_t{0} || overHead_ == 0)
            return kVmdkCorrupt;
        struct stat st;
        if (::fstat(fd_.Get(), &st) != 0) return kVmdkFail;
        const uint64_t fileSectors = static_cast<uint64_t>(st.st_size) / kSector;
        const uint64_t numGts = DivUp(DivUp(capacity_, grain_), numGtes_);
        const uint64_t gdBytes = numGts * 4;
        if (gd + DivUp(gdBytes, kSector) > fileSectors) return kVmdkCorrupt;
        gte_.assign(numGts * numGtes_, 0);
        if (uint32_t rc = LoadTables(gd, numGts, fileSectors, &gtAt_, true)) return rc;
        if ((flags & sparse::kFlagRedundantGt) && rgd != 0) {
            if (rgd + DivUp(gdBytes, kSector) > fileSectors) return kVmdkCorrupt;
            if (uint32_t rc = LoadTables(rgd, numGts, fileSectors, &rgtAt_, false)) return rc;
        }
        next_ = std::max(overHead_, DivUp(static_cast<uint64_t>(st.st_size), kSector));
        return kVmdkOk;
    }

    uint64_t CapacitySectors() const override { return capacity_; }

    uint32_t Write(uint64_t sector, uint64_t count, const void* data) override {
        const auto* src = static_cast<const unsigned char*>(data);
        std::vector<uint64_t> dirty;  // grain tables touched by this call
        // A run of new whole grains, contiguous both in the data and at the file's end.
        uint64_t runFile = 0, runGrain = 0, runLen = 0;
        const unsigned char* runData = nullptr;
        auto flushRun = [&]() -> bool {
            if (runLen == 0) return true;
            if (!WriteAll(fd_.Get(), runData, runLen * grain_ * kSector, runFile * kSector)) return false;
            for (uint64_t i = 0; i < runLen; ++i) SetGte(runGrain + i, runFile + i * grain_, &dirty);
            runLen = 0;
            return true;
        };
        while (count > 0) {
            const uint64_t g = sector / grain_;
            const uint64_t within = sector % grain_;
            const uint64_t n = std::min(count, grain_ - within);
            const uint64_t bytes = n * kSector;
            const uint64_t at = gte_[g];
            if (at >= overHead_) {
                if (!flushRun() || !WriteAll(fd_.Get(), src, bytes, (at + within) * kSector)) return kVmdkFail;
            } else if (AllZero(src, bytes)) {
                // Reads of a grain never written give zeros already.
                if (!flushRun()) return kVmdkFail;
            } else if (n == grain_) {
                if (runLen > 0 && runGrain + runLen != g) {
                    if (!flushRun()) return kVmdkFail;
                }
                if (next_ + grain_ > 0xFFFFFFFFu) return kVmdkFail;
                if (runLen == 0) {
                    runFile = next_;
                    runGrain = g;
                    runData = src;
                }
                ++runLen;
                next_ += grain_;
            } else {
                if (!flushRun() || next_ + grain_ > 0xFFFFFFFFu) return kVmdkFail;
                std::vector<unsigned char> whole(grain_ * kSector, 0);
                std::memcpy(whole.data() + within * kSector, src, bytes);
                const uint64_t place = next_;
                if (!WriteAll(fd_.Get(), whole.data(), whole.size(), place * kSector)) return kVmdkFail;
                next_ += grain_;
                SetGte(g, place, &dirty);
            }
            src += bytes;
            sector += n;
            count -= n;
        }
        if (!flushRun()) return kVmdkFail;
        // The grains are written; now the table entries that point at them.
        for (uint64_t t : dirty) {
            const size_t len = numGtes_ * 4;
            std::vector<unsigned char> table(len);
            for (uint32_t i = 0; i < numGtes_; ++i)
                plat::StoreLe<uint32_t>(table.data() + i * 4, static_cast<uint32_t>(gte_[t * numGtes_ + i]));
            if (!WriteAll(fd_.Get(), table.data(), len, gtAt_[t] * kSector)) return kVmdkFail;
            if (!rgtAt_.empty() && !WriteAll(fd_.Get(), table.data(), len, rgtAt_[t] * kSector)) return kVmdkFail;
        }
        return kVmdkOk;
    }

    uint32_t Flush() override { return ::fdatasync(fd_.Get()) == 0 ? kVmdkOk : kVmdkFail; }

private:
    void SetGte(uint64_t g, uint64_t at, std::vector<uint64_t>* dirty) {
        gte_[g] = at;
        const uint64_t t = g / numGtes_;
        if (std::find(dirty->begin(), dirty->end(), t) == dirty->end()) dirty->push_back(t);
    }

    // Reads a grain directory and its tables. The primary copy fills gte_; the
    // redundant copy is only located (it is rewritten from gte_).
    uint32_t LoadTables(uint64_t dirSector, uint64_t numGts, uint64_t fileSectors, std::vector<uint64_t>* at,
                        bool primary) {
        std::vector<unsigned char> dir(numGts * 4);
        if (!ReadAll(fd_.Get(), dir.data(), dir.size(), dirSector * kSector)) return kVmdkCorrupt;
        at->resize(numGts);
        const uint64_t tableSectors = DivUp(uint64_t{numGtes_} * 4, kSector);
        std::vector<unsigned char> table(numGtes_ * 4);
        for (uint64_t t = 0; t < numGts; ++t) {
            const uint64_t s = plat::LoadLe<uint32_t>(dir.data() + t * 4);
            // A table that was never made would have to be made here; this
            // library's disks and the usual writers make them all up front.
            if (s == 0) return kVmdkNotSupported;
            if (s >= overHead_ || s + tableSectors > fileSectors) return kVmdkCorrupt;
            (*at)[t] = s;
            if (!primary) continue;
            if (!ReadAll(fd_.Get(), table.data(), table.size(), s * kSector)) return kVmdkCorrupt;
            for (uint32_t i = 0; i < numGtes_; ++i) {
                const uint64_t e = plat::LoadLe<uint32_t>(table.data() + i * 4);
                // 1 marks a grain that reads as zeros; anything else below the
                // data area would point into the metadata.
                if (e > 1 && e < overHead_) return kVmdkCorrupt;
                gte_[t * numGtes_ + i] = e;
            }
        }
        return kVmdkOk;
    }

    plat::UniqueFd fd_;
    uint64_t capacity_ = 0, grain_ = 0, overHead_ = 0, next_ = 0;
    uint32_t numGtes_ = 0;
    std::vector<uint64_t> gte_;           // every grain's sector (0 or 1: not allocated)
    std::vector<uint64_t> gtAt_, rgtAt_;  // sectors of the grain tables and their redundant copies
};

// "key=value" or "key = "value"" of a descriptor line.
bool DescriptorValue(const std::string& line, const char* key, std::string* value) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string k = line.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    if (k != key) return false;
    std::string v = line.substr(eq + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *value = v;
    return true;
}

uint32_t OpenDescriptor(const std::string& path, const std::string& text, std::unique_ptr<Disk>* out) {
    struct Extent {
        std::string access, type, file;
        uint64_t sectors = 0, offset = 0;
    };
    std::vector<Extent> extents;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string v;
        if (DescriptorValue(line, "parentCID", &v) && v != "ffffffff") return kVmdkNotSupported;
        if (line.rfind("RW ", 0) != 0 && line.rfind("RDONLY ", 0) != 0 && line.rfind("NOACCESS ", 0) != 0) continue;
        Extent e;
        char access[16] = {}, type[16] = {};
        unsigned long long sectors = 0, offset = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%15s %llu %15s %n", access, &sectors, type, &used) < 3) return kVmdkCorrupt;
        const size_t q1 = line.find('"', static_cast<size_t>(used));
        const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        if (q2 == std::string::npos) return kVmdkCorrupt;
        e.access = access;
        e.type = type;
        e.sectors = sectors;
        e.file = line.substr(q1 + 1, q2 - q1 - 1);
        if (std::sscanf(line.c_str() + q2 + 1, "%llu", &offset) == 1) e.offset = offset;
        extents.push_back(e);
    }
    if (extents.size() != 1) return extents.empty() ? kVmdkCorrupt : kVmdkNotSupported;
    const Extent& e = extents[0];
    if (e.access != "RW") return kVmdkFileAccess;
    // The extent lies beside its descriptor: one plain file name.
    if (e.file.empty() || e.file == "." || e.file == ".." || e.file.find_first_of("/\\") != std::string::npos)
        return kVmdkCorrupt;
    if (e.sectors == 0 || e.sectors > kMaxCapacity || e.offset > kMaxCapacity) return kVmdkCorrupt;
    const std::string extentPath = FolderOf(path) + e.file;
    plat::UniqueFd fd(::open(extentPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? kVmdkNotFound : kVmdkFileAccess;
    if (e.type == "FLAT") {
        *out = std::make_unique<FlatDisk>(std::move(fd), e.offset, e.sectors);
        return kVmdkOk;
    }
    if (e.type == "SPARSE") {
        auto disk = std::make_unique<SparseDisk>(std::move(fd));
        if (uint32_t rc = disk->Open()) return rc;
        *out = std::move(disk);
        return kVmdkOk;
    }
    return kVmdkNotSupported;
}

}  // namespace

uint32_t CreateDisk(const std::string& path, uint64_t capacitySectors, bool thick) {
    if (capacitySectors == 0 || capacitySectors > kMaxCapacity) return kVmdkInvalidArg;
    return thick ? CreateFlat(path, capacitySectors) : CreateSparse(path, capacitySectors);
}

uint32_t OpenDisk(const std::string& path, std::unique_ptr<Disk>* out) {
    out->reset();
    plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? kVmdkNotFound : kVmdkFileAccess;
    unsigned char magic[4] = {};
    if (!ReadAll(fd.Get(), magic, sizeof magic, 0)) return kVmdkCorrupt;
    if (plat::LoadLe<uint32_t>(magic) == kSparseMagic) {
        auto disk = std::make_unique<SparseDisk>(std::move(fd));
        if (uint32_t rc = disk->Open()) return rc;
        *out = std::move(disk);
        return kVmdkOk;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return kVmdkFail;
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxDescriptor) return kVmdkCorrupt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!ReadAll(fd.Get(), text.data(), text.size(), 0)) return kVmdkCorrupt;
    // Writers pad a descriptor file with zeros; the text ends at the first.
    text.resize(std::strlen(text.c_str()));
    return OpenDescriptor(path, text, out);
}

}  // namespace vmdk
