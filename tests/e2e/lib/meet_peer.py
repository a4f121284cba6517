#!/usr/bin/env python3
"""Small meeting peers for the end-to-end tests, on loopback only.

  meet_peer.py host URL ROOM PASSWORD   joins as the room's host over the signalling WebSocket,
                                        ends the meeting for everybody once another participant
                                        came in, prints "BEENDET" and exits
  meet_peer.py silent PORTFILE [ws]     a server that accepts connections and then says nothing
                                        (with "ws": after answering the WebSocket upgrade);
                                        writes its port to PORTFILE
  meet_peer.py badframe PORTFILE        a server that answers the upgrade, waits for the join and
                                        then sends a text frame that is not UTF-8, and nothing more
  meet_peer.py badanswer PORTFILE       a server that welcomes every join and answers its offer
                                        with a media description nobody can read
"""
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
from urllib.parse import urlparse

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(payload, opcode=1, masked=True):
    head = bytes([0x80 | opcode])
    n = len(payload)
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_frame(sock):
    b0, b1 = read_exact(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(sock, 8))[0]
    key = read_exact(sock, 4) if b1 & 0x80 else None
    data = read_exact(sock, n)
    if key:
        data = bytes(b ^ key[i % 4] for i, b in enumerate(data))
    return b0 & 0x0F, data


def read_http_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError
        data += chunk
    return data.decode("latin-1")


def host(url, room, password):
    u = urlparse(url)
    sock = socket.create_connection((u.hostname, u.port or 80), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        f"GET /ws HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode()
    )
    if " 101 " not in read_http_head(sock).split("\r\n")[0]:
        sys.exit("no upgrade")
    send = lambda m: sock.sendall(frame(json.dumps(m).encode()))
    send({"t": "join", "room": room, "name": "Gastgeber", "pass": password, "qxid": ""})
    while True:
        opcode, data = read_frame(sock)
        if opcode == 9:
            sock.sendall(frame(data, 10))
            continue
        if opcode != 1:
            continue
        m = json.loads(data)
        print("EREIGNIS", m.get("t"), flush=True)
        if m.get("t") == "peer-join":
            time.sleep(1.0)
            send({"t": "host-action", "action": "end", "peer": None})
            print("BEENDET", flush=True)
            time.sleep(1.0)
            return


def serve(portfile, handler):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    kept = []
    while True:
        conn, _ = srv.accept()
        kept.append(conn)
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def upgrade(conn):
    head = read_http_head(conn)
    key = ""
    for line in head.split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    conn.sendall(
        (
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\n\r\n"
        ).encode()
    )


def silent(portfile, ws):
    def handler(conn):
        try:
            if ws:
                upgrade(conn)
            while conn.recv(4096):
                pass  # reads everything, answers nothing (pings included)
        except (OSError, EOFError):
            pass

    serve(portfile, handler)


def badframe(portfile):
    def handler(conn):
        try:
            upgrade(conn)
            read_frame(conn)  # the join
            conn.sendall(frame(b"\xff\xfe kaputt", masked=False))
            while conn.recv(4096):
                pass  # no close reply
        except (OSError, EOFError):
            pass

    serve(portfile, handler)


def badanswer(portfile):
    def handler(conn):
        try:
            upgrade(conn)
            send = lambda m: conn.sendall(frame(json.dumps(m).encode(), masked=False))
            while True:
                opcode, data = read_frame(conn)
                if opcode == 9:
                    conn.sendall(frame(data, 10, masked=False))
                    continue
                if opcode == 8:
                    return
                if opcode != 1:
                    continue
                m = json.loads(data)
                if m.get("t") == "join":
                    send({"t": "welcome", "you": 7, "room": m.get("room", ""), "titel": "", "host": 7, "peers": []})
                elif m.get("t") == "offer":
                    send({"t": "answer", "sdp": "kaputt"})
        except (OSError, EOFError, ValueError):
            pass

    serve(portfile, handler)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "host":
        host(*sys.argv[2:5])
    elif what == "silent":
        silent(sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == "ws")
    elif what == "badframe":
        badframe(sys.argv[2])
    elif what == "badanswer":
        badanswer(sys.argv[2])
    else:
        sys.exit(f"unknown: {what}")
