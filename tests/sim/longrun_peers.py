#!/usr/bin/env python3
"""Peers of the long run (scripts/longrun) that no stand-in under sim/ plays.

    longrun_peers.py www DIR PORT       a plain web server on 127.0.0.1:PORT serving DIR, the
                                        vendor's download server: board firmware lists and images
                                        as files, and the program's version list, which it answers
                                        once for every file DIR/software-armed (then removes it)
                                        and with an empty list otherwise; also the day-ahead price
                                        service (every quarter of a Swedish day priced 1.00 SEK/kWh
                                        plus 0.001 per quarter) and the forecast service (the
                                        current figures 5, 15, 25, ... and three hourly ones)
    longrun_peers.py modbus PORT        a Modbus TCP slave on 127.0.0.1:PORT (pymodbus), unit 1:
                                        holding registers 100, 101 = 1, 2 (the value 65538 as a
                                        big-endian u32) and 110 for the controller to write
    longrun_peers.py code OLED ROOT     the setup code the display stand-in OLED (under ROOT) shows,
                                        read from its pixels against the glyph table
                                        tests/fixtures/oled/code-glyphs.txt; exit 1 when the screen
                                        does not show a code ("-" in place of OLED ROOT reads the
                                        output of `oled text` from standard input)
    longrun_peers.py glyphs BUILD FILE  makes that table anew: runs BUILD's controller in the
                                        foreground with the router, GPIO and display stand-ins,
                                        opens the enrollment window until every character of the
                                        code has been shown, and cuts the glyphs out of the screens
                                        (the console tells the true code of each screen)
    longrun_peers.py fds PID [N SECONDS] the descriptors of process PID, one line each ("FD what",
                                        a socket named by its protocol and addresses); with N, the
                                        fewest of N looks about SECONDS apart, its settled set: a
                                        connection or download open at one look is closed at another
                                        (the spacing varies at random, so that no periodic poll is
                                        met at every look)

The servers log one line per request to standard output. Only loopback; nothing is kept but
DIR (and FILE).
"""
import datetime
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zoneinfo

sys.dont_write_bytecode = True


WEATHER = ["temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
           "wind_speed_10m", "wind_direction_10m", "visibility", "cloud_cover", "uv_index",
           "precipitation_probability"]


def prices(year, month, day):
    """The quarters of one Swedish day, in local time with the offset that held then."""
    zone = zoneinfo.ZoneInfo("Europe/Stockholm")
    start = datetime.datetime(year, month, day, tzinfo=zone).astimezone(datetime.timezone.utc)
    end = (datetime.datetime(year, month, day, tzinfo=zone) + datetime.timedelta(days=1)).astimezone(datetime.timezone.utc)
    out, t, i = [], start, 0
    while t < end:
        local = t.astimezone(zone)
        out.append({"SEK_per_kWh": round(1.0 + i / 1000, 5), "EUR_per_kWh": 0.1, "EXR": 11.0,
                    "time_start": local.isoformat(), "time_end": (local + datetime.timedelta(minutes=15)).isoformat()})
        t += datetime.timedelta(minutes=15)
        i += 1
    return out


def forecast():
    current = {"time": int(time.time()) // 900 * 900, "interval": 900}
    hourly = {"time": [current["time"], current["time"] + 3600, current["time"] + 7200]}
    for i, name in enumerate(WEATHER):
        current[name] = 10 * i + 5
        hourly[name] = [i, 3 * i, 2 * i]
    return {"latitude": 59.33, "longitude": 18.06, "current": current, "hourly": hourly}


def www(folder, port):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=folder, **k)

        def answer(self, document):
            body = json.dumps(document).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            # The program's list: "/devices/<type>/hw1/software/<channel>/?json=true".
            if "/software/" in self.path and self.path.endswith("?json=true"):
                armed = os.path.join(folder, "software-armed")
                listing = {"list": []}
                if os.path.exists(armed):
                    with open(armed) as f:
                        listing = json.load(f)
                    os.remove(armed)
                return self.answer(listing)
            day = re.fullmatch(r"/api/v1/prices/(\d{4})/(\d{2})-(\d{2})_SE\d\.json", self.path)
            if day:
                return self.answer(prices(*(int(g) for g in day.groups())))
            if self.path.startswith("/v1/forecast?"):
                return self.answer(forecast())
            super().do_GET()

        def log_message(self, fmt, *args):
            sys.stdout.write("www: %s %s\n" % (self.log_date_time_string(), fmt % args))
            sys.stdout.flush()

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


