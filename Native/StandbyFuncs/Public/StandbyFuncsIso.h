// The standby functions' ISO image builder (libStandbyFuncs.so): ISO 9660
// images with Joliet names, made from folders and files.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace IMAPIWrapper {

// An image under construction. Members return 0, 87 for a bad argument (an
// empty or missing path), or an HRESULT. Source folders are read as they are:
// symbolic links are kept as links (not followed, so no file outside a source
// folder enters the image) and devices, FIFOs and sockets are left out.
// Not for use by several threads at once.
class FileSystemImage {
public:
    FileSystemImage();
    ~FileSystemImage();
    FileSystemImage(const FileSystemImage&) = delete;
    FileSystemImage& operator=(const FileSystemImage&) = delete;

    // Media types only choose defaults here: every type gives the same image.
    DWORD SetMediaType(int mediaType);
    DWORD SetVolumeName(const std::wstring& name);
    // Adds the folder's tree under the image root; with includeBase the folder
    // itself (by its name), else its content.
    DWORD AddDirectory(const std::wstring& folder, bool includeBase);
    // Each folder in order; stops at the first failure and returns it.
    DWORD AddDirectory(const std::vector<std::wstring>& folders, bool includeBase);
    // Adds one file under the image root by its path without the root
    // ("C:\sub\b.txt" becomes sub\b.txt; folders on the way are made).
    DWORD AddFile(const std::wstring& file);
    DWORD AddFile(const std::vector<std::wstring>& files);
    // Writes the image file (replacing one that exists). A failed write
    // leaves no image file behind.
    DWORD CreateImage(const std::wstring& imageFile);

protected:
    DWORD Initialize();

private:
    void* image_ = nullptr;  // the image tree being built
    std::string volumeName_;
};

}  // namespace IMAPIWrapper

extern "C" {

// Writes imageFile holding the source folder (by its name) with its tree,
// named volumeName. The result is that of writing the image: a source folder
// that cannot be added still gives an image, without its files.
DWORD CreateIsoImage(const std::wstring& sourceFolder, const std::wstring& volumeName, const std::wstring& imageFile);

}  // extern "C"

#pragma GCC visibility pop
