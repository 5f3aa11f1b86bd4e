"""A RadioNode stand-in on a pseudo-terminal, written from the host protocol's bytes.

Answers the detect query (after a settable delay) with the detect response, firmware version,
platform and MCU; reports the settings it was given (or altered ones) once the radio is switched
on; records what it receives as lines on stdout. Data packets drive it from the host side:
  ee..  -> sends the packet back as a received data frame
  ff04  -> sends the error frame 0x90 0x04;  ff02 -> 0x90 0x02
  ff55  -> sends the reset frame 0x55 0xF8;   ff56 -> a 0x55 frame with 0x01 instead
  ff46  -> sends an unasked detect answer 0x08 0x46;  ff0f -> sends a 0x0F ready frame
With --ready it sends 0x0F after each data frame it takes.
"""
import argparse, os, select, sys, time, tty

p = argparse.ArgumentParser()
p.add_argument("port")
p.add_argument("--detect-delay", type=float, default=0.0)
p.add_argument("--fw", default="1.52")
p.add_argument("--report-bw", type=int, default=None)
p.add_argument("--ready", action="store_true")
p.add_argument("--seconds", type=float, default=20.0)
a = p.parse_args()

fd = os.open(a.port, os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)

def kiss(cmd, payload=b""):
    out = bytearray([0xC0, cmd])
    for b in payload:
        out += {0xC0: b"\xdb\xdc", 0xDB: b"\xdb\xdd"}.get(b, bytes([b]))
    out.append(0xC0)
    return bytes(out)

def send(b):
    os.write(fd, b)

buf, inside, esc, cmd = bytearray(), False, False, None
settings = {}
major, minor = (int(x) for x in a.fw.split("."))
print("READY", flush=True)
end = time.time() + a.seconds
while time.time() < end:
    r, _, _ = select.select([fd], [], [], 0.05)
    if not r:
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    print("RAW", data.hex(), flush=True)
    frames = []
    for b in data:
        if b == 0xC0:
            if inside and cmd is not None:
                frames.append((cmd, bytes(buf)))
            inside, esc, cmd, buf = True, False, None, bytearray()
        elif not inside:
            pass
        elif cmd is None:
            cmd = b
        elif esc:
            buf.append({0xDC: 0xC0, 0xDD: 0xDB}.get(b, b)); esc = False
        elif b == 0xDB:
            esc = True
        else:
            buf.append(b)
    for c, payload in frames:
        print("FRAME %02x %s" % (c, payload.hex()), flush=True)
        if c == 0x08 and payload == b"\x73":
            if a.detect_delay:
                time.sleep(a.detect_delay)
            send(kiss(0x08, b"\x46") + kiss(0x50, bytes([major, minor])) + kiss(0x48, b"\x80") + kiss(0x49, b"\x81"))
        elif c in (0x01, 0x02, 0x03, 0x04, 0x05):
            settings[c] = payload
        elif c == 0x06:
            if payload == b"\x01":
                rep = b""
                for k in (0x01, 0x02, 0x03, 0x04, 0x05):
                    v = settings.get(k, b"")
                    if k == 0x02 and a.report_bw is not None:
                        v = a.report_bw.to_bytes(4, "big")
                    rep += kiss(k, v)
                send(rep + kiss(0x06, b"\x01"))
                print("CONFIGURED", flush=True)
        elif c == 0x00:
            print("DATA", payload.hex(), flush=True)
            if payload[:1] == b"\xee":
                send(kiss(0x00, payload))
            elif payload == b"\xff\x04":
                send(kiss(0x90, b"\x04"))
            elif payload == b"\xff\x02":
                send(kiss(0x90, b"\x02"))
            elif payload == b"\xff\x55":
                send(kiss(0x55, b"\xf8"))
            elif payload == b"\xff\x56":
                send(kiss(0x55, b"\x01"))
            elif payload == b"\xff\x46":
                send(kiss(0x08, b"\x46"))
            elif payload == b"\xff\x0f":
                send(kiss(0x0F))
            if a.ready:
                time.sleep(0.05)
                send(kiss(0x0F))
