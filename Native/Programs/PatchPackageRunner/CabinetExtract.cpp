/*
 * Feeds a cabinet embedded in a larger file to libmspack through a table of callbacks, so the
 * library reads, writes and allocates through the functions here. ExtractCabinet fills one System
 * and hands its table to the library, which passes the same pointer back to Open; Open makes a
 * Stream for the cabinet window or for one output entry. The entry list is walked twice: first to
 * check names and sizes, then to make parent folders and extract. Open and Write can tell the
 * library just that they failed, so they leave causes in System, which ExtractCabinet reads after
 * each extract call to choose its result.
 */
#include "CabinetExtract.h"

#include <mspack.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BlockDevices.h"
#include "Text.h"

namespace runner {
namespace {

// The name under which the library opens the cabinet itself; every other
// name it opens is an entry to write.
constexpr char kCabinetName[] = "\x01payload cabinet";

struct System;

// One open file of the library: the cabinet (a window of the package) or an
// entry being written.
struct Stream {
    // Tells the two kinds apart: the cabinet uses base, size and in, an entry uses declared, owner
    // and out. Both use pos, counted from the start of the window or of the entry.
    bool input = false;
    uint64_t base = 0, size = 0, pos = 0;
    uint64_t declared = 0;    // an entry's declared size: nothing is written past it
    System* owner = nullptr;  // told when an entry runs past it
    plat::IFile* in = nullptr;
    std::unique_ptr<plat::IFile> out;
};

// The library's view of the files: the cabinet window and the entries below
// the folder. The first member makes a pointer to it a pointer to the
// library's table.
struct System {
    mspack_system table{};
    plat::IFile* file = nullptr;
    uint64_t offset = 0, size = 0;
    const plat::BeneathRoot* folder = nullptr;
    // Set by Open when an entry's file cannot be created, and cleared before each entry, so a
    // nonzero value belongs to the entry just tried.
    DWORD writeError = 0;
    uint64_t declared = 0;  // of the entry being extracted
    bool overrun = false;   // an entry's data ran past its declared size
};

// The library owns the returned Stream until it calls Close. Null reports a failed open, and the
// unique_ptr then frees the Stream.
mspack_file* Open(mspack_system* self, const char* filename, int mode) {
    System* sys = reinterpret_cast<System*>(self);
    auto stream = std::make_unique<Stream>();
    if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(filename, kCabinetName) == 0) {
        stream->input = true;
        stream->in = sys->file;
        stream->base = sys->offset;
        stream->size = sys->size;
        return reinterpret_cast<mspack_file*>(stream.release());
    }
    if (mode != MSPACK_SYS_OPEN_WRITE) return nullptr;
    // CreateNew makes a second entry of the same name fail here, which ends the run as
    // kWriteFailed and leaves the first file as it was.
    plat::OpenMode open = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
    open.share = 0;
    open.permissions = 0600;
    const DWORD rc = sys->folder->Open(plat::FromUtf8(filename), open, &stream->out);
    if (rc != 0) {
        sys->writeError = rc;
        return nullptr;
    }
    stream->declared = sys->declared;
    stream->owner = sys;
    return reinterpret_cast<mspack_file*>(stream.release());
}

// Deleting the Stream also lets go of the entry's file through out; the cabinet's in is borrowed
// from the caller and stays open.
void Close(mspack_file* file) { delete reinterpret_cast<Stream*>(file); }

int Read(mspack_file* file, void* buffer, int bytes) {
    Stream* s = reinterpret_cast<Stream*>(file);
    if (!s->input || bytes < 0) return -1;
    // Seek and Read keep pos within size for the cabinet, so this cannot wrap. With size 1000 and
    // pos 990, a request for 64 bytes reads 10; at pos 1000 it returns 0, the end of the file.
    const uint64_t left = s->size - s->pos;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(bytes)));
    size_t done = 0;
    if (want > 0 && s->in->ReadAt(s->base + s->pos, buffer, want, &done) != 0) return -1;
    s->pos += done;
    return static_cast<int>(done);
}

