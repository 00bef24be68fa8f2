// sim/board/main.cpp
// Stand-in for the I/O board's application firmware on a pseudo-terminal. See --help.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BoardWire.h"

using namespace boardwire;

namespace {

const char* kHelp =
    "board: stand-in for the I/O board's application firmware, on a pseudo-terminal.\n"
    "\n"
    "  board run [--root DIR] [--log FILE]   run the board; the controller's port DIR/dev/ttyUSB4\n"
    "                                        becomes a link to the pty (DIR defaults to ./local)\n"
    "  board set NAME VALUE [--root DIR]     set an input: DI1 1, AI1 21.5\n"
    "  board show [--root DIR]               print every peripheral with its values\n"
    "  board fault silence|corrupt|slow MS|off [--root DIR]\n"
    "                                        go silent, send one corrupt frame, answer MS late, recover\n"
    "  board count N [--root DIR]            the board now has N peripherals (its record is restamped)\n"
    "  board bootloader [--root DIR]         jump into the bootloader, keeping the application\n"
    "  board image VERSION FILE [bad]        write a firmware image of that version for this board\n"
    "                                        (bad: its digest does not match)\n"
    "  board fault drop-ack [N] | late-ack [N] | stop-at PERCENT | bad-verify [--root DIR]\n"
    "                                        the next N \"Programmed\" lost or 700 ms late, stop answering\n"
    "                                        at that progress, never match \"Verify\" (fault off clears)\n"
    "\n"
    "Imitates: link frames with their checks, the message header, heartbeats every second, the\n"
    "device record and version-3 peripheral records with newest-wins sync both ways, value\n"
    "messages (inputs every 5 s and on change, outputs taken from the controller), and the EEPROM\n"
    "reset: it answers \"EraseEEPROM\", goes down for 4 s, comes back with factory records stamped\n"
    "0 and offers them to the controller.\n"
    "Its bootloader (function \"VRN-BTL\"): heartbeats with the model (VRN-IO, model id 2) and the\n"
    "running version (--version V, 5 by default) in both modes; \"Erase\" drops the application and\n"
    "stays in the bootloader, \"Program\" appends a chunk (the same progress again replaces the last\n"
    "one), \"Verify\" checks count, FNV-1a and CRC-16 of what was programmed, \"Reboot\" starts the\n"
    "verified firmware, whose first four bytes are its version. In the bootloader the board sends no\n"
    "presence heartbeats, values or records.\n"
    "Does not imitate: real inputs, filters, encryption, a real MCU's flash or its timing.\n";

std::string g_root = "local";
std::string Path(const char* rel) { return g_root + "/" + rel; }

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}
uint64_t WallMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

constexpr uint64_t kFactoryStamp = 1700000000000ull;

struct Point {
    PeripheralRecord record;
    Value value;        // inputs: what the board measures; outputs: what the controller wrote
    uint64_t nextSend = 0;
};

struct Board {
    int master = -1;
    FILE* log = stdout;
    uint8_t ownId[16];
    uint16_t nextId = 1;
    DeviceRecord device;
    std::vector<Point> points;
    FrameReader reader;
    uint64_t nextHeartbeat = 0, downUntil = 0, slowMs = 0;
    bool silent = false, corruptNext = false, announce = false;
    struct Delayed { uint64_t at; Bytes frame; };
    std::vector<Delayed> delayed;
    Value controller;   // the controller's id, once heard
    Bootloader boot;
};

Board g;

void Factory(uint64_t stamp) {
    struct Def { const char* name; uint8_t type, id, direction; };
    static const Def defs[] = {
        {"DI1", 2, 1, 1}, {"DI2", 2, 2, 1}, {"DO1", 3, 1, 2}, {"DO2", 3, 2, 2}, {"AI1", 5, 1, 1}, {"AO1", 6, 1, 2},
        {"INT/RTC", 10, 0, 1}, {"INT/Knob", 9, 0, 2}, {"INT/Logo", 9, 1, 2}, {"INT/A5V_OUT_ENABLE", 4, 0, 2},
    };
    g.points.clear();
    for (const Def& d : defs) {
        Point p;
        p.record = {stamp, d.type, d.id, d.direction, 3, d.name, 0, DefaultSettings(d.type)};
        static const uint8_t kValueType[] = {tNONE, tBUFFER, tBOOL, tBOOL, tBOOL, tFLOAT, tFLOAT, tFLOAT, tBUFFER, tBUFFER, tUI64};
        p.value.type = kValueType[d.type];
        if (p.value.type == tBOOL) p.value = Value::Bool(false);
        if (p.value.type == tFLOAT) p.value = Value::Float(0);
        if (p.value.type == tUI64) p.value = Value::U64(WallMs());
        if (p.value.type == tBUFFER) p.value.raw = {0};
        g.points.push_back(p);
    }
    g.device = {stamp, (uint16_t)g.points.size(), 0, "stable"};
}

