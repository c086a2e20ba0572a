#include "ParentPlace.h"

#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Log/LogStream.h"
#include "Text.h"

namespace {

// The host path of a Windows path, components resolved without case, without
// a trailing separator; empty when it does not map.
std::string HostFolder(const std::wstring& path) {
    std::string host;
    if (plat::MapPath(path, &host) != ERROR_SUCCESS) return std::string();
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    return host;
}

// True when folder holds a destination signature that is a plain file.
bool HoldsSignature(const std::wstring& folder) {
    plat::FileInfo info;
    if (plat::Fs().GetInfo(plat::JoinPath(folder, L"BackupDev.sig"), &info) != ERROR_SUCCESS) return false;
    return (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

void CParentPlace::LookUpFolders() {
    looked_ = true;
    const std::wstring own = plat::ParentPath(image_);
    std::wstring root;
    for (std::wstring folder = own; !folder.empty();) {
        if (HoldsSignature(folder)) {
            root = folder;
            break;
        }
        const std::wstring up = plat::ParentPath(folder);
        if (up == folder) break;
        folder = up;
    }
    std::vector<std::wstring> folders;
    if (!root.empty()) {
        folders.push_back(root);
        root_ = root;
    } else {
        // On no destination: <destination>\<base>\S<n>\image.
        std::wstring folder = own;
        for (int i = 0; i < 2; ++i) {
            const std::wstring up = plat::ParentPath(folder);
            if (up.empty() || up == folder) break;
            folder = up;
        }
        folders.push_back(folder);
    }
    for (const std::wstring& folder : folders) {
        std::string host = HostFolder(folder);
        if (!host.empty()) folders_.push_back(std::move(host));
    }
}

void CParentPlace::LookUpChain() {
    chainLooked_ = true;
    std::vector<std::wstring> chain;
    // A chain that cannot be read leaves the image's own destination alone.
    (void)BLIHelper::GetAllBackupDestinations(root_, chain);  // it logs its failures
    for (const std::wstring& folder : chain) {
        std::string host = HostFolder(folder);
        if (!host.empty()) folders_.push_back(std::move(host));
    }
}

// Whether host lies below folder, and when it does, whether every folder on
// the way is a real folder: a link there would lead out of the destination.
CParentPlace::Place CParentPlace::PlaceIn(const std::string& host, const std::string& folder, std::wstring* why) {
    const bool below = host.size() > folder.size() + 1 && host.compare(0, folder.size(), folder) == 0 &&
                       (folder == "/" || host[folder.size()] == '/');
    if (!below) return Place::Outside;
    for (size_t sep = host.find('/', folder.size() + 1); sep != std::string::npos; sep = host.find('/', sep + 1)) {
        const std::wstring step = plat::FromUtf8(host.substr(0, sep));
        plat::FileInfo info;
        if (plat::Fs().GetInfo(step, &info) != ERROR_SUCCESS) break;  // the open will not find the candidate
        if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !info.IsDirectory()) {
            if (why) *why = L"the folder " + step + L" on its way is a link or no folder";
            return Place::LinkOnTheWay;
        }
    }
    return Place::Inside;
}

bool CParentPlace::Holds(const std::wstring& candidate, std::wstring* why) {
    if (!looked_) LookUpFolders();
    const std::string host = HostFolder(candidate);
    for (size_t pass = 0; pass < 2; ++pass) {
        for (const std::string& folder : folders_) {
            const Place place = PlaceIn(host, folder, why);
            if (place == Place::Inside) return true;
            if (place == Place::LinkOnTheWay) return false;
        }
        // The image's own destination first; the rest of its chain only when needed.
        if (chainLooked_ || root_.empty()) break;
        LookUpChain();
    }
    if (why) {
        *why = L"it lies outside the destination chain of " + image_ + L" (";
        for (size_t i = 0; i < folders_.size(); ++i) *why += (i ? L", " : L"") + plat::FromUtf8(folders_[i]);
        *why += L")";
    }
    return false;
}
