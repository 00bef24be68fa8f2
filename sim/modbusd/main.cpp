// Stand-in for the unit's Modbus daemon: speaks real Modbus (RTU on a serial line, TCP) through
// libmodbus on one side and the controller's socket frames on the other. See usage().
#include <errno.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void usage(FILE* to)
{
    fputs(
        "modbusd: stands in for the unit's Modbus daemon program.\n"
        "  modbusd --master SERIAL BAUD PARITY DATABITS STOPBITS SOCKET\n"
        "  modbusd --master --tcp HOST PORT SOCKET\n"
        "  modbusd --slave SERIAL BAUD PARITY DATABITS STOPBITS NBITS NINBITS NREGS NINREGS SOCKET\n"
        "  modbusd --slave --tcp BIND PORT NBITS NINBITS NREGS NINREGS SOCKET\n"
        "It listens on the unix socket SOCKET for one controller at a time and exchanges the frames\n"
        "[type u8][length u16 BE][payload]: as master it polls what is subscribed (types 1, 2) and\n"
        "answers Value/Error (4, 5), writes (3) with functions 5, 6, 15, 16 (a run of several words\n"
        "with 1 or 3 goes out as 15 or 16); as slave it serves four tables, takes SetRegister (7) and\n"
        "reports what a remote master writes as RemoteWrite (8, function 1 for coils, 3 for holding\n"
        "registers). Status (6) tells whether the Modbus side is up. The RTU slave answers unit 1,\n"
        "the TCP slave every unit.\n"
        "Not imitated: the real daemon's poll scheduling, time-outs and error codes (here: Modbus\n"
        "exception codes, 255 for anything else).\n"
        "Environment: MODBUSD_LOG=FILE appends what it does to FILE (else standard error);\n"
        "MODBUSD_FAULT= exit | exec-late=MS | close | die-mid-frame | split | join | oversize |\n"
        "badcount | fds=FILE (writes its open descriptors to FILE, then runs normally).\n",
        to);
}

static FILE* g_log = stderr;
static void note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log, fmt, ap);
    va_end(ap);
    fputc('\n', g_log);
    fflush(g_log);
}

static volatile sig_atomic_t g_stop = 0;
static void onSignal(int) { g_stop = 1; }

