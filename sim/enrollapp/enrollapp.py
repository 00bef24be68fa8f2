#!/usr/bin/env python3
"""enrollapp: an enrolling app, as a phone would run it, against a unit's enrollment window.

Given the setup code the unit shows, it joins the temporary cloud network named after the code
through the router stand-in, runs the prover side of the PAKE, then claims the unit (or adds an
owner) over the sealed channel and prints every step. Written from the wire formats alone: its
own P-256 arithmetic on plain integers, SHA-256, HMAC, HKDF and PBKDF2 from the standard
library, AES-128-CCM from the "cryptography" package. The protocol's fixed labels are read from
the unit's header src/Libs/OwnerTrust/OwnerTrust_EnrollLabels.h (--labels).

  enrollapp.py --code CODE --key FILE [--host ADDR] [--port N] [--id UUID] [--add]
               [--info] [--network UUID] [--timeout S] [--labels FILE]

  --code      the code on the unit's display (dashes and blanks allowed, any case)
  --key       the owner's public-key record in its byte form (the record the unit stores)
  --add       "OtOwnerAdd" in place of "OtClaim" (a further owner on a multi-owner unit)
  --info      ask "OtInfo" afterwards and print the unit's identity and owners
  --network   ask "OtSetNetwork" with this network id afterwards (the unit restarts)
  --id        this app's device id on the cloud (default: a random one)

Exit status 0 when the claim (or addition) was granted, 1 when the unit refused it, 2 on a
protocol or connection failure.

A request too large for one 500-byte frame (a claim with a master-signed key record, which
makes the unit Owned at once) goes as a segmented transfer: a request segment, the data
segments and a confirm, the message an Ack in place of an UnAck, as the unit sends its own.

Not imitated: the cloud's TLS and accounts, a real app's key store, Bluetooth, segmented
replies (the protocol's replies fit one frame).
"""
import argparse
import hashlib
import hmac
import os
import re
import secrets
import socket
import sys
import time
import uuid

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESCCM
except ImportError:  # pragma: no cover - told to the user below
    AESCCM = None

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_LABELS = os.path.join(HERE, "..", "..", "src", "Libs", "OwnerTrust", "OwnerTrust_EnrollLabels.h")
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

# ---- P-256 on plain integers ----------------------------------------------------------------
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)
# The standard's fixed points M and N of SPAKE2+ over P-256.
M_POINT = bytes.fromhex("04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"
                        "5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20")
N_POINT = bytes.fromhex("04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"
                        "07d60aa6bfade45008a636337f5168c64d9bd36034808cd564490b1e656edbe7")


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * p1[0] * p1[0] - 3) * pow(2 * p1[1], -1, P) % P
    else:
        lam = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, P) % P
    x = (lam * lam - p1[0] - p2[0]) % P
    return (x, (lam * (p1[0] - x) - p1[1]) % P)


def mul(k, pt):
    result = None
    while k:
        if k & 1:
            result = add(result, pt)
        pt = add(pt, pt)
        k >>= 1
    return result


def neg(pt):
    return (pt[0], (-pt[1]) % P)


def decode(b):
    if len(b) != 65 or b[0] != 4:
        raise ValueError("not an uncompressed point")
    pt = (int.from_bytes(b[1:33], "big"), int.from_bytes(b[33:], "big"))
    if pt[0] >= P or pt[1] >= P or (pt[1] ** 2 - (pt[0] ** 3 - 3 * pt[0] + B)) % P:
        raise ValueError("not on the curve")
    return pt


def encode(pt):
    return b"\x04" + pt[0].to_bytes(32, "big") + pt[1].to_bytes(32, "big")


