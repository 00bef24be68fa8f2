#include "Libs/Linux/Platform.h"

#include <gtest/gtest.h>

#include <string>

TEST(Platform, PathsResolveUnderTheRoot)
{
    Platform_SetRoot("/tmp/unit/");
    EXPECT_STREQ("/tmp/unit/etc/tulo/certs", Platform_Path("/etc/tulo/certs"));
    EXPECT_STREQ("/tmp/unit/dev/ttyUSB4", Platform_Path("/dev/ttyUSB4"));
    EXPECT_STREQ("", Platform_Path("relative/path"));
    std::string longPath = "/" + std::string(2000, 'x');
    char out[64];
    EXPECT_EQ(-1, Platform_ResolvePath(longPath.c_str(), out, sizeof(out)));
    Platform_SetRoot("/");
    EXPECT_STREQ("/proc/net/route", Platform_Path("/proc/net/route"));
    EXPECT_STREQ("/", Platform_Root());
    Platform_SetRoot(nullptr);
}