static void msleep(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

static uint64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static uint16_t get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
static void put16(std::string& s, uint16_t v)
{
    s.push_back((char)(v >> 8));
    s.push_back((char)(v & 0xFF));
}

// The controller side: one connection at a time, frames in and out.
struct Link {
    int listenFd = -1;
    int fd = -1;
    std::string in;
};
static Link g_link;

static int sendRaw(const std::string& bytes)
{
    if (g_link.fd < 0) return -1;
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(g_link.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        at += (size_t)n;
    }
    return 0;
}

static std::string frame(uint8_t type, const std::string& payload)
{
    std::string f;
    f.push_back((char)type);
    put16(f, (uint16_t)payload.size());
    return f + payload;
}

static void sendFrame(uint8_t type, const std::string& payload)
{
    if (sendRaw(frame(type, payload)) != 0) note("send of type %d failed", type);
}

static void sendStatus(uint8_t slave, uint8_t online)
{
    std::string p;
    p.push_back((char)slave);
    p.push_back((char)online);
    sendFrame(6, p);
}

static std::string run(uint8_t* head, size_t headLen, uint16_t addr, const uint16_t* words, int count)
{
    std::string p((const char*)head, headLen);
    put16(p, addr);
    put16(p, (uint16_t)count);
    for (int i = 0; i < count; i++) put16(p, words[i]);
    return p;
}

static int listenUnix(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
    unlink(path);
    mode_t old = umask(0077);
    int r = bind(fd, (struct sockaddr*)&a, sizeof(a));
    umask(old);
    if (r != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Fault scripts for the supervisor's tests: what a broken daemon would do once connected.
static void faultAfterAccept(const std::string& fault)
{
    uint16_t words[2] = {1, 2};
    uint8_t head[2] = {1, 3};
    std::string value = frame(4, run(head, 2, 100, words, 2));
    if (fault == "close") {
        close(g_link.fd);
        exit(0);
    }
    if (fault == "die-mid-frame") {
        sendRaw(value.substr(0, 4));
        _exit(0);
    }
    if (fault == "split") {
        for (char c : value) {
            sendRaw(std::string(1, c));
            msleep(20);
        }
    } else if (fault == "join") {
        uint16_t w2[1] = {7};
        sendRaw(value + frame(6, std::string("\x01\x01", 2)) + frame(4, run(head, 2, 102, w2, 1)) + frame(9, ""));
    } else if (fault == "oversize") {
        std::string big(5000, '\0');
        sendRaw(std::string("\x04\x13\x88", 3) + big);
    } else if (fault == "badcount") {
        std::string p = run(head, 2, 100, words, 2);
        p[5] = 3;  // says three words, carries two
        sendRaw(frame(4, p));
    }
}

static bool acceptLink()
{
    int fd = accept4(g_link.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (g_link.fd >= 0) close(g_link.fd);
    g_link.fd = fd;
    g_link.in.clear();
    note("controller connected");
    const char* fault = getenv("MODBUSD_FAULT");
    if (fault) faultAfterAccept(fault);
    return true;
}

// Reads what the controller sent; calls handle(type, payload, len) per whole frame. false: closed.
template <typename F>
static bool readLink(F handle)
{
    char buf[4096];
    ssize_t n = recv(g_link.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        note("controller closed");
        close(g_link.fd);
        g_link.fd = -1;
        return false;
    }
    if (n > 0) g_link.in.append(buf, (size_t)n);
    while (g_link.in.size() >= 3) {
        const uint8_t* p = (const uint8_t*)g_link.in.data();
        size_t len = get16(p + 1);
        if (g_link.in.size() < 3 + len) break;
        handle(p[0], p + 3, len);
        g_link.in.erase(0, 3 + len);
    }
    return true;
}

static void watch(fd_set* set, int fd, int* top)
{
    if (fd < 0) return;
    FD_SET(fd, set);
    if (fd > *top) *top = fd;
}

// The controller's listening socket and connection in a fresh set; the highest descriptor.
static int linkFds(fd_set* set)
{
    FD_ZERO(set);
    int top = -1;
    watch(set, g_link.listenFd, &top);
    watch(set, g_link.fd, &top);
    return top;
}

// ---- master ----
struct Sub {
    uint8_t slave, fc;
    uint16_t addr, count;
    uint32_t interval;
    uint64_t due;
};

static void sendError(uint8_t slave, uint8_t fc, uint16_t addr)
{
    int e = errno;
    uint8_t code = (e > MODBUS_ENOBASE && e < MODBUS_ENOBASE + 256) ? (uint8_t)(e - MODBUS_ENOBASE) : 255;
    std::string p;
    p.push_back((char)slave);
    p.push_back((char)fc);
    put16(p, addr);
    p.push_back((char)code);
    note("error slave=%d fc=%d addr=%d: %s", slave, fc, addr, modbus_strerror(e));
    sendFrame(5, p);
}

static int pollSub(modbus_t* ctx, const Sub& s)
{
    uint16_t words[125];
    uint8_t bits[2000];
    int count = s.count > 125 ? 125 : s.count;
    modbus_set_slave(ctx, s.slave);
    int r;
    switch (s.fc) {
    case 1: r = modbus_read_bits(ctx, s.addr, count, bits); break;
    case 2: r = modbus_read_input_bits(ctx, s.addr, count, bits); break;
    case 3: r = modbus_read_registers(ctx, s.addr, count, words); break;
    case 4: r = modbus_read_input_registers(ctx, s.addr, count, words); break;
    default: errno = EMBXILFUN; r = -1;
    }
    if (r < 0) {
        sendError(s.slave, s.fc, s.addr);
        return -1;
    }
    if (s.fc <= 2)
        for (int i = 0; i < count; i++) words[i] = bits[i];
    uint8_t head[2] = {s.slave, s.fc};
    sendFrame(4, run(head, 2, s.addr, words, count));
    return 0;
}

static void masterWrite(modbus_t* ctx, const uint8_t* p, size_t len)
{
    if (len < 6) return;
    uint8_t slave = p[0], fc = p[1];
    uint16_t addr = get16(p + 2), count = get16(p + 4);
    if (len != 6u + 2u * count || count == 0 || count > 123) {
        note("write frame of %zu bytes for %u words refused", len, (unsigned)count);
        return;
    }
    uint16_t words[123];
    uint8_t bits[123];
    for (int i = 0; i < count; i++) {
        words[i] = get16(p + 6 + 2 * i);
        bits[i] = words[i] ? 1 : 0;
    }
    if (count > 1 && (fc == 5 || fc == 1)) fc = 15;
    if (count > 1 && (fc == 6 || fc == 3)) fc = 16;
    if (fc == 1) fc = 5;
    if (fc == 3) fc = 6;
    modbus_set_slave(ctx, slave);
    int r;
    switch (fc) {
    case 5: r = modbus_write_bit(ctx, addr, bits[0]); break;
    case 6: r = modbus_write_register(ctx, addr, words[0]); break;
    case 15: r = modbus_write_bits(ctx, addr, count, bits); break;
    case 16: r = modbus_write_registers(ctx, addr, count, words); break;
    default: errno = EMBXILFUN; r = -1;
    }
    note("write slave=%d fc=%d addr=%d count=%d first=%u: %s", slave, fc, addr, count, (unsigned)words[0],
         r < 0 ? modbus_strerror(errno) : "ok");
    if (r < 0) sendError(slave, fc, addr);
}

static int runMaster(modbus_t* ctx)
{
    std::vector<Sub> subs;
    bool online = false, refused = false;
    uint64_t retryAt = 0;
    while (!g_stop) {
        uint64_t now = nowMs();
        if (!online && now >= retryAt) {
            if (modbus_connect(ctx) == 0) {
                online = true;
                refused = false;
                note("modbus side up");
                sendStatus(0, 1);
            } else {
                // Told once until it connects: it retries every second.
                if (!refused) note("modbus side cannot connect: %s", modbus_strerror(errno));
                refused = true;
                retryAt = now + 1000;
            }
        }
        fd_set rd;
        int top = linkFds(&rd);
        struct timeval tv = {0, 20000};
        if (select(top + 1, &rd, nullptr, nullptr, &tv) < 0) {
            // The set is not to be read after an interruption (a SIGTERM would otherwise find the
            // listening socket still marked and wait in accept for good).
            if (errno == EINTR) continue;
            return 1;
        }
        if (FD_ISSET(g_link.listenFd, &rd) && acceptLink() && online) sendStatus(0, 1);
        if (g_link.fd >= 0 && FD_ISSET(g_link.fd, &rd)) {
            bool open = readLink([&](uint8_t type, const uint8_t* p, size_t len) {
                if (type == 1 && len == 10) {
                    Sub s{p[0], p[1], get16(p + 2), get16(p + 4),
                          ((uint32_t)get16(p + 6) << 16) | get16(p + 8), 0};
                    note("subscribe slave=%d fc=%d addr=%d count=%d every %ums", s.slave, s.fc, s.addr, s.count,
                         s.interval);
                    subs.push_back(s);
                } else if (type == 2 && len == 6) {
                    for (size_t i = 0; i < subs.size(); i++) {
                        Sub& s = subs[i];
                        if (s.slave == p[0] && s.fc == p[1] && s.addr == get16(p + 2) && s.count == get16(p + 4)) {
                            subs.erase(subs.begin() + (long)i);
                            note("unsubscribe slave=%d fc=%d addr=%d", p[0], p[1], get16(p + 2));
                            break;
                        }
                    }
                } else if (type == 3) {
                    if (online) masterWrite(ctx, p, len);
                } else {
                    note("frame type %d (%zu bytes) ignored", type, len);
                }
            });
            if (!open) subs.clear();
        }
        if (!online || g_link.fd < 0) continue;
        now = nowMs();
        for (Sub& s : subs) {
            if (now < s.due) continue;
            s.due = now + (s.interval ? s.interval : 1000);
            if (pollSub(ctx, s) != 0 && errno != EMBXILADD && errno != EMBXILFUN && errno != EMBXILVAL &&
                errno != ETIMEDOUT) {
                online = false;
                modbus_close(ctx);
                sendStatus(s.slave, 0);
                retryAt = now + 1000;
                break;
            }
        }
    }
    return 0;
}

// ---- slave ----
static void setTable(modbus_mapping_t* map, const uint8_t* p, size_t len)
{
    if (len < 5) return;
    uint8_t fc = p[0];
    uint16_t addr = get16(p + 1), count = get16(p + 3);
    if (len != 5u + 2u * count) return;
    for (uint16_t i = 0; i < count; i++) {
        unsigned a = (unsigned)addr + i;
        uint16_t w = get16(p + 5 + 2 * i);
        switch (fc) {
        case 1: if (a < (unsigned)map->nb_bits) map->tab_bits[a] = w ? 1 : 0; break;
        case 2: if (a < (unsigned)map->nb_input_bits) map->tab_input_bits[a] = w ? 1 : 0; break;
        case 3: if (a < (unsigned)map->nb_registers) map->tab_registers[a] = w; break;
        case 4: if (a < (unsigned)map->nb_input_registers) map->tab_input_registers[a] = w; break;
        default: break;
        }
    }
    note("set fc=%d addr=%d count=%d first=%u", fc, addr, count, count ? (unsigned)get16(p + 5) : 0u);
}

// After a remote master's write was answered: which table cells changed, to the controller.
static void reportWrite(modbus_t* ctx, modbus_mapping_t* map, const uint8_t* req)
{
    int h = modbus_get_header_length(ctx);
    uint8_t fc = req[h];
    uint16_t addr = get16(req + h + 1);
    uint16_t count = 1;
    if (fc == 15 || fc == 16) count = get16(req + h + 3);
    else if (fc != 5 && fc != 6) return;
    uint16_t words[2000];
    uint8_t table = (fc == 5 || fc == 15) ? 1 : 3;
    // Outside the table libmodbus answered with an exception: nothing was written.
    if ((unsigned)addr + count > (unsigned)(table == 1 ? map->nb_bits : map->nb_registers)) return;
    for (uint16_t i = 0; i < count && i < 2000; i++) {
        unsigned a = (unsigned)addr + i;
        if (table == 1) words[i] = a < (unsigned)map->nb_bits ? map->tab_bits[a] : 0;
        else words[i] = a < (unsigned)map->nb_registers ? map->tab_registers[a] : 0;
    }
    if (count > 123) count = 123;
    note("remote write fc=%d addr=%d count=%d first=%u", fc, addr, count, (unsigned)words[0]);
    uint8_t head[1] = {table};
    sendFrame(8, run(head, 1, addr, words, count));
}

static int runSlave(modbus_t* ctx, modbus_mapping_t* map, bool tcp)
{
    int server = -1;
    std::vector<int> clients;
    if (tcp) {
        server = modbus_tcp_listen(ctx, 4);
        if (server < 0) {
            note("listen failed: %s", modbus_strerror(errno));
            return 1;
        }
        fcntl(server, F_SETFD, FD_CLOEXEC);
    } else {
        modbus_set_slave(ctx, 1);
        if (modbus_connect(ctx) != 0) {
            note("serial line cannot be opened: %s", modbus_strerror(errno));
            return 1;
        }
        clients.push_back(modbus_get_socket(ctx));
    }
    note("serving %d coils, %d inputs, %d holding, %d input registers", map->nb_bits, map->nb_input_bits,
         map->nb_registers, map->nb_input_registers);
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!g_stop) {
        fd_set rd;
        int top = linkFds(&rd);
        watch(&rd, server, &top);
        for (int c : clients) watch(&rd, c, &top);
        struct timeval tv = {0, 100000};
        if (select(top + 1, &rd, nullptr, nullptr, &tv) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (FD_ISSET(g_link.listenFd, &rd) && acceptLink()) sendStatus(0, 1);
        if (g_link.fd >= 0 && FD_ISSET(g_link.fd, &rd))
            readLink([&](uint8_t type, const uint8_t* p, size_t len) {
                if (type == 7) setTable(map, p, len);
                else note("frame type %d (%zu bytes) ignored", type, len);
            });
        if (server >= 0 && FD_ISSET(server, &rd)) {
            int c = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                clients.push_back(c);
                note("remote master connected");
            }
        }
        for (size_t i = 0; i < clients.size(); i++) {
            int c = clients[i];
            if (!FD_ISSET(c, &rd)) continue;
            modbus_set_socket(ctx, c);
            int n = modbus_receive(ctx, req);
            if (n > 0) {
                if (modbus_reply(ctx, req, n, map) >= 0) reportWrite(ctx, map, req);
            } else if (n < 0 && tcp) {
                close(c);
                clients.erase(clients.begin() + (long)i);
                i--;
            }
        }
    }
    return 0;
}

static int num(const char* s) { return atoi(s); }

int main(int argc, char** argv)
{
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);
    const char* fault = getenv("MODBUSD_FAULT");
    std::string f = fault ? fault : "";
    if (f == "exit") return 3;
    if (f.rfind("exec-late=", 0) == 0) msleep(atol(f.c_str() + 10));
    if (f.rfind("fds=", 0) == 0) {
        // Listed before the file is opened, so that only inherited descriptors show.
        std::string open;
        for (int fd = 0; fd < 1024; fd++)
            if (fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + "\n";
        FILE* out = fopen(f.c_str() + 4, "we");
        if (out) {
            fputs(open.c_str(), out);
            fclose(out);
        }
        unsetenv("MODBUSD_FAULT");
    }
    if (const char* path = getenv("MODBUSD_LOG")) {
        FILE* f = fopen(path, "ae");
        if (f) g_log = f;
    }
    bool master = argc >= 2 && strcmp(argv[1], "--master") == 0;
    bool slave = argc >= 2 && strcmp(argv[1], "--slave") == 0;
    bool tcp = argc >= 3 && strcmp(argv[2], "--tcp") == 0;
    int want = master ? (tcp ? 6 : 8) : slave ? (tcp ? 10 : 12) : -1;
    if (want < 0 || argc != want) {
        usage(stderr);
        return 2;
    }
    const char* socketPath = argv[argc - 1];
    modbus_t* ctx;
    if (tcp) {
        ctx = modbus_new_tcp(argv[3], num(argv[4]));
    } else {
        char parity = argv[4][0];
        ctx = modbus_new_rtu(argv[2], num(argv[3]), parity, num(argv[5]), num(argv[6]));
    }
    if (!ctx) {
        note("bad Modbus settings: %s", modbus_strerror(errno));
        return 2;
    }
    modbus_set_response_timeout(ctx, 0, 500000);
    g_link.listenFd = listenUnix(socketPath);
    if (g_link.listenFd < 0) {
        note("cannot listen on %s: %s", socketPath, strerror(errno));
        return 1;
    }
    note("%s %s on %s", master ? "master" : "slave", tcp ? "tcp" : "rtu", socketPath);
    int r;
    if (master) {
        r = runMaster(ctx);
    } else {
        int base = tcp ? 5 : 7;
        modbus_mapping_t* map = modbus_mapping_new(num(argv[base]), num(argv[base + 1]), num(argv[base + 2]),
                                                   num(argv[base + 3]));
        if (!map) {
            note("tables cannot be made");
            return 2;
        }
        r = runSlave(ctx, map, tcp);
        modbus_mapping_free(map);
    }
    unlink(socketPath);
    modbus_free(ctx);
    return r;
}
