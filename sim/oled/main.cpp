// sim/oled/main.cpp
// Stand-in for the I/O board's serial I2C bridge with the SH1106 display and the knob behind
// it, on a pseudo-terminal. See --help.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../common/Pty.h"
#include "Png.h"

namespace {

const char* kHelp =
    "oled: stand-in for the I/O board's serial I2C bridge and the SH1106 display behind it.\n"
    "\n"
    "  oled run [--root DIR] [--log FILE]   run it; the controller's port DIR/dev/ttyUSB3 becomes a\n"
    "                                       link to the pty (DIR defaults to ./local)\n"
    "  oled png FILE [--scale N] [--root DIR]\n"
    "                                       write what the panel shows as a PNG (N pixels per\n"
    "                                       display pixel, default 4; a panel that is off is black)\n"
    "  oled text [--root DIR]               print what the panel shows as 64 lines of 128 characters,\n"
    "                                       '#' lit and '.' dark (the PNG's picture at scale 1)\n"
    "  oled knob +1|-1|+4|-4 [--root DIR]   turn the knob\n"
    "  oled press | release [--root DIR]    the knob's push button\n"
    "  oled click [MS] [--root DIR]         press, hold MS (default 100), release\n"
    "  oled restart [--root DIR]            the bridge restarts: announces itself again\n"
    "  oled silence on|off [--root DIR]     stop / resume answering writes (a lost ACK)\n"
    "\n"
    "Imitates: the bridge's frames (write, register read, read, keep-alive), its answers (0x2D ready,\n"
    "ACK 0x2F for the display at 0x78, NACK 0x2E for any other address, read replies of zeros), the\n"
    "knob and button event bytes, and the SH1106's RAM of 132 x 8 pages with page and column\n"
    "addressing, display on/off, start line, display offset, segment and COM remapping, inversion.\n"
    "It announces itself every 3 s until the controller speaks, and again after the controller has\n"
    "been silent for 3 s (a port closed and opened again).\n"
    "Does not imitate: the panel's timing, contrast, charge pump, scrolling, reads of the panel.\n";

std::string g_root = "local";
std::string Path(const char* rel) { return g_root + "/" + rel; }

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

constexpr uint8_t kDisplay = 0x78;
constexpr int kColumns = 132, kPages = 8;

// The controller's RAM and the settings that decide what the panel shows.
struct Panel {
    uint8_t ram[kPages][kColumns] = {};
    int page = 0, column = 0;
    bool on = false, invert = false, allOn = false, segRemap = false, comRemap = false;
    int startLine = 0, offset = 0, contrast = 0x80;
};

// Saved after changes for `oled png`: a magic word, the settings, the RAM.
constexpr char kMagic[8] = {'O', 'L', 'E', 'D', 'R', 'A', 'M', '1'};

struct Sim {
    int master = -1;
    FILE* log = stdout;
    Panel panel;
    bool dirty = true, silent = false;
    uint64_t lastHeard = 0, nextAnnounce = 0, saveAt = 0;
    bool heard = false;
    std::vector<uint8_t> frame;  // bytes of the frame being received
    struct Timed { uint64_t at; uint8_t byte; };
    std::deque<Timed> timed;     // input bytes to send later (click)
};

Sim g;

void SendByte(uint8_t b) {
    if (write(g.master, &b, 1) != 1) fprintf(g.log, "oled: could not send 0x%02X\n", b);
}

int ArgCount(uint8_t c) {
    switch (c) {
    case 0x81: case 0xA8: case 0xD3: case 0xD5: case 0xD9: case 0xDA: case 0xDB: case 0x8D: case 0x20: case 0xAD:
        return 1;
    default: return 0;
    }
}

struct CommandState {
    uint8_t command = 0;
    int argsLeft = 0;
} g_cmd;

void Command(uint8_t c) {
    Panel& p = g.panel;
    if (g_cmd.argsLeft) {
        g_cmd.argsLeft = 0;
        if (g_cmd.command == 0x81) p.contrast = c;
        if (g_cmd.command == 0xD3) p.offset = c & 0x3F;
        fprintf(g.log, "oled: command 0x%02X 0x%02X\n", g_cmd.command, c);
        return;
    }
    if ((g_cmd.argsLeft = ArgCount(c))) {
        g_cmd.command = c;
        return;
    }
    const char* what = nullptr;
    if (c <= 0x0F) p.column = (p.column & 0xF0) | c;
    else if (c <= 0x1F) p.column = (p.column & 0x0F) | (c & 0x0F) << 4;
    else if (c >= 0x40 && c <= 0x7F) p.startLine = c & 0x3F, what = "start line";
    else if (c >= 0xB0 && c <= 0xB7) p.page = c & 7;
    else if (c == 0xAE) p.on = false, what = "display off";
    else if (c == 0xAF) p.on = true, what = "display on";
    else if (c == 0xA0 || c == 0xA1) p.segRemap = c == 0xA1, what = "segment remap";
    else if (c == 0xC0 || c == 0xC8) p.comRemap = c == 0xC8, what = "COM scan";
    else if (c == 0xA6 || c == 0xA7) p.invert = c == 0xA7, what = "inversion";
    else if (c == 0xA4 || c == 0xA5) p.allOn = c == 0xA5, what = "entire display";
    else if (c == 0xE3) return;  // no operation: the controller's presence probe
    else what = "other";
    if (what) fprintf(g.log, "oled: command 0x%02X (%s)\n", c, what);
    g.dirty = true;
}

void Data(uint8_t b) {
    Panel& p = g.panel;
    if (p.column < kColumns) p.ram[p.page][p.column++] = b;
    g.dirty = true;
}

// One I2C write to the display: control bytes (Co, D/C) in front of commands or data.
void DisplayWrite(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t control = bytes[i++];
        const bool data = control & 0x40;
        if (control & 0x80) {
            if (i < n) data ? Data(bytes[i++]) : Command(bytes[i++]);
            continue;
        }
        for (; i < n; i++) data ? Data(bytes[i]) : Command(bytes[i]);
    }
}