def modbus(port):
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server import StartTcpServer

    registers = [0] * 200
    registers[100], registers[101] = 1, 2
    # pymodbus addresses the block from 1: index 0 stays unused.
    block = ModbusSequentialDataBlock(0, [0] + registers)
    context = ModbusServerContext(slaves=ModbusSlaveContext(hr=block), single=True)
    print("modbus: slave on 127.0.0.1:%d" % port, flush=True)
    StartTcpServer(context=context, address=("127.0.0.1", port))


# ---- The setup code on the display.

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
CODE = re.compile("^[%s]{4}(-[%s]{4}){3}$" % (ALPHABET, ALPHABET))
GLYPHS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "oled", "code-glyphs.txt")
# Rows of a code line from its top ink row on: the capitals' height and room for a descender.
LINE_ROWS = 14


def bands(screen):
    """The rows of ink, in runs separated by dark rows: (first, last) of each."""
    out, first = [], None
    for y, row in enumerate(screen + [""]):
        if "#" in row and first is None:
            first = y
        elif "#" not in row and first is not None:
            out.append((first, y - 1))
            first = None
    return out


def cut(screen, first, last):
    """The picture of rows first..last cut into its runs of ink columns, each as its rows."""
    rows = screen[first:last + 1]
    inked = [any(r[x] == "#" for r in rows) for x in range(len(rows[0]))] + [False]
    out, start = [], None
    for x, ink in enumerate(inked):
        if ink and start is None:
            start = x
        elif not ink and start is not None:
            out.append(tuple(r[start:x] for r in rows))
            start = None
    return out


def trim(rows):
    """The rows without the dark columns on either side."""
    inked = [x for x in range(len(rows[0])) if any(r[x] == "#" for r in rows)]
    return tuple(r[inked[0]:inked[-1] + 1] for r in rows) if inked else ()


def code_lines(screen):
    """The title's picture and the runs of each line below it. A line spans LINE_ROWS rows from
    its top: ink a few rows under it (a descender) is part of it."""
    found = bands(screen)
    if len(found) < 2:
        return None, []
    tops = []
    for top, _ in found[1:]:
        if not tops or top >= tops[-1] + LINE_ROWS:
            tops.append(top)
    title = trim(screen[found[0][0]:found[0][1] + 1])
    return title, [cut(screen, top, min(top + LINE_ROWS, len(screen)) - 1) for top in tops]


def load_glyphs(path):
    """The table: {"title": rows, character: rows, ...}, blocks of a name line and its rows;
    comments stand between blocks only, where no row can start with a lit '#'."""
    table, name, rows = {}, None, []
    with open(path) as f:
        for line in list(f) + ["\n"]:
            line = line.rstrip("\n")
            if line.startswith("#") and name is None:
                continue
            if not line:
                if name is not None:
                    table[name] = tuple(rows)
                name, rows = None, []
            elif name is None:
                name = line.split(" ", 1)[1] if line.startswith("glyph ") else line
            else:
                rows.append(line)
    return table


def read_line(runs, glyphs):
    """The text of one line's runs; glyphs that touch make one run, which is split into glyphs
    laid side by side. None when a run does not come apart into glyphs of the table."""
    def split(run, x):
        if x == len(run[0]):
            return ""
        for char, rows in glyphs.items():
            w = len(rows[0])
            if len(rows) == len(run) and all(r[x:x + w] == g for r, g in zip(run, rows)):
                rest = split(run, x + w)
                if rest is not None:
                    return char + rest
        return None
    text = ""
    for run in runs:
        part = split(run, 0)
        if part is None:
            return None
        text += part
    return text


def learn(table, lines):
    """Adds what the lines (each its runs and its text) tell of glyphs not yet in the table: a
    run whose characters are all known but one gives that one's glyph, once a single way of
    laying the text over the runs fits. 1 when something was learnt."""
    def fits(run, chars):
        """The unknown glyph a run of these characters leaves ("" when none is unknown), or None."""
        unknown = [i for i, c in enumerate(chars) if c not in table]
        if len(unknown) > 1:
            return None
        left = right = 0
        for c in chars[:unknown[0] if unknown else len(chars)]:
            w = len(table[c][0])
            if tuple(r[left:left + w] for r in run) != table[c]:
                return None
            left += w
        if not unknown:
            return "" if left == len(run[0]) else None
        for c in reversed(chars[unknown[0] + 1:]):
            w = len(table[c][0])
            if tuple(r[len(r) - right - w:len(r) - right] for r in run) != table[c]:
                return None
            right += w
        rest = tuple(r[left:len(r) - right] for r in run)
        return rest if rest and rest[0] and trim(rest) == rest else None

    def layouts(runs, text):
        if not runs:
            return [[]] if not text else []
        out = []
        for k in range(1, len(text) - len(runs) + 2):
            got = fits(runs[0], text[:k])
            if got is not None:
                out += [[(text[:k], got)] + rest for rest in layouts(runs[1:], text[k:])]
        return out

    learnt = 0
    for runs, text in lines:
        found = layouts(runs, text)
        if len(found) != 1:
            continue
        for chars, rows in found[0]:
            unknown = [c for c in chars if c not in table]
            if unknown:
                table[unknown[0]] = rows
                learnt = 1
    return learnt


