// Stand-in for the unit's sysfs GPIO ("/sys/class/gpio") on a development machine: plain files
// under the controller's root folder that the controller opens as its push button and status
// LEDs, and that a person can press and look at.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const int kLines[] = {18, 22, 23, 24};  // LEDs 18, 22 (red), 23; button 24

static bool Write(const std::string& path, const char* text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fputs(text, f);
    return fclose(f) == 0;
}

static std::string Read(const std::string& path)
{
    char buf[16] = {};
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "?";
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    return buf;
}

static std::string Base(const char* root) { return std::string(root) + "/sys/class/gpio"; }

static int Init(const char* root)
{
    std::string base = Base(root);
    for (const std::string& dir : {std::string(root) + "/sys", std::string(root) + "/sys/class", base})
        mkdir(dir.c_str(), 0755);
    if (access((base + "/export").c_str(), F_OK) != 0) Write(base + "/export", "");
    for (int n : kLines) {
        std::string line = base + "/gpio" + std::to_string(n);
        if (access(line.c_str(), F_OK) == 0) continue;
        mkdir(line.c_str(), 0755);
        Write(line + "/direction", "in");
        Write(line + "/active_low", "0");
        Write(line + "/value", "0");
    }
    return 0;
}

// Presses the button: held 200 ms, released 200 ms, as many times as asked.
static int Press(const char* root, int times)
{
    std::string value = Base(root) + "/gpio24/value";
    for (int i = 0; i < times; i++) {
        if (!Write(value, "1")) return 1;
        usleep(200000);
        Write(value, "0");
        usleep(200000);
    }
    printf("pressed %d time(s)\n", times);
    return 0;
}

static int Show(const char* root)
{
    std::string base = Base(root);
    printf("led0 (gpio22, red) %s\nled1 (gpio18)      %s\nled2 (gpio23)      %s\nbutton (gpio24)    %s\n",
           Read(base + "/gpio22/value").c_str(), Read(base + "/gpio18/value").c_str(),
           Read(base + "/gpio23/value").c_str(), Read(base + "/gpio24/value").c_str());
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "init") == 0) return Init(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "press") == 0) return Press(argv[2], argc >= 4 ? atoi(argv[3]) : 1);
    if (argc >= 3 && strcmp(argv[1], "show") == 0) return Show(argv[2]);
    printf("usage: gpio init ROOT | gpio press ROOT [TIMES] | gpio show ROOT\n"
           "Imitates the sysfs GPIO lines of the unit (LEDs on 18, 22, 23; button on 24) as plain\n"
           "files under ROOT/sys/class/gpio. It does not imitate edge interrupts, real export\n"
           "semantics or the kernel's refusal of a second export.\n");
    return argc >= 2 && strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
