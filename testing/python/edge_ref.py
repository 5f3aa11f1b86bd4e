# A reference of the edge's wire forms, written from the envelope and receipt formats with the
# Python standard library (and pyca/cryptography for signing), so that the C++ edge can be checked
# against code that shares nothing with it.
#
# Envelopes are dicts with the thirteen keys of the envelope; "body" holds the body's exact text,
# "sent_at" a (unix_seconds, nanos) pair, "nonce" / "in_reply_to" lists of byte values, the
# optional members are absent or None.
import datetime
import hashlib
import json
import struct

ENVELOPE_KEYS = [
    "edge_schema_version", "signing_key_id", "destination_key_id", "message_type", "sent_at", "nonce",
    "body", "signature", "signature_pqc", "in_reply_to", "testimonial_witness", "key_boundary_scope",
    "cohort_scope",
]
OPTIONAL_KEYS = {"signature_pqc", "in_reply_to", "testimonial_witness", "key_boundary_scope", "cohort_scope"}

MESSAGE_TYPES = [
    "RoririEventsBatch", "BuildManifestPublication", "DSARRequest", "DSARResponse", "AttestationGossip",
    "PublicKeyRegistration", "FederationKeyDirectoryQuery", "ContributionSubmit", "VoteCast",
    "ExpertiseAttestationPublish", "ModerationEventPublish", "SlashingAttestationPublish",
    "ReconsiderationRequest", "DeferralRequest", "DeferralResponse", "FederationAnnouncement",
    "DeliveryAttestation", "DeliveryRefusalAttestation", "ContentFetch", "ContentBody", "ContentMiss",
    "BlobChunkFetch", "BlobChunkBody", "BlobChunkMiss", "StewardDirective", "InlineText", "GoalDeclaration",
    "GoalRetirement", "Withdraws", "FountainHoldingClaim",
]


def b64(data):
    import base64
    return base64.b64encode(bytes(data)).decode()


def unb64(text):
    import base64
    return base64.b64decode(text, validate=True)


