#!/usr/bin/python3
"""shelly: stand-ins for smart relays of the first and of later generations, as they answer on the
local network, written from their HTTP interface alone.

  shelly.py serve --device SPEC [--device SPEC ...] [--mdns-interface ADDR] [--log FILE]

Each SPEC is one device: comma-separated KEY=VALUE pairs, for example
  address=10.77.0.20,gen=2,mac=A8032AB1C0DE,model=SNSW-001X16EU,app=Plus1,mdns=1

  address   the address its HTTP server listens on (required); port: 80
  gen       1 (first generation: "/status", "/relay/N?turn=on|off|toggle") or 2, 3, 4
            ("/rpc/Switch.GetStatus?id=N", "/rpc/Switch.Set?id=N&on=true|false",
            "/rpc/Switch.Toggle?id=N", "/rpc/Input.GetStatus?id=N", "/rpc/Shelly.GetStatus");
            default 2
  mac       12 hex digits (default: made from the address)
  type      first-generation device code (default SHSW-1 for gen 1)
  model, app, profile   the identity of later generations (default SNSW-001X16EU, Plus1)
  channels  relays or switches (default 1); power  watts a switched-on channel draws (default 0)
  auth      none, basic, digest-md5, digest-sha256 or digest-sha512256 (default none): the
            challenge its 401 carries (digest-sha512256 asks for SHA-512-256, which it then never
            accepts); user (default admin), password (default secret). "/shelly" answers without
            authentication, as the real devices do.
  delay     ms before every answer; reset  the next N requests are cut off with a TCP reset
  mdns      1: announced by mDNS while it runs (gen 1 as "_http._tcp.local.", later generations
            as "_shelly._tcp.local." and "_http._tcp.local."), with the python3-zeroconf
            library on --mdns-interface (default: the first announced device's address);
            instance: the instance and host name (default shelly1-XXXXXX for gen 1 with the
            mac's last six digits, shelly<app>-<mac> in lower case for later generations)

Every device also answers, without authentication, a control path that a test or a person uses:
  /sim/state                 its outputs, settings and the requests it received (JSON)
  /sim/set?id=N&on=0|1       switches a channel as a person at the wall switch would
  /sim/config?KEY=VALUE...   changes delay, reset, mac, auth, password or power at run time
  /sim/clear                 empties the request log
It prints every request it receives (address, path, how it was authenticated, the status); the
request log of /sim/state also holds each request's Authorization header ("" when it had none).

Not imitated: covers, lights, meters beyond one power value per channel, sensors, timers,
scripts, websockets, MQTT, CoAP, firmware updates, settings pages, the devices' own web UI,
exact error codes of bad RPC arguments (400 with a code and message is answered).
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import signal
import socketserver
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOG = sys.stdout
LOCK = threading.RLock()  # the handlers of all devices share the state and the log


def log(text):
    with LOCK:
        LOG.write("shelly: " + text + "\n")
        LOG.flush()


class Device:
    def __init__(self, spec):
        self.address = spec["address"]
        self.port = int(spec.get("port", 80))
        self.gen = int(spec.get("gen", 2))
        last = [int(x) for x in self.address.split(".")]
        self.mac = spec.get("mac", "C0FFEE%02X%02X%02X" % (last[1], last[2], last[3])).upper()
        self.type = spec.get("type", "SHSW-1" if self.gen == 1 else "")
        self.model = spec.get("model", "" if self.gen == 1 else "SNSW-001X16EU")
        self.app = spec.get("app", "" if self.gen == 1 else "Plus1")
        self.profile = spec.get("profile", "")
        self.channels = int(spec.get("channels", 1))
        self.power = float(spec.get("power", 0))
        self.auth = spec.get("auth", "none")
        self.user = spec.get("user", "admin")
        self.password = spec.get("password", "secret")
        self.delay = int(spec.get("delay", 0))
        self.reset = int(spec.get("reset", 0))
        self.mdns = spec.get("mdns", "0") == "1"
        if self.gen == 1:
            default_instance = "shelly1-" + self.mac[-6:]
        else:
            default_instance = "shelly" + self.app.lower() + "-" + self.mac.lower()
        self.instance = spec.get("instance", default_instance)
        self.outputs = [False] * self.channels
        self.inputs = [False] * self.channels
        self.requests = []
        self.nonces = set()
        self.started = time.time()

    def ident(self):
        return ("shelly1-" if self.gen == 1 else "shelly" + self.app.lower() + "-") + self.mac.lower()

    def identity(self):
        if self.gen == 1:
            return {"type": self.type, "mac": self.mac, "auth": self.auth != "none",
                    "fw": "20230913-112003/v1.14.0-gcb84623", "discoverable": False, "longid": 1,
                    "num_outputs": self.channels}
        body = {"name": None, "id": self.ident(), "mac": self.mac, "slot": 0, "model": self.model,
                "gen": self.gen, "fw_id": "20240625-122245/1.3.3-gbdfd9b3", "ver": "1.3.3", "app": self.app,
                "auth_en": self.auth != "none", "auth_domain": self.ident() if self.auth != "none" else None}
        if self.profile:
            body["profile"] = self.profile
        return body

    def state(self):
        return {"address": self.address, "port": self.port, "gen": self.gen, "mac": self.mac, "auth": self.auth,
                "delay": self.delay, "reset": self.reset, "outputs": self.outputs, "requests": self.requests}

    # ---- first generation ----
    def relay(self, n):
        return {"ison": self.outputs[n], "has_timer": False, "timer_started": 0, "timer_duration": 0,
                "timer_remaining": 0, "overpower": False, "source": "http"}

    def meter(self, n):
        return {"power": self.power if self.outputs[n] else 0.0, "overpower": 0.0, "is_valid": True,
                "timestamp": int(time.time()), "counters": [0.0, 0.0, 0.0], "total": 0}

    def status1(self):
        return {"wifi_sta": {"connected": True, "ssid": "sim", "ip": self.address, "rssi": -60},
                "relays": [self.relay(n) for n in range(self.channels)],
                "meters": [self.meter(n) for n in range(self.channels)],
                "inputs": [{"input": int(self.inputs[n]), "event": "", "event_cnt": 0} for n in range(self.channels)],
                "mac": self.mac, "has_update": False, "uptime": int(time.time() - self.started)}

    # ---- later generations ----
    def switch(self, n):
        on = self.outputs[n]
        watts = self.power if on else 0.0
        return {"id": n, "source": "HTTP_in", "output": on, "apower": watts, "voltage": 230.0, "freq": 50.0,
                "current": round(watts / 230.0, 3), "aenergy": {"total": 0.0, "by_minute": [0, 0, 0],
                                                               "minute_ts": int(time.time())},
                "temperature": {"tC": 40.0, "tF": 104.0}}


def bad(code, message):
    return 400, {"code": code, "message": message}


def channel(device, query, key):
    try:
        n = int(query.get(key, ["0"])[0])
    except ValueError:
        return None
    return n if 0 <= n < device.channels else None


def answer1(device, path, query):
    if path == "/status":
        return 200, device.status1()
    parts = path.split("/")
    if len(parts) == 3 and parts[1] == "relay" and parts[2].isdigit():
        n = int(parts[2])
        if n >= device.channels:
            return 404, "Not Found"
        turn = query.get("turn", [None])[0]
        if turn == "on":
            device.outputs[n] = True
        elif turn == "off":
            device.outputs[n] = False
        elif turn == "toggle":
            device.outputs[n] = not device.outputs[n]
        elif turn is not None:
            return 400, "Bad turn!"
        return 200, device.relay(n)
    return 404, "Not Found"


def answer2(device, path, query):
    method = path[len("/rpc/"):] if path.startswith("/rpc/") else None
    if method in ("Shelly.GetDeviceInfo",):
        return 200, device.identity()
    if method == "Shelly.GetStatus":
        body = {"switch:%d" % n: device.switch(n) for n in range(device.channels)}
        body["sys"] = {"mac": device.mac, "uptime": int(time.time() - device.started)}
        return 200, body
    if method in ("Switch.GetStatus", "Switch.Set", "Switch.Toggle", "Input.GetStatus"):
        if "id" not in query:
            return bad(-103, "Missing required argument 'id'!")
        n = channel(device, query, "id")
        if n is None:
            return bad(-105, "Argument 'id', value %s not found!" % query["id"][0])
        if method == "Switch.GetStatus":
            return 200, device.switch(n)
        if method == "Input.GetStatus":
            return 200, {"id": n, "state": device.inputs[n]}
        was = device.outputs[n]
        if method == "Switch.Toggle":
            device.outputs[n] = not was
        else:
            on = query.get("on", [None])[0]
            if on not in ("true", "false"):
                return bad(-103, "Missing required argument 'on'!")
            device.outputs[n] = on == "true"
        return 200, {"was_on": was}
    return 404, {"code": 404, "message": "No handler for %s" % (method or path)}


def digest_params(header):
    params = {}
    for item in header.split(","):
        if "=" not in item:
            continue
        key, value = item.split("=", 1)
        params[key.strip().lower()] = value.strip().strip('"')
    return params


def authenticated(device, method, uri, header):
    """(ok, how): whether the request carries the device's credentials, and the scheme it used."""
    if not header:
        return False, "none"
    scheme, _, rest = header.partition(" ")
    scheme = scheme.lower()
    if scheme == "basic":
        try:
            given = base64.b64decode(rest.strip(), validate=True).decode()
        except (ValueError, UnicodeDecodeError):
            return False, "basic"
        return device.auth == "basic" and given == device.user + ":" + device.password, "basic"
    if scheme != "digest":
        return False, scheme
    if not device.auth.startswith("digest-"):
        return False, "digest"
    p = digest_params(rest)
    algorithm = p.get("algorithm", "MD5").upper()
    wanted = DIGEST_ALGORITHMS.get(device.auth, "MD5")
    how = "digest-" + algorithm.lower().replace("-", "")
    if algorithm != wanted or wanted not in ("MD5", "SHA-256") or p.get("username") != device.user or \
            p.get("realm") != device.ident():
        return False, how
    if p.get("nonce") not in device.nonces or p.get("uri") != uri:
        return False, how
    h = (lambda s: hashlib.sha256(s.encode()).hexdigest()) if wanted == "SHA-256" else \
        (lambda s: hashlib.md5(s.encode()).hexdigest())
    ha1 = h("%s:%s:%s" % (device.user, device.ident(), device.password))
    ha2 = h("%s:%s" % (method, uri))
    if p.get("qop"):
        if p["qop"] != "auth" or "nc" not in p or "cnonce" not in p:
            return False, how
        expected = h("%s:%s:%s:%s:%s:%s" % (ha1, p["nonce"], p["nc"], p["cnonce"], p["qop"], ha2))
    else:
        expected = h("%s:%s:%s" % (ha1, p["nonce"], ha2))
    return secrets.compare_digest(expected, p.get("response", "")), how


