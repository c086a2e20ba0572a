// Records of the writer metadata exports: for the volumes of a backup, which
// components of an application writer have files outside those volumes; one
// cached writer of a writer metadata cache file.
#pragma once

#include <string>
#include <vector>

// One component of a writer with files outside the backed-up volumes.
struct ExcludedComponent {
    std::wstring name;                  // display name ("SQL2008:Sales", "Mailbox Database")
    std::vector<std::wstring> files;    // full file specifications outside the volumes, in the order found
    std::vector<std::wstring> volumes;  // mount points of the volumes holding them, no duplicates (without case)
};

// The excluded components of one writer.
struct WriterExcludedInfo {
    std::wstring writerName;  // "SQL Server", "Exchange Server", else the document's writer name
    std::wstring writerId;    // the writer class id, "{xxxxxxxx-...}" in lower case
    std::vector<ExcludedComponent> components;
    std::vector<std::wstring> volumes;  // union of the components' volumes, sorted ascending
};

namespace nsWriterMetadataManager {

// One writer of a writer metadata cache file.
struct WriterMetadataItem {
    std::wstring wsWriterID;         // the writer class id as text
    std::wstring wsWrtierName;       // the writer's name
    std::wstring wsInstanceName;     // the writer instance's name
    std::wstring wsMetadataContent;  // the whole writer metadata document

    bool operator==(const WriterMetadataItem&) const = default;
};

}  // namespace nsWriterMetadataManager
