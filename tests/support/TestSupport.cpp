#include "support/TestSupport.h"

#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

TempRoot::TempRoot()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/test-tulo-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) oldCwd_ = cwd;
    oldRoot_ = Platform_Root();
    if (!path_.empty() && chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir " << path_;
    Platform_SetRoot(path_.c_str());
}

TempRoot::~TempRoot()
{
    if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    Platform_SetRoot(oldRoot_.c_str());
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

int RunUnprivileged(const std::function<int()>& body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(255);
        _exit(body() & 0xFF);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

namespace {

// One place the controller uses on the unit, and where its files are looked for in this run.
struct Watched {
    std::string shown;    // the machine's path, as named in a failure
    std::string scanned;  // the folder whose contents stand for it
    bool prefix;          // a name prefix ("/tmp/tulo" for "/tmp/tulo*"), not a folder
};

std::vector<Watched>& WatchList()
{
    static std::vector<Watched> list = {
        {"/etc/tulo", "/etc/tulo", false}, {"/mnt/Tulo", "/mnt/Tulo", false}, {"/tmp/tulo", "/tmp/tulo", true}};
    return list;
}

std::vector<std::string>* g_found;

int Collect(const char* path, const struct stat*, int, struct FTW*)
{
    g_found->push_back(path);
    return 0;
}

// Every path under the watched places, named as on the machine.
std::set<std::string> Snapshot()
{
    std::set<std::string> all;
    for (const Watched& w : WatchList()) {
        std::vector<std::string> tops = {w.scanned};
        if (w.prefix) {
            tops.clear();
            size_t slash = w.scanned.rfind('/');
            std::string folder = w.scanned.substr(0, slash), start = w.scanned.substr(slash + 1);
            if (DIR* d = opendir(folder.c_str())) {
                while (dirent* e = readdir(d))
                    if (strncmp(e->d_name, start.c_str(), start.size()) == 0) tops.push_back(folder + "/" + e->d_name);
                closedir(d);
            }
        }
        std::vector<std::string> found;
        g_found = &found;
        for (const std::string& top : tops) nftw(top.c_str(), Collect, 16, FTW_PHYS);
        g_found = nullptr;
        for (const std::string& p : found) all.insert(w.shown + p.substr(w.scanned.size()));
    }
    return all;
}

bool Below(const std::string& path, const std::string& folder)
{
    return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// Adds path to the list unless a path in it holds it already; paths it holds leave the list.
void AddOutermost(std::vector<std::string>* list, const std::string& path)
{
    for (const std::string& o : *list)
        if (o == path || Below(path, o)) return;
    std::erase_if(*list, [&](const std::string& o) { return Below(o, path); });
    list->push_back(path);
}

// What must stay as it is below folder when a layer is laid over it: whatever is mounted there,
// and the tree this program runs from (a build under /tmp), whose files keep their own rules
// (a running program cannot be opened for writing) instead of becoming private copies.
std::vector<std::string> KeptBelow(const std::string& folder, const std::string& cwd, const std::string& exe)
{
    std::vector<std::string> kept;
    std::istringstream info(ReadFileText("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, devs, root, point;
        fields >> id >> parent >> devs >> root >> point;
        if (Below(point, folder) && point.find('\\') == std::string::npos) AddOutermost(&kept, point);
    }
    for (const std::string& own : {cwd, exe})
        if (Below(own, folder)) AddOutermost(&kept, own.substr(0, own.find('/', folder.size() + 1)));
    return kept;
}

// Lays a private writable layer over folder: what the program writes there lands in the layer
// (under stage), and what it reads is the machine's folder. The kept paths below it are bound
// again on top, so that they are the machine's own.
bool Overlay(const std::string& folder, const std::string& stage, const std::vector<std::string>& kept)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string upper = stage + "/upper", work = stage + "/work", stash = stage + "/stash";
    for (const std::string& d : {stage, upper, work, stash})
        if (mkdir(d.c_str(), 0755) != 0) return false;
    for (size_t i = 0; i < kept.size(); i++) {
        std::string keep = stash + "/" + std::to_string(i);
        bool isDir = stat(kept[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (isDir ? mkdir(keep.c_str(), 0755) != 0 : !WriteFileText(keep, "")) return false;
        if (mount(kept[i].c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    }
    std::string options = "lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) return false;
    for (size_t i = 0; i < kept.size(); i++) {
        std::string keep = stash + "/" + std::to_string(i);
        if (mount(keep.c_str(), kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    }
    return true;
}

// Moves this process into a mount namespace of its own (see the header), with the private layers
// kept on a private "/dev/shm"; false, with the real folders watched, when that cannot be done.
// The working directory is entered again, so that it too lies in the private view.
bool Isolate()
{
    if (geteuid() != 0) return false;
    char cwd[4096], exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (!getcwd(cwd, sizeof cwd) || n <= 0) return false;
    exe[n] = 0;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string stage = "/dev/shm";
    if (mount("tmpfs", stage.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
    for (Watched& w : WatchList()) {
        const std::string place = w.shown.substr(0, w.shown.find('/', 1));  // "/etc" for "/etc/tulo"
        if (!Overlay(place, stage + place, KeptBelow(place, cwd, exe))) {
            fprintf(stderr, "test support: no private layer over %s; its real files are watched\n", place.c_str());
            continue;
        }
        w.scanned = stage + place + "/upper" + w.shown.substr(place.size());
    }
    return chdir(cwd) == 0;
}

class OutsideWriteGuard : public ::testing::EmptyTestEventListener {
public:
    explicit OutsideWriteGuard(std::set<std::string> known) : known_(std::move(known)) {}
    void OnTestEnd(const ::testing::TestInfo&) override { Check("this test"); }
    // Files that appear between tests (a suite's own set-up or tear-down) are reported too.
    void Check(const char* who)
    {
        for (const std::string& p : Snapshot()) {
            if (known_.insert(p).second) ADD_FAILURE() << who << " wrote outside its temporary folder: " << p;
        }
    }

private:
    std::set<std::string> known_;
};

class IsolationEnvironment : public ::testing::Environment {
public:
    // Runs inside RUN_ALL_TESTS, once the result printer is listening: the guard is appended
    // after it and so hears of a test's end first, while its failure still counts for the test.
    void SetUp() override
    {
        // Every controller a test runs, in this process or as a program, looks for devices on
        // loopback only; tests of discovery inside a network namespace of their own lift it.
        setenv("TULO_DISCOVERY", "loopback", 1);
        Isolate();
        guard_ = new OutsideWriteGuard(Snapshot());
        ::testing::UnitTest::GetInstance()->listeners().Append(guard_);
    }
    void TearDown() override
    {
        if (guard_) guard_->Check("the test program");
    }

private:
    OutsideWriteGuard* guard_ = nullptr;  // owned by the listener list
};

[[maybe_unused]] ::testing::Environment* const g_isolation =
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);

}  // namespace
