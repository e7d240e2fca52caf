#!/usr/bin/python3
"""Stands in for the sftp subsystem of the test sshd: runs OpenSSH's
sftp-server behind it and changes what a stock server never does.

  --drop NAME   leaves the extension NAME out of the VERSION reply (repeatable)
  --short N     answers every READ with at most N bytes (the request's length
                is cut before it reaches the server)

Run with Debian's /usr/bin/python3.
"""
import argparse
import os
import struct
import subprocess
import sys
import threading

SSH_FXP_VERSION = 2
SSH_FXP_READ = 5
SERVER = "/usr/lib/openssh/sftp-server"


def read_exact(fd, n):
    out = b""
    while len(out) < n:
        chunk = os.read(fd, n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def packets(fd):
    while True:
        head = read_exact(fd, 4)
        if head is None:
            return
        (length,) = struct.unpack(">I", head)
        body = read_exact(fd, length)
        if body is None:
            return
        yield body


def write_packet(fd, body):
    data = struct.pack(">I", len(body)) + body
    while data:
        n = os.write(fd, data)
        data = data[n:]


def strip_version(body, drop):
    version = body[1:5]
    rest, kept = body[5:], b""
    while len(rest) >= 4:
        (n,) = struct.unpack(">I", rest[:4])
        name = rest[4:4 + n]
        rest = rest[4 + n:]
        (m,) = struct.unpack(">I", rest[:4])
        data = rest[4:4 + m]
        rest = rest[4 + m:]
        if name.decode("utf-8", "replace") in drop:
            continue
        kept += struct.pack(">I", n) + name + struct.pack(">I", m) + data
    return body[:1] + version + kept


def shorten_read(body, limit):
    # type, id, string handle, uint64 offset, uint32 length
    (n,) = struct.unpack(">I", body[5:9])
    at = 9 + n + 8
    (length,) = struct.unpack(">I", body[at:at + 4])
    return body[:at] + struct.pack(">I", min(length, limit))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drop", action="append", default=[])
    ap.add_argument("--short", type=int, default=0)
    args = ap.parse_args()
    child = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    to_server, from_server = child.stdin.fileno(), child.stdout.fileno()

    def upward():
        for body in packets(0):
            if args.short and body[0] == SSH_FXP_READ:
                body = shorten_read(body, args.short)
            write_packet(to_server, body)
        child.stdin.close()

    threading.Thread(target=upward, daemon=True).start()
    for body in packets(from_server):
        if body[0] == SSH_FXP_VERSION:
            body = strip_version(body, set(args.drop))
        write_packet(1, body)
    child.wait()
    sys.exit(0)


if __name__ == "__main__":
    main()
