// A cloud home with the test plug-in bound as the S3 vendor's plug-in and the
// real file-share plug-in, an account's error cache, statistics and throttle,
// and the session context that metadata objects take; plus small helpers
// for file parameters and byte patterns.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "CloudFileParams.h"
#include "CloudObject/CloudObject.h"
#include "CloudTestHome.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "Metadata/INodeMetadata.h"
#include "Stats/CloudStats.h"
#include "TestConnectorControl.h"
#include "Text.h"
#include "Throttle/BandwidthThrottle.h"

namespace tc = testconnector;

inline CloudFileParams MakeParams(int64_t chunkSize, uint32_t option = 0, const std::wstring& password = L"",
                                  int32_t algType = 3, int32_t cryptoApiType = 1) {
    CloudFileParams p;
    std::memset(&p, 0, sizeof p);
    p.ChunkSize = chunkSize;
    p.Option = option;
    plat::ToU16Field(password, p.EncryptionPassword, kCloudFilePasswordUnits);
    p.AlgType = algType;
    p.CryptoApiType = cryptoApiType;
    return p;
}

inline std::string Pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    // Compressible but not trivial: runs of random bytes.
    for (size_t i = 0; i < n;) {
        char c = static_cast<char>(rng());
        size_t run = 1 + rng() % 8;
        for (size_t k = 0; k < run && i < n; ++k) bytes[i++] = c;
    }
    return bytes;
}

class CloudFileTest : public CloudHomeTest {
public:
    void SetUp() override {
        CloudHomeTest::SetUp();
        tc::Reset();
        Link("libTestConnector.so", "libS3Connector.so");
        Link("libShareConnector.so", "libShareConnector.so");
        ASSERT_EQ(0, m_object.InitWithDocument(kVendorAmazonS3, L"<doc/>"));
        m_errorCache.SetProviderToken(L"token");
        ASSERT_EQ(0, m_errorCache.SetCacheFolder(L"fs-id"));
        m_context.cloudObject = &m_object;
        m_context.errorCache = &m_errorCache;
        m_context.log = CGLLog::Instance();
        m_context.throttle = &m_throttle;
        m_throttle.Init(CGLLog::Instance());
    }
    void TearDown() override {
        m_errorCache.Close();
        m_object.ReleasePlugin();
        CloudHomeTest::TearDown();
    }
    void Link(const std::string& built, const std::string& as) {
        std::string target = nox_test::ProgramFolder() + "/" + built;
        ASSERT_EQ(0, symlink(target.c_str(), (m_home + "/" + as).c_str())) << as;
    }
    std::unique_ptr<CINodeMetadata> NewMetadata() { return std::make_unique<CINodeMetadata>(m_context); }
    // The context as a session on the account "token" has it, its deletes
    // following the switch.
    void UseSessionOf(uint8_t* immediateDelete) {
        m_context.immediateDelete = immediateDelete;
        m_context.providerToken = L"token";
    }
    std::string Object(const std::wstring& name) {
        std::string bytes;
        EXPECT_TRUE(tc::GetObjectBytes(name, &bytes)) << plat::ToUtf8(name);
        return bytes;
    }
    // The whole file read back through a metadata object.
    std::string ReadAll(CINodeMetadata& meta) {
        std::string out(meta.GetFileSize(), '\0');
        uint64_t done = 0;
        EXPECT_EQ(0, meta.ReadChunks(reinterpret_cast<uint8_t*>(out.data()), 0, out.size(), &done, nullptr));
        EXPECT_EQ(out.size(), done);
        return out;
    }
    int Write(CINodeMetadata& meta, uint64_t position, const std::string& bytes) {
        std::list<std::wstring> names;
        uint64_t done = 0;
        return meta.WriteChunks(reinterpret_cast<const uint8_t*>(bytes.data()), position, bytes.size(), &done, &names,
                                nullptr);
    }

    CCloudObject m_object;
    CCloudErrorManagement_V2 m_errorCache;
    CBandwidthThrottle m_throttle;
    CloudSessionContext m_context;
};
