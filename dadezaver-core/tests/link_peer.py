"""A link peer written from the wire layout alone, talking to a node engine over UDP on 127.0.0.1.

It opens a link to the engine's destination, checks the link proof, derives the link key,
sends the RTT packet, identifies itself, makes a request, sends plain data and checks the
proof of it, answers the engine's request, receives one resource and sends one, then closes.
Every check that fails ends the script with a message; what the engine must see is printed as
"KEY value" lines for the test to compare with the engine's events.

argv: engine port, destination hash (hex), destination Ed25519 public key (hex).
"""

import bz2
import hashlib
import os
import socket
import struct
import sys
import time

import msgpack

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "python"))
import dadezaver_ref as r  # noqa: E402

engine_port = int(sys.argv[1])
dest = bytes.fromhex(sys.argv[2])
dest_ed = bytes.fromhex(sys.argv[3])

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
sock.settimeout(10)
print("PORT", sock.getsockname()[1], flush=True)


def out(key, value):
    print(key, value, flush=True)


def fail(msg):
    print("FAIL", msg, flush=True)
    sys.exit(1)


def send(frame):
    sock.sendto(frame, ("127.0.0.1", engine_port))


def parse(frame):
    flags, hops = frame[0], frame[1]
    off = 18 if flags & 0x40 else 2
    return {"flags": flags, "type": flags & 0x03, "dest": frame[off:off + 16], "ctx": frame[off + 16],
            "payload": frame[off + 17:], "raw": frame}