// Bytes the controller sent: frames one after the other.
void Received(uint8_t b, uint64_t now) {
    g.lastHeard = now;
    g.heard = true;
    std::vector<uint8_t>& f = g.frame;
    if (f.empty()) {
        if (b == 0xFF || b == 0xFD || b == 0xFE) f.push_back(b);
        else if (b != 0x1F) fprintf(g.log, "oled: stray byte 0x%02X\n", b);
        return;
    }
    f.push_back(b);
    if (f[0] == 0xFF) {
        if (f.size() < 4 || f.size() < (size_t)f[1] + 4) return;
        const uint8_t address = f[2];
        if (f.back() != 0x1F) fprintf(g.log, "oled: write frame for 0x%02X ends in 0x%02X, not 0x1F\n", address, f.back());
        if (!g.silent) {
            if (address == kDisplay) DisplayWrite(f.data() + 3, f[1]);
            SendByte(address == kDisplay ? 0x2F : 0x2E);
        }
    } else {
        const size_t need = f[0] == 0xFD ? 4 : 3;
        if (f.size() < need) return;
        const uint8_t count = f.back();
        fprintf(g.log, "oled: read of %u bytes from 0x%02X\n", count, f[1]);
        if (!g.silent && count >= 1 && count <= 32) {
            SendByte(0x2C);
            SendByte(count);
            for (int i = 0; i < count; i++) SendByte(0);
        }
    }
    f.clear();
}

bool Save() {
    std::string tmp = Path("tmp/oled.ram.tmp"), path = Path("tmp/oled.ram");
    FILE* out = fopen(tmp.c_str(), "we");
    if (!out) return false;
    const Panel& p = g.panel;
    const uint8_t flags[] = {p.on, p.invert, p.allOn, p.segRemap, p.comRemap, (uint8_t)p.startLine, (uint8_t)p.offset,
                             (uint8_t)p.contrast};
    bool ok = fwrite(kMagic, sizeof kMagic, 1, out) == 1 && fwrite(flags, sizeof flags, 1, out) == 1 &&
              fwrite(p.ram, sizeof p.ram, 1, out) == 1;
    ok = fclose(out) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool Load(Panel* p) {
    FILE* in = fopen(Path("tmp/oled.ram").c_str(), "re");
    if (!in) return false;
    char magic[8];
    uint8_t flags[8];
    bool ok = fread(magic, sizeof magic, 1, in) == 1 && memcmp(magic, kMagic, 8) == 0 &&
              fread(flags, sizeof flags, 1, in) == 1 && fread(p->ram, sizeof p->ram, 1, in) == 1;
    fclose(in);
    if (!ok) return false;
    p->on = flags[0], p->invert = flags[1], p->allOn = flags[2], p->segRemap = flags[3], p->comRemap = flags[4];
    p->startLine = flags[5], p->offset = flags[6], p->contrast = flags[7];
    return true;
}

// What the 128 x 64 panel shows: its columns are the controller's columns 2..129.
bool Lit(const Panel& p, int x, int y) {
    if (!p.on) return false;
    if (p.allOn) return true;
    const int column = p.segRemap ? 129 - x : x + 2;
    const int line = ((p.comRemap ? 63 - y : y) + p.startLine + p.offset) & 63;
    const bool bit = p.ram[line >> 3][column] & (1 << (line & 7));
    return bit != p.invert;
}

bool LoadShown(Panel* p) {
    if (Load(p)) return true;
    fprintf(stderr, "oled: no display state under %s (is `oled run` running?)\n", g_root.c_str());
    return false;
}

int WritePng(const char* file, int scale) {
    Panel p;
    if (!LoadShown(&p)) return 1;
    if (scale < 1 || scale > 16) scale = 4;
    png::Image img;
    img.width = 128 * scale;
    img.height = 64 * scale;
    img.gray.assign((size_t)img.width * img.height, 0);
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            img.gray[(size_t)y * img.width + x] = Lit(p, x / scale, y / scale) ? 255 : 0;
    const std::string bytes = png::Encode(img);
    std::string tmp = std::string(file) + ".tmp";
    FILE* out = fopen(tmp.c_str(), "we");
    if (!out) return perror(file), 1;
    bool ok = fwrite(bytes.data(), bytes.size(), 1, out) == 1;
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), file) != 0) return perror(file), 1;
    return 0;
}