DIGEST_ALGORITHMS = {"digest-md5": "MD5", "digest-sha256": "SHA-256", "digest-sha512256": "SHA-512-256"}


def challenge(device):
    if device.auth == "basic":
        return 'Basic realm="%s"' % device.ident()
    nonce = secrets.token_hex(8)
    device.nonces.add(nonce)
    if len(device.nonces) > 64:
        device.nonces.pop()
    algorithm = DIGEST_ALGORITHMS.get(device.auth, "MD5")
    return 'Digest qop="auth", realm="%s", nonce="%s", algorithm=%s' % (device.ident(), nonce, algorithm)


def control(device, path, query):
    if path == "/sim/state":
        return 200, device.state()
    if path == "/sim/clear":
        device.requests.clear()
        return 200, device.state()
    if path == "/sim/set":
        n = channel(device, query, "id")
        if n is None:
            return 404, {"error": "no such channel"}
        device.outputs[n] = query.get("on", ["1"])[0] in ("1", "true", "on")
        return 200, device.state()
    if path == "/sim/config":
        for key, values in query.items():
            value = values[0]
            if key in ("delay", "reset"):
                setattr(device, key, int(value))
            elif key == "power":
                device.power = float(value)
            elif key == "mac":
                device.mac = value.upper()
            elif key in ("auth", "password", "user"):
                setattr(device, key, value)
            else:
                return 400, {"error": "unknown setting " + key}
        return 200, device.state()
    return 404, {"error": "unknown control path"}


