// The image is built with libisofs: an ISO 9660 tree (level 2) with a Joliet
// tree beside it, written through a burn source in 2048-byte blocks into the
// image file.
#include <stdint.h>  // libisofs.h needs the fixed-width types first

// The burn source is read here directly, without libburn.
#define LIBISOFS_WITHOUT_LIBBURN 1

#include <libisofs/libisofs.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "Errors.h"
#include "FileAccess.h"
#include "Files.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsIso.h"
#include "Text.h"

namespace IMAPIWrapper {
namespace {

constexpr int kIgnoreSpecial = 0x0F;  // FIFOs, sockets, block and character devices

// libisofs is set up once for the process and never torn down.
int LibraryReady() {
    static int rc = [] { return iso_init(); }();
    return rc;
}

DWORD ToCode(int isoError) {
    if (isoError == static_cast<int>(ISO_OUT_OF_MEM)) return static_cast<DWORD>(E_OUTOFMEMORY);
    if (isoError == static_cast<int>(ISO_NODE_NAME_NOT_UNIQUE))
        return static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    if (isoError == static_cast<int>(ISO_FILE_DOESNT_EXIST))
        return static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    if (isoError == static_cast<int>(ISO_FILE_ACCESS_DENIED))
        return static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    return static_cast<DWORD>(E_FAIL);
}

bool Exists(const std::wstring& path) {
    return !path.empty() && plat::CheckAccess(path, kAccessExists) == ERROR_SUCCESS;
}

// The folder (made when missing) for a path of folder names below dir.
int DirFor(IsoImage* image, IsoDir* dir, const std::vector<std::string>& names, IsoDir** out) {
    for (const std::string& name : names) {
        IsoNode* node = nullptr;
        if (iso_dir_get_node(dir, name.c_str(), &node) == 1) {
            if (iso_node_get_type(node) != LIBISO_DIR) return static_cast<int>(ISO_NODE_NAME_NOT_UNIQUE);
            dir = reinterpret_cast<IsoDir*>(node);
            continue;
        }
        IsoDir* made = nullptr;
        int rc = iso_image_add_new_dir(image, dir, name.c_str(), &made);
        if (rc < 0) return rc;
        dir = made;
    }
    *out = dir;
    return 1;
}

}  // namespace

FileSystemImage::FileSystemImage() = default;

namespace {
IsoImage* Tree(void* image) { return static_cast<IsoImage*>(image); }
}  // namespace

FileSystemImage::~FileSystemImage() {
    if (image_) iso_image_unref(Tree(image_));
}

DWORD FileSystemImage::Initialize() {
    if (image_) return ERROR_SUCCESS;
    int rc = LibraryReady();
    if (rc < 0) return ToCode(rc);
    IsoImage* made = nullptr;
    rc = iso_image_new("CDROM", &made);
    if (rc < 0) return ToCode(rc);
    image_ = made;
    iso_tree_set_follow_symlinks(made, 0);
    iso_tree_set_ignore_hidden(made, 0);
    iso_tree_set_ignore_special(made, kIgnoreSpecial);
    return ERROR_SUCCESS;
}

DWORD FileSystemImage::SetMediaType(int /*mediaType*/) { return Initialize(); }

DWORD FileSystemImage::SetVolumeName(const std::wstring& name) {
    DWORD rc = Initialize();
    if (rc != ERROR_SUCCESS) return rc;
    volumeName_ = plat::ToUtf8(name);
    iso_image_set_volume_id(Tree(image_), volumeName_.c_str());
    return ERROR_SUCCESS;
}

DWORD FileSystemImage::AddDirectory(const std::wstring& folder, bool includeBase) {
    DWORD init = Initialize();
    if (init != ERROR_SUCCESS) return init;
    if (!Exists(folder) || !plat::IsDirectory(folder)) return ERROR_INVALID_PARAMETER;
    std::string host;
    if (plat::MapPath(folder, &host) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    IsoDir* parent = iso_image_get_root(Tree(image_));
    if (includeBase) {
        std::string base = host.substr(host.find_last_of('/') + 1);
        if (base.empty()) return ERROR_INVALID_PARAMETER;
        int rc = DirFor(Tree(image_), parent, {base}, &parent);
        if (rc < 0) return ToCode(rc);
    }
    int rc = iso_tree_add_dir_rec(Tree(image_), parent, host.c_str());
    if (rc < 0) {
        GetModuleLog().Log(kLogError, static_cast<DWORD>(rc), L"FileSystemImage::AddDirectory(%s) failed, rc = 0x%08X",
                           folder.c_str(), static_cast<unsigned>(rc));
        return ToCode(rc);
    }
    return ERROR_SUCCESS;
}

DWORD FileSystemImage::AddDirectory(const std::vector<std::wstring>& folders, bool includeBase) {
    for (const std::wstring& f : folders) {
        DWORD rc = AddDirectory(f, includeBase);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD FileSystemImage::AddFile(const std::wstring& file) {
    DWORD init = Initialize();
    if (init != ERROR_SUCCESS) return init;
    if (!Exists(file)) return ERROR_INVALID_PARAMETER;
    // The name in the image: the path after its first separator ("C:\sub\b.txt"
    // gives sub\b.txt), or the whole path when there is none or it ends there.
    std::wstring name = file;
    size_t cut = file.find_first_of(L"\\/");
    if (cut != std::wstring::npos && cut + 1 < file.size()) name = file.substr(cut + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = name.size();
        std::wstring part = name.substr(start, end - start);
        if (!plat::IsSingleComponent(part)) return ERROR_INVALID_PARAMETER;
        parts.push_back(plat::ToUtf8(part));
        start = end + 1;
    }
    std::string host;
    if (plat::MapPath(file, &host) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
    std::string leaf = parts.back();
    parts.pop_back();
    IsoDir* dir = nullptr;
    int rc = DirFor(Tree(image_), iso_image_get_root(Tree(image_)), parts, &dir);
    if (rc >= 0) rc = iso_tree_add_new_node(Tree(image_), dir, leaf.c_str(), host.c_str(), nullptr);
    if (rc < 0) {
        GetModuleLog().Log(kLogError, static_cast<DWORD>(rc), L"FileSystemImage::AddFile(%s) failed, rc = 0x%08X",
                           file.c_str(), static_cast<unsigned>(rc));
        return ToCode(rc);
    }
    return ERROR_SUCCESS;
}

DWORD FileSystemImage::AddFile(const std::vector<std::wstring>& files) {
    for (const std::wstring& f : files) {
        DWORD rc = AddFile(f);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD FileSystemImage::CreateImage(const std::wstring& imageFile) {
    DWORD init = Initialize();
    if (init != ERROR_SUCCESS) return init;
    if (imageFile.empty()) return ERROR_INVALID_PARAMETER;
    CModuleLog& log = GetModuleLog();
    IsoWriteOpts* opts = nullptr;
    int rc = iso_write_opts_new(&opts, 0);
    if (rc < 0) return ToCode(rc);
    std::unique_ptr<IsoWriteOpts, void (*)(IsoWriteOpts*)> optsHolder(opts, iso_write_opts_free);
    iso_write_opts_set_iso_level(opts, 2);
    iso_write_opts_set_joliet(opts, 1);
    iso_write_opts_set_omit_version_numbers(opts, 2);  // Joliet names carry no ";1"
    burn_source* source = nullptr;
    rc = iso_image_create_burn_source(Tree(image_), opts, &source);
    if (rc < 0) {
        log.Log(kLogError, static_cast<DWORD>(rc), L"FileSystemImage::CreateImage, create image failed, rc = 0x%08X",
                static_cast<unsigned>(rc));
        return ToCode(rc);
    }
    auto freeSource = [](burn_source* s) {
        s->free_data(s);
        std::free(s);
    };
    std::unique_ptr<burn_source, decltype(freeSource)> sourceHolder(source, freeSource);

    std::unique_ptr<plat::IFile> file;
    DWORD code = plat::Fs().Open(imageFile, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &file);
    if (code != ERROR_SUCCESS) {
        // Reading the whole source lets libisofs' writer end before it is freed.
        unsigned char skip[2048];
        while (source->read_xt(source, skip, sizeof skip) == static_cast<int>(sizeof skip)) {
        }
        log.Log(kLogError, code, L"FileSystemImage::CreateImage, open %s failed, rc = %u", imageFile.c_str(), code);
        return static_cast<DWORD>(HRESULT_FROM_WIN32(code));
    }
    uint64_t offset = 0;
    unsigned char block[2048];
    while (true) {
        int n = source->read_xt(source, block, sizeof block);
        if (n == 0) break;
        if (n < 0) {
            code = static_cast<DWORD>(E_FAIL);
            break;
        }
        code = plat::WriteAll(*file, offset, block, static_cast<size_t>(n));
        if (code != ERROR_SUCCESS) {
            while (source->read_xt(source, block, sizeof block) == static_cast<int>(sizeof block)) {
            }
            code = static_cast<DWORD>(HRESULT_FROM_WIN32(code));
            break;
        }
        offset += static_cast<uint64_t>(n);
    }
    if (code == ERROR_SUCCESS) code = static_cast<DWORD>(HRESULT_FROM_WIN32(file->Sync()));
    file.reset();
    if (code != ERROR_SUCCESS) {
        log.Log(kLogError, code, L"FileSystemImage::CreateImage, write %s failed, rc = 0x%08X", imageFile.c_str(),
                code);
        (void)plat::Fs().Delete(imageFile);
    }
    return code;
}

}  // namespace IMAPIWrapper

extern "C" DWORD CreateIsoImage(const std::wstring& sourceFolder, const std::wstring& volumeName,
                                const std::wstring& imageFile) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        IMAPIWrapper::FileSystemImage image;
        (void)image.SetVolumeName(volumeName);
        (void)image.AddDirectory(sourceFolder, true);
        return image.CreateImage(imageFile);
    });
}