int Write(mspack_file* file, void* buffer, int bytes) {
    Stream* s = reinterpret_cast<Stream*>(file);
    if (s->input || bytes < 0) return -1;
    // The inner min keeps the subtraction from wrapping when a seek has put pos past the declared
    // size. With 100 declared and pos 96, a block of 8 exceeds the 4 left, so the whole block is
    // refused and none of it reaches the file.
    if (static_cast<uint64_t>(bytes) > s->declared - std::min(s->declared, s->pos)) {
        s->owner->overrun = true;
        return -1;
    }
    if (plat::WriteAll(*s->out, s->pos, buffer, static_cast<size_t>(bytes)) != 0) return -1;
    s->pos += static_cast<uint64_t>(bytes);
    return bytes;
}

int Seek(mspack_file* file, off_t offset, int mode) {
    Stream* s = reinterpret_cast<Stream*>(file);
    const int64_t from = mode == MSPACK_SYS_SEEK_START ? 0
                         : mode == MSPACK_SYS_SEEK_CUR ? static_cast<int64_t>(s->pos)
                         : mode == MSPACK_SYS_SEEK_END ? static_cast<int64_t>(s->size)
                                                       : -1;
    // An unknown mode gives -1 above and is refused here, before the offset is applied.
    if (from < 0) return -1;
    const int64_t to = from + static_cast<int64_t>(offset);
    // The cabinet ends where its resource ends.
    if (to < 0 || (s->input && static_cast<uint64_t>(to) > s->size)) return -1;
    s->pos = static_cast<uint64_t>(to);
    return 0;
}

off_t Tell(mspack_file* file) { return static_cast<off_t>(reinterpret_cast<Stream*>(file)->pos); }

void Message(mspack_file*, const char*, ...) {}
void* Alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void Free(void* buffer) { std::free(buffer); }
// The library passes the source first, memmove takes the destination first, hence the swapped
// arguments.
void Copy(void* from, void* to, size_t bytes) { std::memmove(to, from, bytes); }

// The folders an entry's name passes through, made below the folder.
DWORD MakeParents(const plat::BeneathRoot& folder, const std::wstring& name) {
    // For "a\\b\\c.txt" this makes "a", then "a\\b"; the last part is left for Open. A folder that
    // an earlier entry already made is no error.
    for (size_t at = name.find_first_of(L"\\/"); at != std::wstring::npos; at = name.find_first_of(L"\\/", at + 1)) {
        const DWORD rc = folder.CreateDirectory(name.substr(0, at), 0700);
        if (rc != 0 && rc != ERROR_ALREADY_EXISTS) return rc;
    }
    return 0;
}

struct Decompressor {
    mscab_decompressor* cab = nullptr;
    mscabd_cabinet* opened = nullptr;
    // The cabinet has to be closed while the decompressor that opened it still exists.
    ~Decompressor() {
        if (opened) cab->close(cab, opened);
        if (cab) mspack_destroy_cab_decompressor(cab);
    }
};

}  // namespace

bool IsSafeEntryName(const std::wstring& name) {
    if (!plat::IsContainedRelativePath(name)) return false;
    // No empty component either ("a\\b", a trailing separator): every part is a name.
    size_t start = 0;
    // The loop runs one step past the last character so that the final part is checked too. For
    // "a\\" start is 2 after the separator and i reaches 2 at the end, so the empty last part is
    // refused; an empty name fails at i = 0.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == L'\\' || name[i] == L'/') {
            if (i == start) return false;
            start = i + 1;
        }
    }
    return true;
}

