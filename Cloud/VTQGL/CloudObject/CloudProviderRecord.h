// CCloudProviderRecord: one cloud account ("provider") in memory, as the
// provider store keeps it and as CCloudObject::Init binds it to its plug-in.
#pragma once

#include <cstdint>
#include <string>

struct CCloudProviderRecord {
    int32_t VendorType = 0;  // CloudVendorType
    std::wstring VendorURL;
    std::wstring UserName;
    std::wstring UserPassword;
    std::wstring ReservedText1;
    const uint8_t* CertificateData = nullptr;  // borrowed, never owned or stored
    int32_t CertificateDataLength = 0;
    std::wstring CertificatePassword;
    std::wstring ReservedText2;
    std::wstring VendorPort;
    uint32_t ProviderFlags = 0;  // bit 0: the account uses no proxy
    std::wstring ProxyServerURL;
    std::wstring ProxyServerPort;
    std::wstring ProxyUserName;
    std::wstring ProxyPassword;
    std::wstring ProxyDomain;
    std::wstring ContainerName;
    std::wstring ReservedText3;
    std::wstring CertificatePath;  // for vendor type 4 (FileSystem): the destination folder
    uint32_t DestinationProperties = 0;
    std::wstring Region;
    std::wstring OwnerName;
};