def format_time(seconds, nanos):
    """RFC 3339 in UTC with "Z": no fraction at zero, else 3, 6 or 9 digits, the fewest exact."""
    dt = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos == 0:
        frac = ""
    elif nanos % 1_000_000 == 0:
        frac = ".%03d" % (nanos // 1_000_000)
    elif nanos % 1_000 == 0:
        frac = ".%06d" % (nanos // 1_000)
    else:
        frac = ".%09d" % nanos
    return text + frac + "Z"


def parse_time(text):
    """(unix_seconds, nanos) of an RFC 3339 text with any offset."""
    main, frac, rest = text, "", ""
    if "." in text:
        main, tail = text.split(".", 1)
        i = 0
        while i < len(tail) and tail[i].isdigit():
            i += 1
        frac, rest = tail[:i], tail[i:]
    else:
        main, rest = text[:19], text[19:]
    dt = datetime.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S")
    if rest in ("Z", "z"):
        offset = 0
    else:
        sign = -1 if rest[0] == "-" else 1
        offset = sign * (int(rest[1:3]) * 3600 + int(rest[4:6]) * 60)
    seconds = int((dt - datetime.datetime(1970, 1, 1)).total_seconds()) - offset
    nanos = int((frac + "000000000")[:9]) if frac else 0
    return seconds, nanos


def dump_compact(value):
    """Compact JSON with UTF-8 text (the byte form's own writer rules)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def envelope_bytes(env):
    """The byte form: members in declaration order, absent optional members left out, body verbatim."""
    parts = []
    for key in ENVELOPE_KEYS:
        v = env.get(key)
        if key in OPTIONAL_KEYS and v is None:
            continue
        if key == "body":
            text = v
        elif key == "sent_at":
            text = dump_compact(format_time(*v))
        else:
            text = dump_compact(v)
        parts.append(dump_compact(key) + ":" + text)
    return ("{" + ",".join(parts) + "}").encode("utf-8")


def value_form(env):
    out = {}
    for key in ENVELOPE_KEYS:
        v = env.get(key)
        if key in OPTIONAL_KEYS and v is None:
            continue
        if key == "body":
            out[key] = json.loads(v)
        elif key == "sent_at":
            out[key] = format_time(*v)
        else:
            out[key] = v
    return out


def signing_bytes(env):
    """json.dumps of the value form without the two signature members, sorted, compact, ASCII."""
    value = value_form(env)
    value.pop("signature", None)
    value.pop("signature_pqc", None)
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def body_sha256(env):
    return hashlib.sha256(env["body"].encode("utf-8")).digest()


def ed25519_key(seed):
    from cryptography.hazmat.primitives.asymmetric import ed25519
    return ed25519.Ed25519PrivateKey.from_private_bytes(bytes(seed))


def mldsa65_key(seed):
    from cryptography.hazmat.primitives.asymmetric import mldsa
    return mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(seed))


def raw_public(key):
    from cryptography.hazmat.primitives import serialization
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def hybrid_sign(message, ed_seed, pq_seed=None):
    """(Ed25519 signature, ML-DSA-65 signature over message + Ed25519 signature or None)."""
    sig = ed25519_key(ed_seed).sign(message)
    pq = mldsa65_key(pq_seed).sign(message + sig) if pq_seed is not None else None
    return sig, pq


def hybrid_verify(message, sig, ed_pub, pq_sig=None, pq_pub=None):
    from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
    from cryptography.exceptions import InvalidSignature
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(bytes(ed_pub)).verify(bytes(sig), message)
        if pq_sig is not None:
            mldsa.MLDSA65PublicKey.from_public_bytes(bytes(pq_pub)).verify(bytes(pq_sig), message + bytes(sig))
        return True
    except InvalidSignature:
        return False


def sign_envelope(env, ed_seed, pq_seed=None):
    message = signing_bytes(env)
    sig, pq = hybrid_sign(message, ed_seed, pq_seed)
    env["signature"] = b64(sig)
    env["signature_pqc"] = b64(pq) if pq is not None else None
    return env


def verify_envelope(env, ed_pub, pq_pub=None):
    message = signing_bytes(env)
    pq = unb64(env["signature_pqc"]) if env.get("signature_pqc") else None
    return hybrid_verify(message, unb64(env["signature"]), ed_pub, pq, pq_pub if pq is not None else None)


def read_envelope(data):
    """The envelope dict of a byte form (body text cut out of the document as written)."""
    text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
    obj = json.loads(text)
    env = dict(obj)
    env["sent_at"] = parse_time(obj["sent_at"])
    env["body"] = raw_member_text(text, "body")
    return env


def raw_member_text(text, member):
    """The exact text of a top-level member's value of a compact object."""
    dec = json.JSONDecoder()
    i = 1
    while True:
        key, i = dec.raw_decode(text, i)
        assert text[i] == ":"
        i += 1
        start = i
        _, i = dec.raw_decode(text, i)
        if key == member:
            return text[start:i]
        if text[i] == "}":
            raise KeyError(member)
        i += 1


# ---- signed receipts and announcements ------------------------------------------------------

def lp(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return struct.pack(">Q", len(data)) + data


def millis(seconds, nanos):
    return seconds * 1000 + nanos // 1_000_000


def reason_text(reason):
    """A refusal reason as compact JSON in declaration order: "kind" first."""
    kind = reason["kind"]
    out = {"kind": kind}
    if kind == "insufficient_roriri_signatures":
        out["found"] = reason["found"]
        out["required"] = reason["required"]
    elif kind == "delegation_not_authorized":
        out["required_scope"] = reason["required_scope"]
        out["sub_reason"] = {"kind": reason["sub_reason"]["kind"]}
    return dump_compact(out)


def delivery_canonical(att, refusal=False):
    tag = b"dadur-edge-delivery-refusal-attestation-v1" if refusal else b"dadur-edge-delivery-attestation-v1"
    t = parse_time(att["refused_at" if refusal else "received_at"])
    out = tag + lp(att["announcement_id"]) + unb64(att["announcement_canonical_hash_base64"])
    out += lp(att["peer_key_id"]) + lp(att["peer_pubkey_ed25519_base64"])
    out += struct.pack(">q", millis(*t)) + lp(att["transport_id"])
    if refusal:
        out += lp(reason_text(att["refusal_reason"]))
    return out


def announcement_id(digest):
    b = bytearray(digest[:16])
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def announcement_canonical(ann):
    out = b"dadur-edge-federation-announcement-roriri-v1"
    out += lp(ann["priority"])
    kind = ann["kind"]
    out += lp(dump_compact(kind))
    out += lp(ann["title"]) + lp(ann["body"]) + lp(ann["authority_class"])
    carrier = ann.get("roriri_payload")
    if carrier is None:
        out += b"\x00"
    else:
        c = {"payload_bytes": list(carrier["payload_bytes"])}
        if carrier.get("rationale") is not None:
            c["rationale"] = carrier["rationale"]
        out += b"\x01" + lp(dump_compact(c))
    if ann.get("supersedes") is None:
        out += b"\x00"
    else:
        out += b"\x01" + lp(ann["supersedes"])
    out += struct.pack(">q", millis(*parse_time(ann["expires_at"])))
    refs = ann.get("evidence_refs", [])
    out += struct.pack(">Q", len(refs))
    for r in refs:
        out += lp(r)
    return out


# ---- short authentication strings ------------------------------------------------------------

def sas_digest(local_pub, peer_pub):
    buf = bytes(sorted(bytes(local_pub) + bytes(peer_pub))) + b"dadur-edge::peer-sas::v1" + b"\x00"
    return hashlib.sha256(buf).digest()


def sas_words(local_pub, peer_pub, count, wordlist):
    n = int.from_bytes(sas_digest(local_pub, peer_pub), "big")
    return [wordlist[(n >> (256 - 11 * (i + 1))) & 0x7FF] for i in range(count)]


def sas_digits(local_pub, peer_pub, digits):
    n = int.from_bytes(sas_digest(local_pub, peer_pub)[:8], "big")
    return str(n % (10 ** digits)).zfill(digits)