def receive(want_type, want_ctx, timeout=10):
    """The next packet of that type and context; keepalives are answered on the way."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            frame, _ = sock.recvfrom(65536)
        except socket.timeout:
            break
        p = parse(frame)
        if p["type"] == want_type and p["ctx"] == want_ctx:
            return p
    fail("no packet type %d context %d" % (want_type, want_ctx))


def iv():
    return os.urandom(16)


# --- establishment ---------------------------------------------------------------------------
x_secret, ed_seed = os.urandom(32), os.urandom(32)
req = r.link_request(dest, x_secret, ed_seed)
lid = r.link_id(req)
send(req)
proof = receive(3, 0xFF)
if proof["dest"] != lid:
    fail("proof for another link")
sig, responder_x, signalling = proof["payload"][:64], proof["payload"][64:96], proof["payload"][96:99]
if not r.ed25519_verify(dest_ed, lid + responder_x + dest_ed + signalling, sig):
    fail("link proof signature")
key = r.link_key(x_secret, responder_x, lid)
t_proof = time.time()
send(r.rtt_packet(lid, key, iv(), 0.25))
out("LINK", lid.hex())

# --- identification: a long-term identity of this peer --------------------------------------
me = r.Identity(os.urandom(64))
send(r.link_data(lid, key, iv(), 0xFB, me.public + me.sign(lid + me.public)))
out("IDENTITY", hashlib.sha256(me.public).digest()[:16].hex())

# --- a request to the engine's handler -------------------------------------------------------
path_hash = hashlib.sha256(b"/py").digest()[:16]
req_data = {"q": [1, 2, 3], "s": "x"}
plain = msgpack.packb([time.time(), path_hash, req_data], use_bin_type=True)
frame = r.link_data(lid, key, iv(), 0x09, plain)
out("REQID", hashlib.sha256(r.hashable_part(frame)).digest()[:16].hex())
out("REQDATA", msgpack.packb(req_data, use_bin_type=True).hex())
send(frame)

# --- plain data, proved by the destination's key ---------------------------------------------
frame = r.link_data(lid, key, iv(), 0x00, b"hello engine")
send(frame)
p = receive(3, 0x00)
if len(p["raw"]) != 115 or p["dest"] != lid:
    fail("data proof layout %d" % len(p["raw"]))
h = hashlib.sha256(r.hashable_part(frame)).digest()
if p["payload"][:32] != h or not r.ed25519_verify(dest_ed, h, p["payload"][32:96]):
    fail("data proof signature")
out("PROVED", h.hex())

# --- the engine's request to this peer: answered -----------------------------------------------
p = receive(0, 0x09)
plain = r.token_decrypt(key, p["payload"])
ts, ph, data = msgpack.unpackb(plain, raw=False)
if ph != hashlib.sha256(b"/peer").digest()[:16]:
    fail("engine request path hash")
request_id = hashlib.sha256(r.hashable_part(p["raw"])).digest()[:16]
answer = {"got": data, "n": 7}
send(r.link_data(lid, key, iv(), 0x0A, msgpack.packb([request_id, answer], use_bin_type=True)))
out("RESPID", request_id.hex())
out("RESPDATA", msgpack.packb(answer, use_bin_type=True).hex())

# --- a resource from the engine ----------------------------------------------------------------
p = receive(0, 0x02)
adv = msgpack.unpackb(r.token_decrypt(key, p["payload"]), raw=False)
for k in ("t", "d", "n", "h", "r", "o", "i", "l", "q", "f", "m"):
    if k not in adv:
        fail("advertisement key " + k)
hashes = [adv["m"][i:i + 4] for i in range(0, len(adv["m"]), 4)]
if len(hashes) != adv["n"]:
    fail("test resource needs its whole hashmap in the advertisement")
send(r.link_data(lid, key, iv(), 0x03, b"\x00" + adv["h"] + b"".join(hashes)))
parts = {}
while len(parts) < adv["n"]:
    q = receive(0, 0x01)
    mh = hashlib.sha256(q["payload"] + adv["r"]).digest()[:4]
    if mh in hashes:
        parts[hashes.index(mh)] = q["payload"]
stream = b"".join(parts[i] for i in range(adv["n"]))
if len(stream) != adv["t"]:
    fail("transfer size")
body = r.token_decrypt(key, stream)[4:]
payload = bz2.decompress(body) if adv["f"] & 0x02 else body
if len(payload) != adv["d"] or hashlib.sha256(payload + adv["r"]).digest() != adv["h"]:
    fail("resource hash")
if hashlib.sha256(payload).digest() != adv["o"]:
    fail("original hash")
send(r.pack_packet(0x2F, 0, lid, 0x05, adv["h"] + hashlib.sha256(payload + adv["h"]).digest()))
out("GOTRESOURCE", hashlib.sha256(payload).hexdigest() + " " + str(adv["f"]))

# --- a resource to the engine ------------------------------------------------------------------
data = (b"from the python peer " * 1200)[:20000]
rnd = os.urandom(4)
compressed = bz2.compress(data)
use_bz2 = len(compressed) < len(data)
stream = r.token_encrypt(key, iv(), os.urandom(4) + (compressed if use_bz2 else data))
psize = 500 - 36
my_parts = [stream[i:i + psize] for i in range(0, len(stream), psize)]
my_hashes = [hashlib.sha256(pt + rnd).digest()[:4] for pt in my_parts]
rhash = hashlib.sha256(data + rnd).digest()
adv = {"t": len(stream), "d": len(data), "n": len(my_parts), "h": rhash, "r": rnd,
       "o": hashlib.sha256(data).digest(), "i": 1, "l": 1, "q": None, "f": 0x01 | (0x02 if use_bz2 else 0),
       "m": b"".join(my_hashes[:74])}
send(r.link_data(lid, key, iv(), 0x02, msgpack.packb(adv, use_bin_type=True)))
while True:
    try:
        frame, _ = sock.recvfrom(65536)
    except socket.timeout:
        fail("engine stopped asking for parts")
    q = parse(frame)
    if q["type"] == 3 and q["ctx"] == 0x05:
        if q["payload"] != rhash + hashlib.sha256(data + rhash).digest():
            fail("resource proof")
        break
    if q["type"] == 0 and q["ctx"] == 0x03:
        req = r.token_decrypt(key, q["payload"])
        start = 5 if req[0] == 0xFF else 1
        if req[start:start + 32] != rhash:
            fail("part request for another resource")
        wanted = [req[i:i + 4] for i in range(start + 32, len(req), 4)]
        for w in wanted:
            if w in my_hashes:
                send(r.pack_packet(0x2C, 0, lid, 0x01, my_parts[my_hashes.index(w)]))
out("SENTRESOURCE", hashlib.sha256(data).hexdigest())

send(r.close_packet(lid, key, iv()))
out("DONE", "1")