CabinetResult ExtractCabinet(plat::IFile& file, uint64_t offset, uint64_t size, const plat::BeneathRoot& folder,
                             const CabinetBounds& bounds, std::wstring* why) {
    System sys;
    // The order follows the fields of mspack_system; the closing null is the end mark the library
    // requires.
    sys.table = mspack_system{Open, Close, Read, Write, Seek, Tell, Message, Alloc, Free, Copy, nullptr};
    sys.file = &file;
    sys.offset = offset;
    sys.size = size;
    sys.folder = &folder;
    // Declared after sys so that it is destroyed first: closing the cabinet still calls back
    // through sys.table.
    Decompressor d;
    d.cab = mspack_create_cab_decompressor(&sys.table);
    if (!d.cab) {
        *why = L"the cabinet decompressor cannot be made";
        return CabinetResult::kDamaged;
    }
    d.opened = d.cab->open(d.cab, kCabinetName);
    if (!d.opened) {
        *why = plat::Format(L"the payload is not a cabinet (error %d)", d.cab->last_error(d.cab));
        return CabinetResult::kDamaged;
    }
    // A member of a set can have entries whose data goes on in another cabinet, and just this one
    // is at hand.
    if (d.opened->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB)) {
        *why = L"the payload cabinet is part of a cabinet set";
        return CabinetResult::kDamaged;
    }
    // Every name and the declared sizes are checked before anything is written.
    uint64_t declared = 0;
    for (mscabd_file* f = d.opened->files; f; f = f->next) {
        // A missing name becomes an empty one, which IsSafeEntryName refuses; the second pass can
        // therefore use f->filename without testing it.
        const std::wstring name = plat::FromUtf8(f->filename ? f->filename : "");
        if (!IsSafeEntryName(name)) {
            *why = L"the cabinet entry \"" + name + L"\" leads out of the folder";
            return CabinetResult::kEscapingName;
        }
        declared += f->length;
    }
    if (declared > bounds.whole) {
        *why = plat::Format(L"its entries declare %llu bytes, more than the %llu bytes it may expand to",
                            static_cast<unsigned long long>(declared), static_cast<unsigned long long>(bounds.whole));
        return CabinetResult::kTooLarge;
    }
    uint64_t available = 0;
    if (!GetDiskFreeSpaceExW(folder.Root().c_str(), &available, nullptr, nullptr)) {
        *why = plat::Format(L"the free space of %s cannot be read (error %u)", folder.Root().c_str(),
                            static_cast<unsigned>(GetLastError()));
        return CabinetResult::kWriteFailed;
    }
    // Exactly as many bytes as are free still passes. The figure is a snapshot, so a disk that
    // fills up later shows as a write failure during extraction.
    if (declared > available) {
        *why = plat::Format(L"its entries declare %llu bytes, more than the %llu bytes free for them",
                            static_cast<unsigned long long>(declared), static_cast<unsigned long long>(available));
        return CabinetResult::kTooLarge;
    }
    for (mscabd_file* f = d.opened->files; f; f = f->next) {
        const std::wstring name = plat::FromUtf8(f->filename);
        if (const DWORD rc = MakeParents(folder, name)) {
            *why = plat::Format(L"the folder of the cabinet entry \"%s\" cannot be made (error %u)", name.c_str(),
                                static_cast<unsigned>(rc));
            return CabinetResult::kWriteFailed;
        }
        // Both must be set before extract, because the library calls Open from inside it and Open
        // copies declared into the new Stream.
        sys.writeError = 0;
        sys.declared = f->length;
        const int rc = d.cab->extract(d.cab, f, f->filename);
        // Tested before rc, since the refused write also comes back as a plain library error and
        // would otherwise be reported as kWriteFailed.
        if (sys.overrun) {
            *why = plat::Format(L"the cabinet entry \"%s\" holds more than its declared %u bytes", name.c_str(),
                                static_cast<unsigned>(f->length));
            return CabinetResult::kTooLarge;
        }
        if (rc == MSPACK_ERR_OK) continue;
        if (sys.writeError != 0) {
            *why = plat::Format(L"the cabinet entry \"%s\" cannot be written (error %u)", name.c_str(),
                                static_cast<unsigned>(sys.writeError));
            return CabinetResult::kWriteFailed;
        }
        *why = plat::Format(L"the cabinet entry \"%s\" does not unpack (error %d)", name.c_str(), rc);
        // A write that fails after the file was opened leaves writeError at 0, so here the
        // library's own code separates it from bad data.
        return rc == MSPACK_ERR_WRITE ? CabinetResult::kWriteFailed : CabinetResult::kDamaged;
    }
    return CabinetResult::kOk;
}

}  // namespace runner
