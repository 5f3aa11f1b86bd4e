"""A mesh peer written from the wire layout alone (on testing/python/dadezaver_ref.py), talking to
one node engine over UDP on 127.0.0.1.

Usage: node_peer.py <node port> <node public key hex (64 bytes)> <destination hash hex> <app data hex>

It asks for paths with requests of 32 and 48 bytes and checks the answers, checks every announce
the node sends (signature, destination hash, application data), computes the node's probe
destination, sends it an encrypted probe and verifies the proof that comes back. It prints "ok"
at the end, or the first thing that went wrong, and exits non-zero then.
"""
import os
import socket
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "python"))
import dadezaver_ref as r  # noqa: E402

node_port = int(sys.argv[1])
node_public = bytes.fromhex(sys.argv[2])
dest = bytes.fromhex(sys.argv[3])
app_data = bytes.fromhex(sys.argv[4])

node_x_pub, node_ed_pub = node_public[:32], node_public[32:]
node_identity_hash = r.truncated(node_public)
probe_dest = r.destination_hash(r.name_hash("dzvtransport", ["probe"]), node_identity_hash)
path_request_dest = r.truncated(r.name_hash("dzvtransport", ["path", "request"]))

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
sock.settimeout(0.05)


def fail(msg):
    print(msg)
    sys.exit(1)


def send(frame):
    sock.sendto(frame, ("127.0.0.1", node_port))


def receive(seconds, want):
    """Frames until `want(frames)` is true or the time is up."""
    frames = []
    deadline = time.time() + seconds
    while time.time() < deadline and not want(frames):
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        frames.append(data)
    return frames


def header(raw):
    head = 18 if raw[0] & 0x40 else 2
    return raw[0] & 3, raw[head:head + 16], raw[head + 16], raw[head + 17:]


def announce_app_data(raw):
    ratchet = bool(raw[0] & 0x20)
    head = 18 if raw[0] & 0x40 else 2
    p = raw[head + 17:]
    return p[(116 if ratchet else 84) + 64:]


def check_announce(raw, expect_dest, expect_app):
    kind, d, ctx, _ = header(raw)
    if kind != 1:
        fail("not an announce: %s" % raw.hex())
    if d != expect_dest:
        fail("announce for %s, expected %s" % (d.hex(), expect_dest.hex()))
    verdict = r.validate_announce(raw)
    if verdict != "ok":
        fail("announce for %s does not validate: %s" % (d.hex(), verdict))
    if announce_app_data(raw) != expect_app:
        fail("announce for %s carries app data %s" % (d.hex(), announce_app_data(raw).hex()))
    return ctx


def announces_for(frames, d, context=None):
    return [f for f in frames
            if header(f)[0] == 1 and header(f)[1] == d and (context is None or header(f)[2] == context)]


# 1. Path requests of 32 bytes (destination, tag) and of 48 bytes (destination, a transport id,
# tag): each is answered with a freshly signed announce carrying the application data.
for n, payload in enumerate([dest + os.urandom(16), dest + os.urandom(16) + os.urandom(16)]):
    send(r.pack_packet(0x08, 0, path_request_dest, 0, payload))
    got = receive(5.0, lambda fs: announces_for(fs, dest))
    answers = announces_for(got, dest)
    if len(answers) != 1:
        fail("path request %d (%d bytes): %d answers" % (n, len(payload), len(answers)))
    ctx = check_announce(answers[0], dest, app_data)
    if ctx != 11:
        fail("path response with context %d: %s" % (ctx, answers[0].hex()))
    time.sleep(1.1)  # the next answer carries a later emission time

# 2. Interface up and announce_destination (the node does both once it has seen both requests):
# the destination twice with its data, the probe destination once without data.
# (Path responses, context 11, may be repeated by the node's announce table; they are checked
# like the rest but not counted here.)
got = receive(10.0, lambda fs: len(announces_for(fs, dest, 0)) >= 2 and announces_for(fs, probe_dest, 0))
for a in announces_for(got, dest):
    check_announce(a, dest, app_data)
if len(announces_for(got, dest, 0)) != 2:
    fail("expected two announces of the destination, got %d" % len(announces_for(got, dest, 0)))
probes = announces_for(got, probe_dest, 0)
if len(probes) != 1:
    fail("expected one probe destination announce, got %d" % len(probes))
check_announce(probes[0], probe_dest, b"")
if r.validate_announce(probes[0]) != "ok" or probes[0][2 + 17:2 + 17 + 64] != node_public:
    fail("probe announce is not signed with the node identity")

# 3. A probe encrypted to the node's key; the node proves it with its identity.
plaintext = b"probe from python " + os.urandom(8).hex().encode()
token = r.encrypt_to(node_x_pub, node_identity_hash, os.urandom(32), os.urandom(16), plaintext)
probe = r.pack_packet(0x00, 0, probe_dest, 0, token)
want_hash = r.packet_hash(probe)
send(probe)
got = receive(5.0, lambda fs: any(header(f)[0] == 3 for f in fs))
proofs = [f for f in got if header(f)[0] == 3]
if len(proofs) != 1:
    fail("expected one proof, got %d" % len(proofs))
kind, d, ctx, payload = header(proofs[0])
if d != want_hash[:16]:
    fail("proof addressed to %s, expected %s" % (d.hex(), want_hash[:16].hex()))
if len(payload) != 96 or payload[:32] != want_hash:
    fail("proof payload %s" % payload.hex())
if not r.ed25519_verify(node_ed_pub, want_hash, payload[32:]):
    fail("proof signature does not verify with the node identity")
print("plaintext " + plaintext.hex())

# 4. Nothing else arrives but announces of the two destinations.
for f in receive(0.5, lambda fs: False):
    if header(f)[0] != 1 or header(f)[1] not in (dest, probe_dest) or r.validate_announce(f) != "ok":
        fail("unexpected frame: %s" % f.hex())
print("ok")
