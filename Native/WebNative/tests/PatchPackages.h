// Agent update packages as the update server's are built: an XML resource
// linked into a PE image by the mingw-w64 windres and ld.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "SignedImages.h"
#include "TestSupport.h"

namespace webnative_test {

inline constexpr const char* kWindres = "x86_64-w64-mingw32-windres";
inline constexpr const char* kLinker = "x86_64-w64-mingw32-ld";

inline bool PackageToolsInstalled() { return nox_test::ToolInstalled(kWindres) && nox_test::ToolInstalled(kLinker); }

// A version description as the agent's packages carry it.
inline const std::string kPatchDescription =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Products><Release MajorVersion=\"6\" MinorVersion=\"5\">"
    "<Package Id=\"NOX-PATCH-4200\" PublishedDate=\"2026-11-02\">"
    "<UpdateURL>https://updates.example/nox/4200.exe</UpdateURL>"
    "<UpdateVersionNumber>4200</UpdateVersionNumber>"
    "<Size>73400320</Size></Package></Release></Products>";

// A package in the folder with the bytes as resource id of type "XML"; its
// host path.
inline std::string MakePatchPackage(const std::string& folder, const std::string& name, const std::string& bytes,
                                    int id = 101) {
    const std::string payload = folder + "/" + name + ".bin";
    nox_test::WriteHostFile(payload, bytes);
    const std::string script = folder + "/" + name + ".rc";
    nox_test::WriteHostFile(script, std::to_string(id) + " XML \"" + payload + "\"\n");
    const std::string object = folder + "/" + name + ".o";
    const std::string image = folder + "/" + name + ".exe";
    std::string log;
    EXPECT_EQ(0, nox_test::RunProgram({kWindres, "--preprocessor=cat", script, "-O", "coff", "-o", object}, &log))
        << log;
    EXPECT_EQ(0, nox_test::RunProgram({kLinker, "-shared", "-e", "0", "-o", image, object}, &log)) << log;
    return image;
}

}  // namespace webnative_test