int WriteText() {
    Panel p;
    if (!LoadShown(&p)) return 1;
    std::string text;
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 128; x++) text.push_back(Lit(p, x, y) ? '#' : '.');
        text.push_back('\n');
    }
    return fwrite(text.data(), text.size(), 1, stdout) == 1 && fflush(stdout) == 0 ? 0 : 1;
}

void Control(const std::string& line, uint64_t now) {
    char word[32] = {}, arg[32] = {};
    sscanf(line.c_str(), "%31s %31s", word, arg);
    const std::string w = word, a = arg;
    fprintf(g.log, "oled: %s\n", line.c_str());
    if (w == "knob") {
        if (a == "+1") SendByte(0x0E);
        else if (a == "+4") SendByte(0x0F);
        else if (a == "-1") SendByte(0x0A);
        else if (a == "-4") SendByte(0x0B);
    } else if (w == "press") {
        SendByte(0x0C);
    } else if (w == "release") {
        SendByte(0x0D);
    } else if (w == "click") {
        const int ms = a.empty() ? 100 : atoi(arg);
        SendByte(0x0C);
        g.timed.push_back({now + (uint64_t)(ms > 0 ? ms : 0), 0x0D});
    } else if (w == "restart") {
        SendByte(0x2D);
    } else if (w == "silence") {
        g.silent = a == "on";
    }
}

int Run(const char* logPath) {
    if (logPath && !(g.log = fopen(logPath, "ae"))) return 1;
    setvbuf(g.log, nullptr, _IOLBF, 0);
    mkdir(g_root.c_str(), 0777);
    mkdir(Path("dev").c_str(), 0777);
    mkdir(Path("tmp").c_str(), 0777);
    const std::string port = Path("dev/ttyUSB3");
    int keep = -1;
    if ((g.master = wire::OpenLinkedPty(port, &keep)) < 0) return perror("oled: pty"), 1;
    const int control = wire::OpenControlFifo(Path("tmp/oled.ctl"));
    Save();
    fprintf(g.log, "oled: %s -> %s\n", port.c_str(), ptsname(g.master));
    signal(SIGPIPE, SIG_IGN);
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{g.master, POLLIN, 0}, {control, POLLIN, 0}};
        poll(fds, 2, 20);
        const uint64_t now = NowMs();
        uint8_t buf[1024];
        ssize_t n;
        while ((n = read(g.master, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; i++) Received(buf[i], now);
        wire::ReadControlLines(control, &pending, [&](const std::string& line) { Control(line, now); });
        while (!g.timed.empty() && now >= g.timed.front().at) {
            SendByte(g.timed.front().byte);
            g.timed.pop_front();
        }
        if (g.heard && now - g.lastHeard > 3000) g.heard = false;
        if (!g.heard && now >= g.nextAnnounce) {
            // Longer than the controller's keep-alive: its answer comes before the next one, which
            // it would take for a restart of the bridge.
            g.nextAnnounce = now + 3000;
            SendByte(0x2D);
        }
        if (g.dirty && now >= g.saveAt) {
            g.dirty = !Save();
            g.saveAt = now + 50;
        }
    }
    (void)keep;
}

int Client(const std::string& line) {
    if (wire::SendControlLine(Path("tmp/oled.ctl"), line)) return 0;
    fprintf(stderr, "oled: no display stand-in running under %s\n", g_root.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    const char* logPath = nullptr;
    int scale = 4;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) g_root = argv[++i];
        else if (a == "--log" && i + 1 < argc) logPath = argv[++i];
        else if (a == "--scale" && i + 1 < argc) scale = atoi(argv[++i]);
        else if (a == "--help" || a == "-h") return fputs(kHelp, stdout), 0;
        else args.push_back(a);
    }
    if (args.empty()) return fputs(kHelp, stderr), 2;
    if (args[0] == "run") return Run(logPath);
    if (args[0] == "png" && args.size() == 2) return WritePng(args[1].c_str(), scale);
    if (args[0] == "text" && args.size() == 1) return WriteText();
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    const std::string& w = args[0];
    if ((w == "knob" || w == "silence") && args.size() == 2) return Client(line);
    if ((w == "press" || w == "release" || w == "restart") && args.size() == 1) return Client(line);
    if (w == "click" && args.size() <= 2) return Client(line);
    fputs(kHelp, stderr);
    return 2;
}
