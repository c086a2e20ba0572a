// Compound files through libgsf. Writing builds the file's tree in libgsf's
// compound-file writer over a memory sink; Commit closes the tree and writes
// the bytes through the files layer. Reading parses the file's bytes, read
// whole up to kMaxStorageFileSize, in memory.
#include "StructuredStorage.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <mutex>
#include <string>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Xml.h"

#pragma GCC visibility pop

namespace plat::stg {

namespace {

// Threads may arrive here together: call_once lets one run gsf_init and holds the others back
// until it has returned, so no caller goes on to libgsf before it is initialised.
void InitGsf() {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

// One GObject reference.
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller already owns, without adding one, so the object passed in
    // must not be unreferenced elsewhere.
    explicit GRef(gpointer object) : object_(object) {}
    ~GRef() { Reset(); }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    void Reset(gpointer object = nullptr) {
        if (object_) g_object_unref(object_);
        object_ = object;
    }
    gpointer get() const { return object_; }

private:
    gpointer object_ = nullptr;
};

// Applied to a new element's name before it reaches libgsf. The length counts wchar_t elements, so
// a name of 31 passes and one of 32 fails. The loop also refuses an embedded null, which would cut
// the name short once it is passed on as c_str().
bool ValidName(const std::wstring& name) {
    if (name.empty() || name.size() > kMaxElementName) return false;
    for (wchar_t c : name)
        if (c == L'/' || c == L'\\' || c == L':' || c == L'!' || c == 0) return false;
    return true;
}

}  // namespace

// A storage or a stream: in write mode a GsfOutput (a GsfOutfile for a
// storage), in read mode a GsfInput (a GsfInfile for a storage). Writers are
// closed when released, so that a parent is always closed after its children.
class Node {
public:
    Node(gpointer object, bool writing) : object_(object), writing_(writing) {}
    ~Node() {
        // Commit may already have closed the root, so the state is tested first to avoid a second
        // close. The close runs in this body, before object_ drops its reference, while the output
        // still exists.
        if (writing_ && object_.get() && !gsf_output_is_closed(GSF_OUTPUT(object_.get())))
            gsf_output_close(GSF_OUTPUT(object_.get()));
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool writing() const { return writing_; }
    GsfOutput* output() const { return GSF_OUTPUT(object_.get()); }
    GsfInput* input() const { return GSF_INPUT(object_.get()); }

private:
    GRef object_;
    bool writing_;
};

struct Storage::FileState {
    std::wstring path;
    GRef sink;          // the memory output under the root (write mode)
    std::string bytes;  // the file's bytes, which the memory input reads (read mode)
    // Declared after bytes, so it is destroyed before them: the memory input points into bytes and
    // must not outlast them.
    GRef source;
    bool committed = false;
};

// ---- Stream ---------------------------------------------------------------------------------------

Stream::Stream(std::unique_ptr<Node> node) : node_(std::move(node)) {}
Stream::~Stream() = default;

HRESULT Stream::Write(const void* data, size_t length) {
    if (!node_->writing()) return STG_E_INVALIDFUNCTION;
    // An empty write succeeds before data is looked at, so a null pointer with length 0 is
    // accepted.
    if (length == 0) return S_OK;
    if (!data) return E_INVALIDARG;
    return gsf_output_write(node_->output(), length, static_cast<const guint8*>(data)) ? S_OK : STG_E_WRITEFAULT;
}

HRESULT Stream::Read(void* buffer, size_t length, size_t* read) {
    // Set before the checks, so a caller that ignores the result still sees 0 bytes after a
    // failure.
    if (read) *read = 0;
    if (node_->writing()) return STG_E_INVALIDFUNCTION;
    if (!buffer || !read) return E_INVALIDARG;
    const gsf_off_t remaining = gsf_input_remaining(node_->input());
    if (remaining < 0) return STG_E_READFAULT;
    // gsf_input_read fails when asked for more than is left, so the request is cut first. With 100
    // bytes left and a length of 4096, n is 100, and the next call returns S_OK with 0.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(remaining)));
    if (n == 0) return S_OK;
    if (!gsf_input_read(node_->input(), n, static_cast<guint8*>(buffer))) return STG_E_READFAULT;
    *read = n;
    return S_OK;
}

uint64_t Stream::Size() const {
    const gsf_off_t size = node_->writing() ? gsf_output_size(node_->output()) : gsf_input_size(node_->input());
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// ---- Storage --------------------------------------------------------------------------------------

Storage::Storage(std::unique_ptr<Node> node, std::shared_ptr<FileState> file)
    : node_(std::move(node)), file_(std::move(file)) {}

Storage::~Storage() = default;

HRESULT Storage::CreateFile(const std::wstring& path, std::unique_ptr<Storage>* out) {
    if (!out || path.empty()) return E_INVALIDARG;
    out->reset();
    InitGsf();
    auto file = std::make_shared<FileState>();
    file->path = path;
    // FileState keeps its own reference to the sink, because Commit reads the finished bytes from
    // it after the root has been closed.
    file->sink.Reset(gsf_output_memory_new());
    if (!file->sink.get()) return E_OUTOFMEMORY;
    GsfOutfile* root = gsf_outfile_msole_new(GSF_OUTPUT(file->sink.get()));
    if (!root) return E_OUTOFMEMORY;
    // The Node takes over root's reference. Nothing has touched path yet: a root released without
    // Commit is closed into memory and leaves no file.
    out->reset(new Storage(std::make_unique<Node>(root, true), std::move(file)));
    return S_OK;
}

HRESULT Storage::OpenFile(const std::wstring& path, std::unique_ptr<Storage>* out) {
    if (!out || path.empty()) return E_INVALIDARG;
    out->reset();
    InitGsf();
    auto file = std::make_shared<FileState>();
    file->path = path;
    const DWORD rc = xml::ReadBounded(path, kMaxStorageFileSize, &file->bytes);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return STG_E_FILENOTFOUND;
    if (rc) return HRESULT_FROM_WIN32(rc);
    if (file->bytes.empty()) return STG_E_DOCFILECORRUPT;
    // FALSE leaves the buffer owned by file->bytes, and libgsf reads it in place. The string must
    // stay unchanged from here on; it sits in a FileState whose address does not move when the
    // shared_ptr does.
    file->source.Reset(gsf_input_memory_new(reinterpret_cast<const guint8*>(file->bytes.data()),
                                            static_cast<gsf_off_t>(file->bytes.size()), FALSE));
    if (!file->source.get()) return E_OUTOFMEMORY;
    GError* error = nullptr;
    GsfInfile* root = gsf_infile_msole_new(GSF_INPUT(file->source.get()), &error);
    if (error) g_error_free(error);
    if (!root) return STG_E_DOCFILECORRUPT;
    out->reset(new Storage(std::make_unique<Node>(root, false), std::move(file)));
    return S_OK;
}

HRESULT Storage::SetClassId(const uint8_t clsid[16]) {
    if (!clsid) return E_INVALIDARG;
    if (!node_->writing()) return STG_E_INVALIDFUNCTION;
    return gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(node_->output()), clsid) ? S_OK : STG_E_WRITEFAULT;
}

HRESULT Storage::GetClassId(uint8_t clsid[16]) const {
    if (!clsid) return E_INVALIDARG;
    if (node_->writing()) return STG_E_INVALIDFUNCTION;
    return gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(node_->input()), clsid) ? S_OK : STG_E_READFAULT;
}

HRESULT Storage::CreateStorage(const std::wstring& name, std::unique_ptr<Storage>* out) {
    if (!out) return E_INVALIDARG;
    out->reset();
    if (!node_->writing()) return STG_E_INVALIDFUNCTION;
    if (!ValidName(name)) return STG_E_INVALIDNAME;
    // TRUE asks for a folder, which can take children of its own; CreateStream passes FALSE for a
    // plain byte stream.
    GsfOutput* child = gsf_outfile_new_child(GSF_OUTFILE(node_->output()), ToUtf8(name).c_str(), TRUE);
    if (!child) return STG_E_WRITEFAULT;
    out->reset(new Storage(std::make_unique<Node>(child, true), file_));
    return S_OK;
}

HRESULT Storage::CreateStream(const std::wstring& name, std::unique_ptr<Stream>* out) {
    if (!out) return E_INVALIDARG;
    out->reset();
    if (!node_->writing()) return STG_E_INVALIDFUNCTION;
    if (!ValidName(name)) return STG_E_INVALIDNAME;
    GsfOutput* child = gsf_outfile_new_child(GSF_OUTFILE(node_->output()), ToUtf8(name).c_str(), FALSE);
    if (!child) return STG_E_WRITEFAULT;
    out->reset(new Stream(std::make_unique<Node>(child, true)));
    return S_OK;
}

namespace {

// The child of infile named name (without case), or null. A child storage is
// an infile with a child count of 0 or more; a stream has -1.
GsfInput* FindChild(GsfInfile* infile, const std::wstring& name, bool wantStorage) {
    const int count = gsf_infile_num_children(infile);
    for (int i = 0; i < count; ++i) {
        const char* childName = gsf_infile_name_by_index(infile, i);
        // Names come from libgsf as UTF-8 and are compared as wide text, so case folding also
        // covers letters beyond ASCII.
        if (!childName || !EqualsNoCase(FromUtf8(childName), name)) continue;
        GsfInput* child = gsf_infile_child_by_index(infile, i);
        if (!child) return nullptr;
        const bool isStorage = GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
        // The first name that matches settles the search: a child of the wrong kind is released
        // and reported as null, with no look at later ones. On success the reference goes to the
        // caller, which hands it to a Node.
        if (isStorage == wantStorage) return child;
        g_object_unref(child);
        return nullptr;
    }
    return nullptr;
}

}  // namespace

HRESULT Storage::OpenStorage(const std::wstring& name, std::unique_ptr<Storage>* out) {
    if (!out) return E_INVALIDARG;
    out->reset();
    if (node_->writing()) return STG_E_INVALIDFUNCTION;
    GsfInput* child = FindChild(GSF_INFILE(node_->input()), name, true);
    if (!child) return STG_E_FILENOTFOUND;
    out->reset(new Storage(std::make_unique<Node>(child, false), file_));
    return S_OK;
}

HRESULT Storage::OpenStream(const std::wstring& name, std::unique_ptr<Stream>* out) {
    if (!out) return E_INVALIDARG;
    out->reset();
    if (node_->writing()) return STG_E_INVALIDFUNCTION;
    GsfInput* child = FindChild(GSF_INFILE(node_->input()), name, false);
    if (!child) return STG_E_FILENOTFOUND;
    // The stream gets no share of file_, whose bytes back the parsed input, so a storage of the
    // file has to outlive it.
    out->reset(new Stream(std::make_unique<Node>(child, false)));
    return S_OK;
}

size_t Storage::ChildCount() const {
    if (node_->writing()) return 0;
    const int count = gsf_infile_num_children(GSF_INFILE(node_->input()));
    return count < 0 ? 0 : static_cast<size_t>(count);
}

HRESULT Storage::Commit() {
    if (!node_->writing() || !file_->sink.get() || file_->committed) return STG_E_INVALIDFUNCTION;
    // Set before the first step that can fail, so a failed Commit cannot be repeated on an output
    // that is already closed or half written.
    file_->committed = true;
    // Closing the root makes libgsf finish the compound file in the sink. The children must be
    // closed by then, which the release of their Nodes does.
    if (!gsf_output_close(node_->output())) return STG_E_WRITEFAULT;
    GsfOutput* sink = GSF_OUTPUT(file_->sink.get());
    if (!gsf_output_is_closed(sink)) gsf_output_close(sink);
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
    const gsf_off_t size = gsf_output_size(sink);
    if (!bytes || size <= 0) return STG_E_WRITEFAULT;
    const DWORD rc = WriteFileAtomicBytes(file_->path, bytes, static_cast<size_t>(size));
    return rc ? HRESULT_FROM_WIN32(rc) : S_OK;
}

}  // namespace plat::stg