def pad(rows, height):
    return tuple(rows) + tuple("." * len(rows[0]) for _ in range(height - len(rows)))


def read_code(screen, table):
    """The code the screen shows, or None: the title must be the table's, every glyph known. A
    line too wide for the code's font would be drawn in the small one, which the table does not
    hold: such a screen is refused, not misread."""
    title, lines = code_lines(screen)
    if title is None or title != table.get("title"):
        return None
    glyphs = {c: pad(rows, LINE_ROWS) for c, rows in table.items() if c != "title"}
    texts = []
    for runs in lines:
        text = read_line([pad(r, LINE_ROWS) for r in runs], glyphs)
        if text is None:
            return None
        texts.append(text)
    code = "-".join(texts)
    return code if CODE.match(code) else None


def screen_of(oled, root):
    if oled == "-":
        text = sys.stdin.read()
    else:
        text = subprocess.run([oled, "text", "--root", root], capture_output=True, text=True).stdout
    screen = text.split()
    return screen if len(screen) == 64 and all(len(r) == 128 for r in screen) else None


def code(oled, root):
    screen = screen_of(oled, root)
    found = read_code(screen, load_glyphs(GLYPHS)) if screen else None
    if not found:
        sys.stderr.write("code: the display shows no setup code\n")
        return 1
    print(found)
    return 0


def glyphs(build, path):
    """Shows codes until every glyph is known, cutting each screen's glyphs by the code the
    console printed for it (glyphs that touch are parted by the ones already known)."""
    build = os.path.abspath(build)
    sims, keys = os.path.join(build, "sim"), os.path.join(os.path.dirname(GLYPHS), "..", "test-only-keys")
    tmp = tempfile.mkdtemp(prefix="tulo-glyphs.")
    root = os.path.join(tmp, "unit")
    os.makedirs(os.path.join(root, "etc", "tulo"))
    shutil.copy(os.path.join(keys, "master.public"), os.path.join(root, "etc", "tulo"))
    ports = []
    for _ in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if len(ports) == 2 else socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        ports.append(s.getsockname()[1])
        s.close()
    procs = []

    def start(args, out):
        p = subprocess.Popen(args, cwd=root, stdin=subprocess.DEVNULL, stdout=open(out, "ab"),
                             stderr=subprocess.STDOUT, start_new_session=True,
                             env=dict(os.environ, TULO_ROOT=root, TULO_IFACE="lo"))
        procs.append(p)
        return p

    def stop(p):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    table, sample, seen, pending = {}, {}, set(), []
    try:
        start([os.path.join(sims, "router"), "--port", str(ports[0]), "--control", str(ports[1]), "--utc"],
              os.path.join(tmp, "router.log"))
        subprocess.run([os.path.join(sims, "gpio"), "init", root], check=True, capture_output=True)
        start([os.path.join(sims, "oled"), "run", "--root", root, "--log", os.path.join(tmp, "oled.log")],
              os.path.join(tmp, "oled.out"))
        console = os.path.join(tmp, "console.log")
        shown = None
        for attempt in range(60):
            if len(seen) == len(ALPHABET) + 1:
                break
            already = open(console).read().count("SETUP CODE") if os.path.exists(console) else 0
            controller = start([os.path.join(build, "TuloController"), "rp-router=127.0.0.1",
                                "rp-router-port=%d" % ports[0], "dns-server=127.0.0.1", "dns-port=%d" % ports[2],
                                "ntp-server=127.0.0.1"], console)
            text, until = None, time.time() + 90
            while text is None and time.time() < until:
                subprocess.run([os.path.join(sims, "gpio"), "press", root, "1"], capture_output=True)
                for _ in range(6):
                    time.sleep(0.5)
                    codes = re.findall(r"SETUP CODE (\S+)", open(console).read())
                    if len(codes) > already:
                        text = codes[-1]
                        break
            # The screen of the new code: another picture than the last one, which cuts into
            # the code's lines.
            lines, until = None, time.time() + 20
            while text and time.time() < until:
                screen = screen_of(os.path.join(sims, "oled"), root)
                time.sleep(0.3)
                # Read twice: a picture while the controller is sending is half the old one.
                if screen and screen != shown and screen == screen_of(os.path.join(sims, "oled"), root):
                    title, lines = code_lines(screen)
                    if title and len(lines) == 2:
                        shown = screen
                        break
                lines = None
                time.sleep(0.5)
            stop(controller)
            procs.remove(controller)
            if not lines:
                print("glyphs: screen %d passed over (no code shown)" % attempt)
                continue
            table.setdefault("title", title)
            pending += [(lines[0], text[:9]), (lines[1], text[10:])]
            sample[text] = screen
            while learn(table, pending):
                pass
            seen = set(table) - {"title"}
            print("glyphs: screen %d shows %s, %d of %d glyphs known" % (attempt, text, len(seen), len(ALPHABET) + 1))
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)
    if len(seen) < len(ALPHABET) + 1:
        raise SystemExit("glyphs: only %d characters seen" % len(seen))
    # Each line's glyphs trimmed to their own ink; the rows below a glyph are kept to the line's
    # depth so that a descender is part of its glyph.
    with open(path, "w") as f:
        f.write("# The glyphs of the setup code as the display shows it (the font \"ArialMT_Plain_16\"), and\n"
                "# the title above it. Cut by `tests/sim/longrun_peers.py glyphs BUILD FILE` from screens the\n"
                "# controller showed, each named by the code the controller printed on its console.\n"
                "# '#' lit, '.' dark; a glyph's rows start at its line's top.\n\n")
        for name in ["title"] + sorted(c for c in table if c != "title"):
            rows = table[name]
            while rows and "#" not in rows[-1]:
                rows = rows[:-1]
            f.write("%s\n%s\n\n" % (name if name == "title" else "glyph " + name, "\n".join(rows)))
    for text, screen in sample.items():
        if read_code(screen, load_glyphs(path)) != text:
            raise SystemExit("glyphs: the screen of %s does not read back:\n%s" % (text, "\n".join(screen)))
    print("glyphs: %s written, %d screens read back" % (path, len(sample)))
    return 0