bool IsInput(const Point& p) { return p.record.direction == 1; }

std::string ValueText(const Value& v) {
    char t[64];
    switch (v.type) {
    case tBOOL: return v.number() ? "1" : "0";
    case tFLOAT: snprintf(t, sizeof t, "%g", (double)v.asFloat()); return t;
    case tUI64: snprintf(t, sizeof t, "%llu", (unsigned long long)v.number()); return t;
    case tBUFFER: {
        std::string s;
        for (size_t i = 1; i < v.raw.size(); i++) snprintf(t, sizeof t, "%02x", v.raw[i]), s += t;
        return s.empty() ? "-" : s;
    }
    default: return "-";
    }
}

void WriteState() {
    std::string text;
    char line[160];
    snprintf(line, sizeof line, "device saveTime %llu count %u fwTarget %d %s\n", (unsigned long long)g.device.saveTime,
             g.device.count, g.device.fwTarget, g.silent ? "(silent)" : g.downUntil ? "(rebooting)" : "");
    text += line;
    snprintf(line, sizeof line, "firmware %s v%u version %u %s\n", g.boot.model.c_str(), g.boot.modelID, g.boot.version,
             g.boot.mode == 1 ? "bootloader" : "application");
    text += line;
    for (size_t i = 0; i < g.points.size(); i++) {
        const Point& p = g.points[i];
        snprintf(line, sizeof line, "%2zu %-20s %-6s %s\n", i, p.record.name.c_str(), IsInput(p) ? "input" : "output",
                 ValueText(p.value).c_str());
        text += line;
    }
    std::string tmp = Path("tmp/board.state.tmp");
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return;
    fputs(text.c_str(), f);
    if (fclose(f) == 0) rename(tmp.c_str(), Path("tmp/board.state").c_str());
}

void SendFrame(const Bytes& frame) {
    if (g.silent || g.downUntil) return;
    Bytes f = frame;
    if (g.corruptNext && f.size() > 7) {
        f[f.size() - 1] ^= 0x5A;
        g.corruptNext = false;
    }
    size_t done = 0;
    while (done < f.size()) {
        ssize_t n = write(g.master, f.data() + done, f.size() - done);
        if (n > 0) done += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        else { pollfd p{g.master, POLLOUT, 0}; poll(&p, 1, 50); }
    }
}

void Send(Message m, bool answer = false) {
    if (!m.id.present()) m.id = Value::U16(g.nextId++);
    m.src = Value::Uuid(g.ownId);
    Bytes frame = Frame(kData, Encode(m));
    if (answer && g.slowMs) g.delayed.push_back({NowMs() + g.slowMs, frame});
    else SendFrame(frame);
}

Message Request(const char* method) {
    Message m;
    m.type = mRequest;
    m.method = Value::Text(method);
    return m;
}

void Respond(const Message& request, int8_t code, const Bytes& record) {
    Message r;
    r.type = mResponse;
    r.id = request.id;
    r.dst = request.src;
    r.body.push_back((uint8_t)code);
    r.body.insert(r.body.end(), record.begin(), record.end());
    Send(r, true);
}

void OfferRecords() {
    Message d = Request("Device");
    PutDevice(d.body, g.device);
    Send(d);
    for (size_t i = 0; i < g.points.size(); i++) {
        Message p = Request("Peripheral");
        Put(p.body, i, 2);
        PutPeripheral(p.body, g.points[i].record);
        Send(p);
    }
}

void OnDevice(const Message& m) {
    Reader r(m.body);
    DeviceRecord theirs;
    if (!GetDevice(r, theirs)) return Respond(m, -2, {});
    Bytes mine;
    if (theirs.count != g.device.count) {
        PutDevice(mine, g.device);
        return Respond(m, 3, mine);
    }
    if (theirs.saveTime > g.device.saveTime) {
        g.device.saveTime = theirs.saveTime, g.device.fwTarget = theirs.fwTarget, g.device.release = theirs.release;
        return Respond(m, 0, {});
    }
    if (theirs == g.device) return Respond(m, 1, {});
    PutDevice(mine, g.device);  // newer, or the same stamp over another record: ours holds
    Respond(m, 2, mine);
}