def handler_for(device):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "ShellyStandIn/1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, extra=None):
            data = (json.dumps(body) if not isinstance(body, str) else body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json" if not isinstance(body, str) else "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            for name, value in (extra or {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            url = urlsplit(self.path)
            query = parse_qs(url.query, keep_blank_values=True)
            with LOCK:
                if url.path.startswith("/sim/"):
                    status, body = control(device, url.path, query)
                    cut = False
                else:
                    cut = device.reset > 0
                    if cut:
                        device.reset -= 1
                delay = device.delay
            if url.path.startswith("/sim/"):
                self.reply(status, body)
                return
            if delay:
                time.sleep(delay / 1000.0)
            if cut:
                self.record(url, "-", "reset")
                # SO_LINGER 0: the close sends a reset in place of an answer.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                return
            with LOCK:
                extra = None
                ok, how = authenticated(device, "GET", self.path, self.headers.get("Authorization"))
                if url.path != "/shelly" and device.auth != "none" and not ok:
                    status, body, extra = 401, "401 Unauthorized", {"WWW-Authenticate": challenge(device)}
                elif url.path == "/shelly":
                    status, body = 200, device.identity()
                elif device.gen == 1:
                    status, body = answer1(device, url.path, query)
                else:
                    status, body = answer2(device, url.path, query)
                self.record(url, how, status)
            self.reply(status, body, extra)

        def record(self, url, how, status):
            with LOCK:
                device.requests.append({"path": self.path, "auth": how, "status": status,
                                        "authorization": self.headers.get("Authorization") or ""})
                del device.requests[:-500]
                log("%s:%d %s auth=%s -> %s" % (device.address, device.port, self.path, how, status))

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # Without the reverse lookup of http.server, which hangs where no resolver answers.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def announce(devices, interface):
    wanted = [d for d in devices if d.mdns]
    if not wanted:
        return None, []
    try:
        from zeroconf import IPVersion, ServiceInfo, Zeroconf
    except ImportError:
        sys.exit("shelly: mdns=1 needs the python3-zeroconf library")
    zc = Zeroconf(interfaces=[interface or wanted[0].address], ip_version=IPVersion.V4Only)
    infos = []
    for d in wanted:
        services = ["_http._tcp.local."] if d.gen == 1 else ["_shelly._tcp.local.", "_http._tcp.local."]
        for service in services:
            props = {"gen": str(d.gen), "id": d.ident()}
            if d.gen != 1:
                props["app"] = d.app
                props["ver"] = "1.3.3"
            info = ServiceInfo(service, d.instance + "." + service, addresses=[socket.inet_aton(d.address)],
                               port=d.port, properties=props, server=d.instance + ".local.")
            zc.register_service(info, allow_name_change=False)
            infos.append(info)
        log("announced %s (%s) at %s" % (d.instance, ", ".join(services), d.address))
    return zc, infos


def parse_spec(text):
    spec = {}
    for item in text.split(","):
        if not item:
            continue
        key, sep, value = item.partition("=")
        if not sep:
            sys.exit("shelly: %s in %s is not KEY=VALUE" % (item, text))
        spec[key.strip()] = value.strip()
    if "address" not in spec:
        sys.exit("shelly: a device needs address=")
    return spec


def main():
    global LOG
    parser = argparse.ArgumentParser(prog="shelly.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["serve"])
    parser.add_argument("--device", action="append", default=[], help="one device, KEY=VALUE,...")
    parser.add_argument("--mdns-interface", default="", help="the address the mDNS responder uses")
    parser.add_argument("--log", default="", help="append the request log to this file")
    args = parser.parse_args()
    if not args.device:
        parser.error("at least one --device")
    if args.log:
        LOG = open(args.log, "a")
    devices = [Device(parse_spec(s)) for s in args.device]
    servers = []
    for d in devices:
        try:
            server = Server((d.address, d.port), handler_for(d))
        except OSError as e:
            sys.exit("shelly: cannot listen on %s:%d: %s" % (d.address, d.port, e))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        log("listening on %s:%d gen %d mac %s" % (d.address, d.port, d.gen, d.mac))
    zc, infos = announce(devices, args.mdns_interface)

    def stop(*_):
        if zc:
            for info in infos:
                zc.unregister_service(info)
            zc.close()
        log("stopped")
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    log("ready")
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
