"""An independent model of the Dadezaver wire objects, for checking the C++ code against.

Runs under the distribution's Python with its python3-cryptography (X25519, Ed25519, HKDF,
AES-CBC, HMAC); the long keystreams of interface access codes are computed with hmac.
Everything takes explicit keys and random bytes so both sides can be fed the same input.
"""

import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw


def sha256(b):
    return hashlib.sha256(b).digest()


def truncated(b):
    return sha256(b)[:16]


def hkdf(ikm, salt, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=b"").derive(ikm)


def hkdf_long(ikm, salt, length):
    """HKDF-SHA256 whose expand blocks continue past 255 with the counter byte modulo 256."""
    prk = hmac.new(salt if salt else b"\0" * 32, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + bytes([i % 256]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


# --- token -----------------------------------------------------------------------------------

def token_encrypt(key, iv, plaintext):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    return body + hmac.new(key[:32], body, hashlib.sha256).digest()


def token_decrypt(key, token):
    if len(token) < 64:
        raise ValueError("short")
    body, tag = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], body, hashlib.sha256).digest(), tag):
        raise ValueError("hmac")
    dec = Cipher(algorithms.AES(key[32:]), modes.CBC(body[:16])).decryptor()
    padded = dec.update(body[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


# --- identity --------------------------------------------------------------------------------

class Identity:
    def __init__(self, private64):
        self.x_priv = X25519PrivateKey.from_private_bytes(private64[:32])
        self.ed_priv = Ed25519PrivateKey.from_private_bytes(private64[32:])
        self.x_pub = self.x_priv.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
        self.ed_pub = self.ed_priv.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
        self.public = self.x_pub + self.ed_pub
        self.hash = truncated(self.public)

    def sign(self, msg):
        return self.ed_priv.sign(msg)


def x25519_pub(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def ed25519_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def ed25519_verify(pub, msg, sig):
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        return True
    except Exception:
        return False


def encrypt_to(receiver_pub_x, receiver_hash, eph_secret, iv, plaintext):
    """Data sent to an identity (or one of its ratchet keys): ephemeral public key ‖ token."""
    eph = X25519PrivateKey.from_private_bytes(eph_secret)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(receiver_pub_x))
    key = hkdf(shared, receiver_hash, 64)
    return x25519_pub(eph_secret) + token_encrypt(key, iv, plaintext)


# --- packets ---------------------------------------------------------------------------------

def pack_packet(flags, hops, dest, context, payload, transport_id=None):
    head = bytes([flags, hops]) + (transport_id if flags & 0x40 else b"")
    return head + dest + bytes([context]) + payload


def hashable_part(raw):
    skip = 18 if raw[0] & 0x40 else 2
    return bytes([raw[0] & 0x0F]) + raw[skip:]


def packet_hash(raw):
    return sha256(hashable_part(raw))


# --- destinations and announces --------------------------------------------------------------

def name_hash(app, aspects):
    return sha256(".".join([app] + list(aspects)).encode())[:10]


def destination_hash(nh, identity_hash):
    return truncated(nh + identity_hash)


def announce_packet(ident, nh, random16, now_ms, app_data=b"", ratchet_pub=None):
    dest = destination_hash(nh, ident.hash)
    secs = now_ms // 1000
    rh = sha256(random16)[:5] + (secs & 0xFFFFFFFFFF).to_bytes(5, "big")
    signed = dest + ident.public + nh + rh + (ratchet_pub or b"") + app_data
    sig = ident.sign(signed)
    payload = ident.public + nh + rh + (ratchet_pub or b"") + sig + app_data
    flags = 0x01 | (0x20 if ratchet_pub else 0)
    return pack_packet(flags, 0, dest, 0, payload)


def validate_announce(raw):
    flags = raw[0]
    if flags & 3 != 1:
        return "NotAnnounce"
    head = 18 if flags & 0x40 else 2
    dest = raw[head:head + 16]
    p = raw[head + 17:]
    ratchet = bool(flags & 0x20)
    if len(p) < (180 if ratchet else 148):
        return "PayloadTooShort"
    pub, nh, rh = p[:64], p[64:74], p[74:84]
    pos = 84
    r = b""
    if ratchet:
        r = p[84:116]
        pos = 116
    sig, app = p[pos:pos + 64], p[pos + 64:]
    if truncated(nh + truncated(pub)) != dest:
        return "HashMismatch"
    if not ed25519_verify(pub[32:], dest + pub + nh + rh + r + app, sig):
        return "InvalidSignature"
    return "ok"


def signed_ratchet_list(ident, privates):
    n = len(privates)
    inner = bytes([0x90 | n]) if n <= 15 else b"\xdc" + struct.pack(">H", n)
    for k in privates:
        inner += b"\xc4\x20" + k
    sig = ident.sign(inner)
    return (b"\x82" + b"\xa9signature" + b"\xc4\x40" + sig + b"\xa8ratchets" + b"\xc5" + struct.pack(">H", len(inner))
            + inner)


# --- interface access codes ------------------------------------------------------------------

def ifac_key(network_name, passphrase, salt):
    origin = b""
    if network_name is not None:
        origin += sha256(network_name)
    if passphrase is not None:
        origin += sha256(passphrase)
    return hkdf(sha256(origin), salt, 64)


def ifac_apply(key, size, packet):
    tag = Ed25519PrivateKey.from_private_bytes(key[32:]).sign(packet)[-size:]
    assembled = bytes([packet[0] | 0x80, packet[1]]) + tag + packet[2:]
    stream = hkdf_long(tag, key, len(assembled))
    out = bytearray(a ^ s for a, s in zip(assembled, stream))
    out[0] |= 0x80
    out[2:2 + size] = tag
    return bytes(out)


def ifac_verify(key, size, frame):
    tag = frame[2:2 + size]
    stream = hkdf_long(tag, key, len(frame))
    un = bytes(a ^ s for a, s in zip(frame, stream))
    plain = bytes([un[0] & 0x7F, un[1]]) + un[2 + size:]
    if Ed25519PrivateKey.from_private_bytes(key[32:]).sign(plain)[-size:] != tag:
        return None
    return plain


# --- links -----------------------------------------------------------------------------------

def mtu_bytes(mtu, mode=1):
    v = (mode << 21) | (mtu & 0x1FFFFF)
    return v.to_bytes(3, "big")


def link_id(raw):
    return truncated(hashable_part(raw)[:82])


def link_request(dest, x_secret, ed_seed, mtu=500, transport_id=None):
    payload = x25519_pub(x_secret) + ed25519_pub(ed_seed) + mtu_bytes(mtu)
    if transport_id:
        return pack_packet(0x52, 0, dest, 0, payload, transport_id)
    return pack_packet(0x02, 0, dest, 0, payload)


def link_key(own_x_secret, peer_x_pub, lid):
    shared = X25519PrivateKey.from_private_bytes(own_x_secret).exchange(X25519PublicKey.from_public_bytes(peer_x_pub))
    return hkdf(shared, lid, 64)


def link_proof(lid, dest_identity, responder_x_secret, mtu=500, mode=1):
    xpub = x25519_pub(responder_x_secret)
    sig_bytes = mtu_bytes(mtu, mode)
    sig = dest_identity.sign(lid + xpub + dest_identity.ed_pub + sig_bytes)
    return pack_packet(0x0F, 0, lid, 0xFF, sig + xpub + sig_bytes)


def rtt_packet(lid, key, iv, rtt_seconds):
    return pack_packet(0x0C, 0, lid, 0xFE, token_encrypt(key, iv, b"\xcb" + struct.pack(">d", rtt_seconds)))


def link_data(lid, key, iv, context, plaintext):
    return pack_packet(0x2C if context else 0x0C, 0, lid, context, token_encrypt(key, iv, plaintext))


def keepalive(lid, initiator):
    return pack_packet(0x0C, 0, lid, 0xFA, b"\xff" if initiator else b"\xfe")


def close_packet(lid, key, iv):
    return pack_packet(0x0C, 0, lid, 0xFC, token_encrypt(key, iv, lid))


def data_proof(lid, signing_seed, packet_hash_):
    sig = Ed25519PrivateKey.from_private_bytes(signing_seed).sign(packet_hash_)
    return pack_packet(0x0F, 0, lid, 0x00, packet_hash_ + sig)
