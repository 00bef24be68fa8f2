// Stand-in for the unit's sysfs GPIO ("/sys/class/gpio") on a development machine: plain files
// under the controller's root folder that the controller opens as its push button and status
// LEDs, and that a person can press and look at.
#include <fcntl.h>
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

// The controller keeps a value file open and reads the byte at offset 0: the value is that one
// byte rewritten in place, never a truncated file that a read could find empty.
static bool WriteValue(const std::string& path, char value)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = pwrite(fd, &value, 1, 0) == 1;
    return close(fd) == 0 && written;
}

// The byte at offset 0: '0', '1', or '?' when it cannot be read.
static char ReadValue(const std::string& path)
{
    char c = '?';
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '?';
    if (pread(fd, &c, 1, 0) != 1) c = '?';
    close(fd);
    return c;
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
static int Press(const char* root, const char* timesText)
{
    char* end = nullptr;
    long times = timesText ? strtol(timesText, &end, 10) : 1;
    if (timesText && (!*timesText || *end || times < 1 || times > 100)) {
        fprintf(stderr, "gpio: TIMES must be a whole number from 1 to 100, not \"%s\"\n", timesText);
        return 2;
    }
    std::string value = Base(root) + "/gpio24/value";
    if (access(value.c_str(), W_OK) != 0) {
        fprintf(stderr, "gpio: no button line %s (gpio init ROOT, or scripts/run, makes the lines)\n", value.c_str());
        return 1;
    }
    for (long i = 0; i < times; i++) {
        if (!WriteValue(value, '1')) {
            fprintf(stderr, "gpio: cannot write %s\n", value.c_str());
            return 1;
        }
        usleep(200000);
        WriteValue(value, '0');
        usleep(200000);
    }
    printf("pressed %ld time(s)\n", times);
    return 0;
}

// The LEDs blink with 500 ms or 100 ms phases: sampled every 10 ms for 1200 ms, a slow blink
// changes at least twice and a fast one about twelve times.
static int Show(const char* root)
{
    std::string base = Base(root);
    if (access((base + "/gpio24/value").c_str(), R_OK) != 0) {
        fprintf(stderr, "gpio: no GPIO lines under %s (gpio init ROOT, or scripts/run, makes them)\n", base.c_str());
        return 1;
    }
    struct Led {
        const char* name;
        std::string path;
        char first, last;
        int changes;
    } leds[] = {{"led0 (gpio22, red)", base + "/gpio22/value", 0, 0, 0},
                {"led1 (gpio18)     ", base + "/gpio18/value", 0, 0, 0},
                {"led2 (gpio23)     ", base + "/gpio23/value", 0, 0, 0}};
    for (Led& led : leds) led.first = led.last = ReadValue(led.path);
    for (int i = 0; i < 120; i++) {
        usleep(10000);
        for (Led& led : leds) {
            char now = ReadValue(led.path);
            if (now != led.last) led.changes++;
            led.last = now;
        }
    }
    for (const Led& led : leds) {
        const char* state = led.changes >= 5  ? "blinking fast"
                            : led.changes > 0 ? "blinking slow"
                            : led.first == '1' ? "on"
                            : led.first == '0' ? "off"
                                               : "unreadable";
        printf("%s %s\n", led.name, state);
    }
    char button = ReadValue(base + "/gpio24/value");
    printf("button (gpio24)    %s\n", button == '1' ? "pressed" : button == '0' ? "released" : "unreadable");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "init") == 0) return Init(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "press") == 0) return Press(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (argc >= 3 && strcmp(argv[1], "show") == 0) return Show(argv[2]);
    printf("usage: gpio init ROOT | gpio press ROOT [TIMES] | gpio show ROOT\n"
           "Imitates the sysfs GPIO lines of the unit (LEDs on 18, 22, 23; button on 24) as plain\n"
           "files under ROOT/sys/class/gpio; show samples the LEDs for 1.2 s, so that a blinking one\n"
           "shows as blinking. It does not imitate edge interrupts, real export semantics or the\n"
           "kernel's refusal of a second export.\n");
    return argc >= 2 && strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
