// A private cloud home folder per test: <temp>/VTQ with its working area and
// the library log, created fresh, plus readers of what the log holds.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "TestSupport.h"
#include "Text.h"

class CloudHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        CGLLog::Release();
        CCloudGlobals::DestroyInstance();
        m_home = nox_test::MakeTempFolder("cloud");
        SetHomeFolder(plat::FromUtf8(m_home));
        CCloudGlobals::GetInstance()->CreateFolders(CGLLog::Instance());
    }
    void TearDown() override {
        CGLLog::Release();
        CCloudGlobals::DestroyInstance();
    }

    // The text of the current library log file (empty when none).
    std::wstring LogText() const {
        std::string bytes = nox_test::ReadHostFile(m_home + "/VTQ/Log/GLLog0.log");
        return plat::FromUtf16LeBytes(bytes.data(), bytes.size());
    }
    bool LogHas(const std::wstring& text) const { return LogText().find(text) != std::wstring::npos; }
    // Each of the lines is in the log (a failure names the one missing).
    void ExpectLogged(std::initializer_list<const wchar_t*> lines) const {
        const std::wstring log = LogText();
        for (const wchar_t* line : lines) EXPECT_NE(std::wstring::npos, log.find(line)) << plat::ToUtf8(line);
    }
    // Writes [section] key=value into VTQConfig.ini; the log reads its level at construction.
    void SetConfig(const std::string& content) {
        nox_test::WriteHostFile(m_home + "/VTQ/Config/VTQConfig.ini", content);
    }

    std::string m_home;  // host path of the cloud home folder
};