def hkdf(ikm, salt, info, length):
    prk = hmac.new(salt or b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def labels(path):
    text = open(path, encoding="utf-8").read()
    found = dict(re.findall(r'inline constexpr char (\w+)\[\] = "([^"]*)";', text))
    return found["OwnerTrust_PAKE_CONTEXT_LABEL"], found["OwnerTrust_SESSION_KEY_LABEL"], \
        found["OwnerTrust_ENROLL_NETWORK_NAMESPACE"]


def normalise(code):
    out = ""
    for c in code:
        if c in " \t\r\n-":
            continue
        c = c.upper()
        c = {"I": "1", "L": "1", "O": "0"}.get(c, c)
        if c not in ALPHABET:
            raise ValueError("%r is not a code character" % c)
        out += c
    if len(out) != 16:
        raise ValueError("a code has 16 characters, this one %d" % len(out))
    return out


# ---- vUzu link frames and network header -----------------------------------------------------
T_UI8, T_UI16, T_UI64, T_STRING, T_BUFFER, T_UUID = 1, 2, 4, 12, 13, 14
FIXED = {0: 0, 1: 1, 2: 2, 3: 4, 4: 8, 5: 1, 6: 2, 7: 4, 8: 8, 9: 1, 10: 4, 11: 8, 14: 16, 15: 6, 16: 6, 17: 0}
UNACK, ACK, SEGMENT_REQUEST = 5, 6, 11
FRAME = 500


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return ~crc & 0xFFFF


def frame(payload):
    head = bytes([0xFF, len(payload) >> 8, len(payload) & 0xFF])
    c = crc16(head)
    out = head + bytes([c >> 8, c & 0xFF]) + payload
    c = crc16(payload)
    return out + bytes([c >> 8, c & 0xFF])


def put_value(kind, payload):
    if kind == T_STRING:
        return bytes([kind]) + payload + b"\x00"
    if kind == T_BUFFER:
        return bytes([kind, len(payload)]) + payload
    return bytes([kind]) + payload


def read_value(b, p):
    kind = b[p]
    p += 1
    if kind == T_STRING:
        end = b.index(0, p)
        return (kind, b[p:end]), end + 1
    if kind == T_BUFFER:
        n = b[p]
        return (kind, b[p + 1:p + 1 + n]), p + 1 + n
    n = FIXED.get(kind)
    if n is None:
        raise ValueError("value type %d" % kind)
    return (kind, b[p:p + n]), p + n


def build(fields, body, kind=UNACK, segment=None):
    """fields: id, seq, net, src, dst, func, chan, method as (type, payload) or None; segment:
    (segment id, address, size) for a segment of a transfer."""
    flags = 0
    out = b""
    for i, f in enumerate(fields):
        if f is not None:
            flags |= 1 << i
            out += put_value(*f)
    if segment:
        out += put_value(T_UI16, segment[0].to_bytes(2, "big")) + segment[1].to_bytes(4, "big") + segment[2].to_bytes(4, "big")
    return bytes([1, flags, 1 if segment else 0, 0, kind, 1, 0]) + out + body


def parse(payload):
    flags, flags2 = payload[1], payload[2]
    kind = payload[4]
    p = 7
    fields = []
    for i in range(8):
        if flags >> i & 1:
            v, p = read_value(payload, p)
            fields.append(v)
        else:
            fields.append(None)
    if flags2 & 1:  # segment fields: not used by the protocol's replies
        return None
    if flags2 & 4:
        p += 2
    return kind, fields, payload[p:]


class Link:
    def __init__(self, host, port, app_id, network):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.sock.settimeout(0.2)
        self.buf = b""
        self.app_id = app_id
        self.network = network
        self.unit = None  # the unit's device id, once it answered
        self.counter = 1

    def fields(self, method):
        self.counter = (self.counter + 1) & 0xFFFF
        return [(T_UI16, self.counter.to_bytes(2, "big")), None, (T_UUID, self.network), (T_UUID, self.app_id),
                (T_UUID, self.unit) if self.unit else None, (T_STRING, b"OwnerTrust"), (T_UI8, b"\x00"),
                (T_STRING, method.encode())]

    def send(self, method, body):
        fields = self.fields(method)
        payload = build(fields, body)
        if len(payload) <= FRAME:
            self.sock.sendall(frame(payload))
            return
        if self.unit is None:
            raise RuntimeError("%s of %d bytes needs a segmented transfer, which needs the unit's id" % (method, len(payload)))
        # Segmented, the message goes as an Ack: the unit's transport confirms its delivery.
        message_id, segment_id = fields[0], self.counter
        step = 12000
        request = b"\x01" + bytes([ACK]) + put_value(*message_id) + step.to_bytes(4, "big")
        segments = [((segment_id, 0, len(body)), request)]
        room = FRAME - len(build(self.fields(method), b"\x01", SEGMENT_REQUEST, (segment_id, 1, 0)))
        for offset in range(0, len(body), room):
            segments.append(((segment_id, offset + 1, 0), b"\x01" + body[offset:offset + room]))
        segments.append(((segment_id, 1, len(body)), b"\x01"))
        for segment, data in segments:
            self.sock.sendall(frame(build(self.fields(method), data, SEGMENT_REQUEST, segment)))
        print("   %s of %d bytes sent in %d segments" % (method, len(body), len(segments)))

    def receive(self, timeout):
        """The next protocol reply to this app: (method, body, src)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            message = self._next_frame()
            if message is None:
                try:
                    data = self.sock.recv(4096)
                except socket.timeout:
                    continue
                if not data:
                    raise RuntimeError("the router closed the connection")
                self.buf += data
                continue
            parsed = parse(message)
            if not parsed:
                continue
            kind, f, body = parsed
            net, src, dst, func, method = f[2], f[3], f[4], f[5], f[7]
            # The session's own control messages ("CF" and the like) are no replies.
            if kind != UNACK or not method or method[0] != T_STRING or not func or func[1] != b"OwnerTrust":
                continue
            if net != (T_UUID, self.network) or dst != (T_UUID, self.app_id) or not src or src[0] != T_UUID:
                continue
            return method[1].decode(), body, src[1]
        raise RuntimeError("no answer within %.0f s" % timeout)

    def _next_frame(self):
        """The next data frame's network payload from the buffer, or None when none is whole."""
        b = self.buf
        while len(b) >= 5:
            if b[0] not in (0xFF, 0xAA, 0xAB, 0xAC) or crc16(b[:3]) != (b[3] << 8 | b[4]):
                b = b[1:]
                continue
            n = b[1] << 8 | b[2]
            total = 5 + n + (2 if n else 0)
            if len(b) < total:
                break
            payload, check = b[5:5 + n], b[5 + n:total]
            b = b[total:]
            if n and crc16(payload) == int.from_bytes(check, "big") and payload[0] == 1:
                self.buf = b
                return payload
        self.buf = b
        return None


# ---- the protocol ------------------------------------------------------------------------------
def short_id(device):
    return "%08x-%012x" % (int.from_bytes(device[0:4], "big"), int.from_bytes(device[10:16], "big"))


def field(b):
    return len(b).to_bytes(8, "little") + b


class Enrollment:
    def __init__(self, link, code, context_label, key_label, timeout):
        self.link, self.code, self.timeout = link, code, timeout
        self.context_label, self.key_label = context_label, key_label
        self.tx = 0
        self.rx = 0
        self.key = None

    def ask(self, method, payload=b""):
        self.link.send(method, b"\x01" + payload)
        name, body, src = self.link.receive(self.timeout)
        if not body or body[0] != 1:
            raise RuntimeError("%s: reply without version 1" % name)
        if self.link.unit is None:
            self.link.unit = src
        print("<- %s (%d bytes)" % (name, len(body) - 1))
        return name, body[1:]

    def pake(self):
        print("-> OtParams")
        name, p = self.ask("OtParams")
        if name == "OtStatus":
            raise Refused("the unit answered status %d%s" % (p[0], {2: " (backing off: try later)",
                                                                   3: " (no enrollment window or no verifier)"}
                                                               .get(p[0], "")))
        salt_len = p[0]
        salt = p[1:1 + salt_len]
        iterations = int.from_bytes(p[1 + salt_len:5 + salt_len], "big")
        print("   salt %s, %d iterations, unit %s" % (salt.hex(), iterations, uuid.UUID(bytes=self.link.unit)))
        ws = hashlib.pbkdf2_hmac("sha256", self.code.encode(), salt, iterations, 80)
        w0 = int.from_bytes(ws[:40], "big") % N
        w1 = int.from_bytes(ws[40:], "big") % N
        context = hashlib.sha256(self.context_label.encode() + short_id(self.link.unit).encode() + salt
                                 + iterations.to_bytes(4, "little")).digest()
        x = secrets.randbelow(N - 1) + 1
        X = encode(add(mul(x, G), mul(w0, decode(M_POINT))))
        print("-> OtPake1 (the share)")
        name, p = self.ask("OtPake1", X)
        if name != "OtPake2" or len(p) != 97:
            raise RuntimeError("expected OtPake2, got %s" % name)
        Y, cB = p[:65], p[65:]
        unblinded = add(decode(Y), neg(mul(w0, decode(N_POINT))))
        Z = encode(mul(x, unblinded))
        V = encode(mul(w1, unblinded))
        tt = hashlib.sha256(field(context) + field(b"") + field(b"") + field(M_POINT) + field(N_POINT) + field(X)
                            + field(Y) + field(Z) + field(V) + field(w0.to_bytes(32, "big"))).digest()
        ka, ke = tt[:16], tt[16:]
        kc = hkdf(ka, b"", b"ConfirmationKeys", 32)
        if not hmac.compare_digest(hmac.new(kc[16:], X, hashlib.sha256).digest(), cB):
            raise Refused("the unit's confirmation does not match: wrong code?")
        cA = hmac.new(kc[:16], Y, hashlib.sha256).digest()
        print("   the unit proved it holds the code's verifier")
        print("-> OtPake3 (our confirmation)")
        name, p = self.ask("OtPake3", cA)
        if name != "OtStatus" or p[:1] != b"\x00":
            raise Refused("confirmation refused (status %s)" % (p[0] if p else "?"))
        self.key = hkdf(ke, context, self.key_label.encode(), 32)
        print("   sealed channel up")

    def seal(self, method, plain):
        nonce = b"\x01" + self.tx.to_bytes(8, "big") + b"\x00" * 4
        sealed = AESCCM(self.key[:16], tag_length=16).encrypt(nonce, plain, method.encode())
        out = self.tx.to_bytes(8, "big") + sealed
        self.tx += 1
        return out

    def open(self, method, payload):
        counter = int.from_bytes(payload[:8], "big")
        if counter < self.rx:
            raise RuntimeError("%s replays counter %d" % (method, counter))
        nonce = b"\x02" + payload[:8] + b"\x00" * 4
        plain = AESCCM(self.key[16:], tag_length=16).decrypt(nonce, payload[8:], method.encode())
        self.rx = counter + 1
        return plain

    def sealed(self, method, plain, expect):
        print("-> %s (sealed, %d bytes)" % (method, len(plain)))
        self.link.send(method, b"\x01" + self.seal(method, plain))
        while True:
            name, body, _ = self.link.receive(self.timeout)
            text = self.open(name, body[1:])
            print("<- %s (sealed, %d bytes)" % (name, len(text)))
            if name == expect:
                return text


class Refused(Exception):
    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("--code", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--id", default=None)
    ap.add_argument("--add", action="store_true")
    ap.add_argument("--info", action="store_true")
    ap.add_argument("--network", default=None)
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--labels", default=DEFAULT_LABELS)
    a = ap.parse_args()
    if AESCCM is None:
        print("enrollapp: needs the python3-cryptography package (scripts/deps installs it)", file=sys.stderr)
        return 2
    try:
        code = normalise(a.code)
        context_label, key_label, namespace = labels(a.labels)
        network = uuid.uuid5(uuid.UUID(namespace), code)
        app_id = uuid.UUID(a.id) if a.id else uuid.uuid4()
        key = open(a.key, "rb").read()
        print("enrollapp: code %s-%s-%s-%s, temporary network %s, app %s" % (code[:4], code[4:8], code[8:12], code[12:],
                                                                           network, app_id))
        link = Link(a.host, a.port, app_id.bytes, network.bytes)
        e = Enrollment(link, code, context_label, key_label, a.timeout)
        e.pake()
        method, ack = ("OtOwnerAdd", "OtOwnerAck") if a.add else ("OtClaim", "OtClaimAck")
        reply = e.sealed(method, key, ack)
        status, owner = reply[0], uuid.UUID(bytes=bytes(reply[1:17]))
        print("   %s status %d, owner %s" % (ack, status, owner))
        if a.info:
            info = e.sealed("OtInfo", b"", "OtInfoRsp")
            name_len = info[33]
            print("   unit %s network %s state %d name %r owners %d" % (
                uuid.UUID(bytes=bytes(info[:16])), uuid.UUID(bytes=bytes(info[16:32])), info[32],
                bytes(info[34:34 + name_len]).decode(errors="replace"), info[34 + name_len]))
        if a.network:
            reply = e.sealed("OtSetNetwork", uuid.UUID(a.network).bytes, "OtSetNetworkAck")
            print("   OtSetNetworkAck status %d" % reply[0])
        granted = status == 0 or (a.add and status == 1)
        print("enrollapp: %s" % ("granted" if granted else "refused"))
        return 0 if granted else 1
    except Refused as r:
        print("enrollapp: refused: %s" % r)
        return 1
    except (OSError, RuntimeError, ValueError, KeyError) as err:
        print("enrollapp: failed: %s" % err, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
