#include "support/TestSupport.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

TempRoot::TempRoot()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tulo-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) oldCwd_ = cwd;
    if (!path_.empty() && chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir " << path_;
    Platform_SetRoot(path_.c_str());
}

TempRoot::~TempRoot()
{
    if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    Platform_SetRoot(nullptr);
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void DrivenClockTest::SetUp() { SystemClock_Drive(kWallStart, kMonoStart); }
void DrivenClockTest::TearDown() { SystemClock_UseReal(); }

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFileText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    return (bool)out;
}
