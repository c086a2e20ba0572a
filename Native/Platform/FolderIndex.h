// The files layer's index of names folded to one case, per host folder, so
// that a name missing with its exact case is looked up without reading the
// whole folder each time (the engine creates every object under a new name in
// folders of many thousand files).
//
// An index is built by one read of the folder the first time a name of that
// folder is looked up without case, and is then kept up to date by the files
// layer's own creations, renames and deletions. Another process (or code that
// bypasses the files layer) may change the folder at any time, so an index is
// trusted only while the folder's device, inode, change and modification times
// are those recorded after the last change the layer knows of; on kernels
// with fine-grained change times every later change of the folder gives it a
// new change time once the recorded one has been read. A change someone else
// makes in the moment between the layer's check of the folder and its own
// change leaves one change time for both: an index is therefore read again
// once it is a second old. A name the index gives is checked to exist before
// it is returned. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::folder_index {

// The entry of folder whose name equals name without case (Yes, *actual is
// the entry's name as stored), none (No), or no such folder (NoFolder). UTF-8.
// folderFd, when not -1, is a descriptor of that folder just opened by its
// path (a walk beneath a root): the folder is then looked at through it, which
// spares a walk of the path for each stat; the calls below take it the same way.
enum class Found { Yes, No, NoFolder };
[[nodiscard]] Found FindNoCase(std::string_view folder, std::string_view name, std::string* actual, int folderFd = -1);

// Begins one look-up of a path: forgets which folder this thread's last
// look-up found trusted (see BeforeChange).
void NewLookup();

// Told by the files layer around each of its own changes of a folder entry.
// Before: checks the folder's index against the folder (dropping a stale one)
// so that a change made meanwhile by someone else is not taken for ours.
// After: records that name now exists (added) or is gone (!added), and that
// removed is gone (a rename within the folder), and the folder's new times.
// Each costs one stat of the folder when it has an index and nothing
// otherwise; BeforeChange none right after the thread's look-up of the name.
void BeforeChange(std::string_view folder, int folderFd = -1);
void AfterChange(std::string_view folder, std::string_view name, bool added,
                 std::optional<std::string_view> removed = std::nullopt, int folderFd = -1);

// Held by the files layer from before one of its own changes of a folder's
// entries until the change is recorded (BeforeChange, the change,
// AfterChange), and taken by FindNoCase: a look-up from another thread of the
// process then never meets the folder changed but the change not yet
// recorded, which it would take for someone else's and read the whole folder
// again. With two folders (a rename between them) both are held, taken in one
// order so that two such renames never wait on each other. A thread may take
// it again for a folder whose lock it holds.
class ChangeLock {
public:
    explicit ChangeLock(std::string_view folder);
    ChangeLock(std::string_view first, std::string_view second);
    ~ChangeLock();
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

private:
    size_t low_, high_;  // high_ == low_: one lock
};

// The folder part and the last component of a host path ("/a/b/c" -> "/a/b", "c"),
// as views of host (or of a constant: "/" and ".").
void SplitHostPath(std::string_view host, std::string_view* folder, std::string_view* name);

// Whether the two folders take one lock in ChangeLock (tests).
[[nodiscard]] bool SharesChangeLock(std::string_view a, std::string_view b);

// Forgets every index (tests).
void Reset();
// How many times a folder was read whole for its index (tests).
[[nodiscard]] uint64_t FolderReads();

}  // namespace plat::folder_index
