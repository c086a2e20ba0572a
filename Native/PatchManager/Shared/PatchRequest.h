// The parsed update request, as the update manager process hands it to a
// product plug-in's product manager: the message header and the requested
// products with their releases and packages. Texts are fixed buffers of the
// widths below, terminator included; longer values are cut when stored.
#pragma once

#include <cstdint>
#include <vector>

struct stRequestedPackage {
    wchar_t Id[50] = {};
};

struct stRequestedRelease {
    wchar_t MajorVersion[10] = {};
    wchar_t MinorVersion[10] = {};
    wchar_t ServicePack[10] = {};
    std::vector<stRequestedPackage> packages;
};

struct stRequestedProduct {
    wchar_t Name[50] = {};
    std::vector<stRequestedRelease> releases;
};

struct stRequest {
    wchar_t Id[50] = {};
    wchar_t Source[50] = {};
    wchar_t Type[30] = {};  // "UICommand" or "SchedulerCommand"
    int32_t Flags = 0;
    int32_t SequenceNumber = 0;
    int32_t Length = 0;
    wchar_t Command[30] = {};  // the command number as text: "101", "102"
    std::vector<stRequestedProduct> products;
};