void OnPeripheral(const Message& m) {
    Reader r(m.body);
    uint16_t index;
    PeripheralRecord theirs;
    if (!r.GetT(index, 2) || index >= g.points.size() || !GetPeripheral(r, theirs)) return;
    PeripheralRecord& mine = g.points[index].record;
    if (theirs.saveTime > mine.saveTime) {
        uint8_t type = mine.type, direction = mine.direction, id = mine.id;
        mine = theirs;
        mine.type = type, mine.direction = direction, mine.id = id;  // the hardware does not change
        return Respond(m, 0, {});
    }
    if (theirs == mine) return Respond(m, 1, {});
    Bytes record;
    PutPeripheral(record, mine);
    Respond(m, 2, record);
}

void OnResponse(const Message& m) {
    // Answers to the board's own offers: a newer controller record is taken over.
    if (m.body.size() < 1 || (int8_t)m.body[0] != 2) return;
    Reader r(m.body.data() + 1, m.body.size() - 1);
    DeviceRecord d;
    if (GetDevice(r, d) && d.saveTime > g.device.saveTime && d.count == g.device.count) g.device = d;
}

// The updater's messages: the bootloader answers, and says in the log what it did.
void Bootload(const Message& m, uint64_t now) {
    const std::string method = m.method.text();
    const uint32_t chunks = g.boot.chunks, resent = g.boot.resent;
    const bool verified = g.boot.verified;
    std::vector<Message> answers, late;
    bool rebooted = false;
    g.boot.Handle(m, answers, late, rebooted);
    if (method == "Erase") fprintf(g.log, "board: bootloader: erased the application\n");
    if (g.boot.chunks != chunks && g.boot.chunks % 16 == 1)
        fprintf(g.log, "board: bootloader: chunk %u, %zu bytes\n", g.boot.chunks, g.boot.written.size());
    if (g.boot.resent != resent) fprintf(g.log, "board: bootloader: chunk %u again\n", g.boot.chunks);
    if (method == "Verify")
        fprintf(g.log, "board: bootloader: verify %s\n", g.boot.verified ? "matches" : verified ? "again" : "FAILED");
    if (rebooted) fprintf(g.log, "board: bootloader: reboot into %s, version %u\n",
                          g.boot.mode == 2 ? "the application" : "the bootloader (no application)", g.boot.version);
    if (g.boot.stopped && !g.silent) {
        fprintf(g.log, "board: bootloader: stops answering\n");
        g.silent = true;
    }
    for (Message& a : answers) Send(a);
    for (Message& a : late) {
        if (!a.id.present()) a.id = Value::U16(g.nextId++);
        a.src = Value::Uuid(g.ownId);
        g.delayed.push_back({now + 700, Frame(kData, Encode(a))});
    }
    WriteState();
}

void Handle(const Message& m, uint64_t now) {
    if (m.src.present()) g.controller = m.src;
    std::string method = m.method.text();
    if (m.function.text() == "VRN-BTL" || (method == "Reboot" && !m.function.present())) return Bootload(m, now);
    if (g.boot.mode == 1) return;  // the bootloader speaks nothing else
    if (m.type == mResponse) return OnResponse(m);
    if (m.type == mConfirmResponse) return;
    if (!m.method.present()) {
        Reader r(m.body);
        uint16_t index;
        Value v;
        if (!r.GetT(index, 2) || !GetValue(r, v) || index >= g.points.size()) return;
        Point& p = g.points[index];
        if (!IsInput(p) && !(p.value == v)) {
            fprintf(g.log, "board: %s := %s\n", p.record.name.c_str(), ValueText(v).c_str());
            p.value = v;
            WriteState();
        }
        return;
    }
    if (method == "Heartbeat") return;
    fprintf(g.log, "board: %s %s\n", m.type == mRequest ? "request" : "message", method.c_str());
    if (method == "Device") return OnDevice(m);
    if (method == "Peripheral") return OnPeripheral(m);
    if (method == "EraseEEPROM") {
        Respond(m, 0, {});
        fprintf(g.log, "board: erasing its EEPROM, back in 4 s\n");
        g.downUntil = now + 4000;
        Factory(0);
        g.announce = true;
        WriteState();
    }
}

void SendValue(size_t index, Point& p, uint64_t now) {
    Message m;
    m.type = mUnAck;
    Put(m.body, index, 2);
    if (p.record.type == 10) p.value = Value::U64(WallMs());
    PutValue(m.body, p.value);
    Send(m);
    p.nextSend = now + 5000;
}