TCP_STATES = {"01": "established", "02": "syn-sent", "03": "syn-received", "04": "fin-wait", "05": "fin-wait",
              "06": "time-wait", "07": "closed", "08": "close-wait", "09": "last-ack", "0A": "listen",
              "0B": "closing"}


def sockets(pid):
    """What each socket inode of the process's network namespace is, by /proc/PID/net."""
    named = {}
    def address(text):
        host, port = text.split(":")
        raw = bytes.fromhex(host)
        if len(raw) == 4:
            host = socket.inet_ntop(socket.AF_INET, raw[::-1])
        else:
            host = socket.inet_ntop(socket.AF_INET6, b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4)))
        return "%s:%d" % (host, int(port, 16))
    for proto in ("tcp", "tcp6", "udp", "udp6", "raw", "raw6"):
        try:
            lines = open("/proc/%d/net/%s" % (pid, proto)).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            state = TCP_STATES.get(f[3], "state " + f[3]) if proto.startswith("tcp") else ""
            named[f[9]] = " ".join(x for x in (proto, address(f[1]), "->", address(f[2]), state) if x)
    for table, inode in (("unix", 6), ("netlink", 9), ("packet", 8)):
        try:
            lines = open("/proc/%d/net/%s" % (pid, table)).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if table == "unix":
                named[f[inode]] = "unix " + (f[7] if len(f) > 7 else "(unnamed)")
            elif len(f) > inode:
                named[f[inode]] = "%s protocol %s" % (table, int(f[1]) if table == "netlink" else f[3])
    return named


def descriptors(pid):
    folder = "/proc/%d/fd" % pid
    named, out = None, []
    try:
        listed = os.listdir(folder)
    except OSError:
        return None  # the process ended
    for fd in sorted(listed, key=int):
        try:
            target = os.readlink("%s/%s" % (folder, fd))
        except OSError:
            continue  # closed meanwhile
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            named = named if named is not None else sockets(pid)
            target = "%s (%s)" % (target, named.get(m.group(1), "other"))
        out.append("%s %s" % (fd, target))
    return out


def fds(pid, looks, seconds):
    fewest = None
    for i in range(looks):
        if i:
            time.sleep(seconds * random.uniform(0.5, 1.5))
        now = descriptors(pid)
        if now is None:
            return 1
        if fewest is None or len(now) < len(fewest):
            fewest = now
    print("\n".join(fewest))
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "www":
        return www(sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "modbus":
        return modbus(int(sys.argv[2]))
    if len(sys.argv) in (3, 4) and sys.argv[1] == "code":
        return code(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else "")
    if len(sys.argv) == 4 and sys.argv[1] == "glyphs":
        return glyphs(sys.argv[2], sys.argv[3])
    if len(sys.argv) in (3, 5) and sys.argv[1] == "fds":
        return fds(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) == 5 else 1,
                   float(sys.argv[4]) if len(sys.argv) == 5 else 0)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
