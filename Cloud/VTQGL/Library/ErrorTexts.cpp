#include "Library/ErrorTexts.h"

#include <iterator>

namespace {

// Texts as callers have always received them, spelling included.
constexpr CloudErrorText kTexts[] = {
    {0, u"No Error.", 2},
    {1, u"Expected download size and actual download size from cloud is not equal. Provider Issues.", 1},
    {2, u"Library Initialization failed.", 1},
    {3, u"Invalid Handle.", 1},
    {4, u"Trying to read the data beyond the file size.", 1},
    {6, u"File is opened in read mode.", 1},
    {7, u"Directory doesn't exist.", 1},
    {8, u"Parent directory does not exist.", 1},
    {9, u"Failed to create file metadata.", 1},
    {10, u"Invalid Path.", 1},
    {11, u"Add provider failed.", 1},
    {12, u"Invalid provider token.", 1},
    {13, u"Invalid session token.", 1},
    {14, u"File is used by other process or thread.", 1},
    {15, u"Issue with provider.", 1},
    {16, u"Plugin library does not exist.", 1},
    {17, u"End of enmeration reached.", 2},
    {18, u"Cloud object not present in cloud.", 1},
    {19, u"File already exist.", 2},
    {20, u"Create root directory.", 2},
    {21, u"Create root directory.", 2},
    {22, u"Root Directory already exist.", 2},
    {23, u"Directory not empty.", 3},
    {24, u"Encryption/Decryption failed.", 1},
    {25, u"Certificate data buffer empty.", 1},
    {26, u"Invalid Path.", 1},
    {27, u"Encryption Password empty.", 1},
    {28, u"Encryption API missing.", 1},
    {29, u"Encryption Algorithm mmissing.", 1},
    {30, u"Decryption failed.", 1},
    {31, u"Provider in use.", 3},
    {32, u"The ProviderInformation.xml file is corrupted.", 1},
    {100, u"Directory already exist.", 2},
    {131, u"Trying to set incorrect file position.", 1},
    {166, u"The network is not present or not started. ", 1},
    {202, u"File not found.", 1},
    {300, u"Drive Created.", 2},
    {301, u"Drive already created.", 2},
    {400, u"Provider/Profile not available.", 1},
    {401, u"End of provider enumeration reached.", 2},
    {402, u"Provider not supported.", 1},
    {403, u"Provider already added.", 1},
    {404, u"Proxy Authentication error.", 1},
    {405, u"Cloud Vendor certificate error.", 1},
    {406, u"Issue with provider or network.", 1},
    {407, u"Access denied error.", 1},
    {408, u"Cloud vendor service is not available.", 1},
    {409, u"Provider error.", 1},
    {410, u"VTQ internal error.", 1},
    {411, u"Error occurred in Compression.", 1},
    {412, u"Failed to connect server.", 1},
    {413, u"Invalid Chunk Size.", 1},
    {414, u"Invalid Provider type.", 1},
    {415, u"Invalid Bucket Name.", 1},
    {416, u"Object not available.", 1},
    {417, u"Invalid Destination Path.", 1},
    {420, u"The machine time is not synched with GMT.", 1},
    {421, u"Maximum number of buckets reached.", 1},
    {425, u"The file is being deleted. Retry after some time.", 1},
    {426, u"", 1},
    {428, u"Stored data in this account has exceeded the limitation.", 1},
    {429, u"Invalid storage key.", 1},
    {601, u"There is not enough space on the disk. ", 1},
    {602,
     u"Multiple connections to a server or shared resource by the same user, using more than one user name, "
     u"are not allowed. Disconnect all previous connections to the server or shared resource and try again.. ",
     1},
    {603, u"The specified user name is invalid. ", 1},
    {604, u"The specified network password is not correct. ", 1},
    {-555, u"Unexpected error.", 1},
    {-777, u"Library is not registered with local registry.", 1},
};

}  // namespace

const CloudErrorText* FindCloudErrorText(int32_t code) {
    for (const CloudErrorText& entry : kTexts)
        if (entry.code == code) return &entry;
    return nullptr;
}