void Command(const std::string& line, uint64_t now) {
    char name[64] = {}, arg[64] = {};
    int n = sscanf(line.c_str(), "%63s %63s", name, arg);
    if (n < 1) return;
    std::string cmd = name;
    if (cmd == "bootloader") {
        g.boot.mode = 1;
        fprintf(g.log, "board: into the bootloader, application kept\n");
        WriteState();
        return;
    }
    if (cmd == "set" || cmd == "fault" || cmd == "count") {
        char a2[64] = {};
        sscanf(line.c_str(), "%*s %63s %63s", arg, a2);
        if (cmd == "fault") {
            std::string f = arg;
            const int count = a2[0] ? atoi(a2) : 1;
            if (f == "silence") g.silent = true;
            else if (f == "off") {
                g.silent = false, g.slowMs = 0;
                g.boot.dropAcks = g.boot.lateAcks = 0, g.boot.stopAt = -1, g.boot.badVerify = false, g.boot.stopped = false;
            }
            else if (f == "drop-ack") g.boot.dropAcks = count;
            else if (f == "late-ack") g.boot.lateAcks = count;
            else if (f == "stop-at") g.boot.stopAt = (float)atof(a2);
            else if (f == "bad-verify") g.boot.badVerify = true;
            else if (f == "corrupt") g.corruptNext = true;
            else if (f == "slow") g.slowMs = strtoull(a2, nullptr, 10);
            fprintf(g.log, "board: fault %s %s\n", arg, a2);
        } else if (cmd == "count") {
            size_t count = strtoul(arg, nullptr, 10);
            if (count > 64) count = 64;
            Factory(g.device.saveTime);
            while (g.points.size() > count) g.points.pop_back();
            while (g.points.size() < count) {
                Point p;
                p.record = {WallMs(), 2, (uint8_t)(g.points.size() + 1), 1, 3, "DI" + std::to_string(g.points.size() + 1), 0, DefaultSettings(2)};
                p.value = Value::Bool(false);
                g.points.push_back(p);
            }
            g.device.count = (uint16_t)g.points.size();
            g.device.saveTime = WallMs();
            Message d = Request("Device");
            PutDevice(d.body, g.device);
            Send(d);
        } else {
            for (size_t i = 0; i < g.points.size(); i++) {
                Point& p = g.points[i];
                if (p.record.name != arg) continue;
                if (p.value.type == tBOOL) p.value = Value::Bool(atoi(a2) != 0);
                else if (p.value.type == tFLOAT) p.value = Value::Float((float)atof(a2));
                fprintf(g.log, "board: %s = %s\n", arg, ValueText(p.value).c_str());
                SendValue(i, p, now);
            }
        }
        WriteState();
    }
}

