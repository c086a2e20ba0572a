// The image checker itself: its own tests build images from the documented
// layout, damage them one way at a time and expect each fault to be named.
#include <gtest/gtest.h>

#include "Image/tests/ImageChecker.h"

TEST(ImageChecker, FindsEveryKindOfDamageInBuiltImages) {
    const std::string script = nox_image_test::CheckerScript();
    const std::string selftest = script.substr(0, script.size() - 3) + "_selftest.py";
    std::string output;
    const int code = nox_image_test::RunAndCapture({"/usr/bin/python3", selftest}, {}, &output);
    EXPECT_EQ(code, 0) << output;
}

TEST(ImageChecker, RefusesAMissingImage) {
    const auto r = nox_image_test::RunImageCheckerHost("/nonexistent/disk0000000001.Nox");
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("FAULT"), std::string::npos) << r.output;
}
