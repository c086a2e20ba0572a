// Network adapters and their configurations through the instrumentation layer.
#pragma once

#include <string>

#include "WmiLayer.h"

class CNetworkAdapter {
public:
    CNetworkAdapter(const WmiLayer::WmiService& service, const WmiLayer::WmiObject& object)
        : service_(service), object_(object) {}
    // The first adapter whose Name matches name (a like filter).
    CNetworkAdapter(const WmiLayer::WmiService& service, const std::wstring& name);
    bool IsValid() const { return object_.IsValid(); }
    std::wstring Name() const { return object_.IsValid() ? object_.GetProperty(L"Name") : L""; }
    std::wstring DeviceID() const { return object_.IsValid() ? object_.GetProperty(L"DeviceID") : L""; }

private:
    WmiLayer::WmiService service_;
    WmiLayer::WmiObject object_;
};

class CAdapterConfig {
public:
    // The configuration associated with the adapter of that device id.
    CAdapterConfig(const WmiLayer::WmiService& service, const std::wstring& deviceId);
    bool IsValid() const { return object_.IsValid(); }
    const WmiLayer::WmiObject& Object() const { return object_; }
    const WmiLayer::WmiService& Service() const { return service_; }

private:
    WmiLayer::WmiService service_;
    WmiLayer::WmiObject object_;
};