int Run(const char* logPath) {
    if (logPath && !(g.log = fopen(logPath, "ae"))) return 1;
    setvbuf(g.log, nullptr, _IOLBF, 0);
    mkdir(g_root.c_str(), 0777);
    mkdir(Path("dev").c_str(), 0777);
    mkdir(Path("tmp").c_str(), 0777);
    g.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g.master < 0 || grantpt(g.master) != 0 || unlockpt(g.master) != 0) return perror("board: pty"), 1;
    termios tio;
    if (tcgetattr(g.master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(g.master, TCSANOW, &tio);
    }
    fcntl(g.master, F_SETFL, fcntl(g.master, F_GETFL) | O_NONBLOCK);
    std::string port = Path("dev/ttyUSB4");
    unlink(port.c_str());
    if (symlink(ptsname(g.master), port.c_str()) != 0) return perror("board: link"), 1;
    // Keep the slave open ourselves so that the pty survives the controller closing its side.
    int keep = open(ptsname(g.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string ctl = Path("tmp/board.ctl");
    unlink(ctl.c_str());
    mkfifo(ctl.c_str(), 0600);
    int control = open(ctl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    for (int i = 0; i < 16; i++) g.ownId[i] = (uint8_t)(0xB0 + i);
    Factory(kFactoryStamp);
    WriteState();
    fprintf(g.log, "board: %s -> %s\n", port.c_str(), ptsname(g.master));
    std::string pendingCtl;
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        pollfd fds[2] = {{g.master, POLLIN, 0}, {control, POLLIN, 0}};
        poll(fds, 2, 20);
        uint64_t now = NowMs();
        uint8_t buf[1024];
        ssize_t n;
        while ((n = read(g.master, buf, sizeof buf)) > 0) {
            if (g.downUntil) continue;  // rebooting: nothing is heard
            for (auto& f : g.reader.Feed(buf, (size_t)n)) {
                if (f.first != kData) continue;
                Message m;
                if (Decode(f.second, m)) Handle(m, now);
            }
        }
        while (control >= 0 && (n = read(control, buf, sizeof buf)) > 0) {
            pendingCtl.append((const char*)buf, (size_t)n);
            size_t nl;
            while ((nl = pendingCtl.find('\n')) != std::string::npos) {
                Command(pendingCtl.substr(0, nl), now);
                pendingCtl.erase(0, nl + 1);
            }
        }
        if (g.downUntil && now >= g.downUntil) {
            g.downUntil = 0;
            fprintf(g.log, "board: back up with factory records\n");
            WriteState();
        }
        for (size_t i = 0; i < g.delayed.size();) {
            if (now >= g.delayed[i].at) {
                SendFrame(g.delayed[i].frame);
                g.delayed.erase(g.delayed.begin() + (long)i);
            } else i++;
        }
        if (g.downUntil || g.silent) continue;
        if (now >= g.nextHeartbeat) {
            g.nextHeartbeat = now + 1000;
            Send(g.boot.Heartbeat(g.device.fwTarget, g.device.release));
            if (g.boot.mode == 1) continue;
            Message hb;
            hb.method = Value::Text("Heartbeat");
            Send(hb);
            if (g.announce) {
                g.announce = false;
                OfferRecords();
            }
        }
        if (g.boot.mode == 1) continue;
        for (size_t i = 0; i < g.points.size(); i++)
            if (IsInput(g.points[i]) && now >= g.points[i].nextSend) SendValue(i, g.points[i], now);
    }
    (void)keep;
}

int Client(const std::string& line) {
    int fd = open(Path("tmp/board.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fprintf(stderr, "board: no board running under %s\n", g_root.c_str()), 1;
    std::string l = line + "\n";
    bool ok = write(fd, l.data(), l.size()) == (ssize_t)l.size();
    close(fd);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    const char* logPath = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) g_root = argv[++i];
        else if (a == "--log" && i + 1 < argc) logPath = argv[++i];
        else if (a == "--version" && i + 1 < argc) g.boot.version = (uint32_t)strtoul(argv[++i], nullptr, 10);
        else if (a == "--help" || a == "-h") return fputs(kHelp, stdout), 0;
        else args.push_back(a);
    }
    if (args.empty()) return fputs(kHelp, stderr), 2;
    if (args[0] == "run") return Run(logPath);
    if (args[0] == "show") {
        // The state file outlives its board: shown only while a board reads its control pipe.
        int ctl = open(Path("tmp/board.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (ctl < 0) return fprintf(stderr, "board: no board running under %s\n", g_root.c_str()), 1;
        close(ctl);
        FILE* f = fopen(Path("tmp/board.state").c_str(), "re");
        if (!f) return fprintf(stderr, "board: no board state under %s\n", g_root.c_str()), 1;
        char line[256];
        while (fgets(line, sizeof line, f)) fputs(line, stdout);
        fclose(f);
        return 0;
    }
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    if (args[0] == "set" && args.size() == 3) return Client(line);
    if (args[0] == "fault" && args.size() >= 2) return Client(line);
    if (args[0] == "count" && args.size() == 2) return Client(line);
    if (args[0] == "bootloader" && args.size() == 1) return Client(line);
    if (args[0] == "image" && (args.size() == 3 || (args.size() == 4 && args[3] == "bad"))) {
        ImageSpec spec;
        char* end = nullptr;
        errno = 0;
        unsigned long version = strtoul(args[1].c_str(), &end, 10);
        if (args[1].empty() || !isdigit((unsigned char)args[1][0]) || *end || errno || version > 0xFFFFFFFFul)
            return fprintf(stderr, "board: the image's version must be a whole number, not \"%s\"\n", args[1].c_str()), 2;
        spec.version = (uint32_t)version;
        spec.chunks = 24;
        spec.badDigest = args.size() == 4;
        const Bytes image = BuildImage(spec);
        FILE* f = fopen(args[2].c_str(), "wbe");
        bool ok = f && fwrite(image.data(), 1, image.size(), f) == image.size();
        if (f && fclose(f) != 0) ok = false;
        if (!ok) return fprintf(stderr, "board: cannot write %s\n", args[2].c_str()), 1;
        return 0;
    }
    fputs(kHelp, stderr);
    return 2;
}
