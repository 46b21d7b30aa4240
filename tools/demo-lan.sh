#!/bin/sh
# The LAN peer host of the demo, run inside the network namespace "lan":
#   demo-lan.sh search            sends a search to the unit and prints the answers
#   demo-lan.sh audio SECONDS     sends SECONDS of a mu-law tone as broadcast audio
set -eu
unit=192.168.1.23
case "$1" in
search)
    python3 - "$unit" <<'PY'
import re, socket, sys, time
unit = sys.argv[1]
asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
asker.bind(("192.168.1.100", 0))
listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listen.bind(("", 8400))
asker.sendto(b"<event><active>search</active><type>req</type></event>", (unit, 8400))
answers = []
end = time.time() + 2.5
while time.time() < end:
    for s in (asker, listen):
        s.settimeout(0.05)
        try:
            data, src = s.recvfrom(2048)
        except socket.timeout:
            continue
        answers.append((src, data.decode(errors="replace")))
print("demo: the search got %d answers" % len(answers))
for src, text in answers[:1]:
    fields = dict(re.findall(r"<(\w+)>([^<]*)</\1>", text))
    print("demo: answer from %s:%d: id=%s ip=%s mac=%s version=%s model=%s" % (
        src[0], src[1], fields.get("id"), fields.get("ip"), fields.get("mac"),
        fields.get("version"), fields.get("model")))
PY
    ;;
audio)
    seconds=$2
    tone=$(mktemp)
    sox -q -n -r 8000 -c 1 -e mu-law -t raw "$tone" synth "$seconds" sine 440 vol 0.5
    python3 - "$tone" <<'PY'
import socket, sys, time
codes = open(sys.argv[1], "rb").read()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.1.100", 0))
start = time.monotonic()
sent = 0
for n in range(len(codes) // 160):
    header = bytes([0x80, 0, n >> 8 & 255, n & 255]) + bytes(8)
    s.sendto(header + codes[160 * n:160 * n + 160], ("224.0.2.1", 50001))
    sent += 1
    time.sleep(max(0, start + (n + 1) * 0.02 - time.monotonic()))
print("demo: the LAN peer sent %d broadcast-audio datagrams (G.711 mu-law, 440 Hz)" % sent)
PY
    rm -f "$tone"
    ;;
esac
