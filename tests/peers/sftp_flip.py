#!/usr/bin/python3
"""OpenSSH's sftp-server behind a relay that can corrupt uploads.

Run by sshd as the sftp subsystem. With --flip it turns the first byte of
every WRITE at offset 0, so a server "stores" something else than it was
sent; with --log FILE it appends the type number of every request, one per
line. Everything else passes unchanged both ways.
"""
import argparse
import struct
import subprocess
import sys
import threading

WRITE = 6


def read_exactly(stream, n):
    data = b''
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--flip', action='store_true')
    parser.add_argument('--log')
    args = parser.parse_args()
    server = subprocess.Popen(['/usr/lib/openssh/sftp-server'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    log = open(args.log, 'a', buffering=1) if args.log else None

    def down():
        while True:
            chunk = server.stdout.read1(65536)
            if not chunk:
                break
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()

    replies = threading.Thread(target=down, daemon=True)
    replies.start()
    source = sys.stdin.buffer
    while True:
        head = read_exactly(source, 4)
        if head is None:
            break
        (length,) = struct.unpack('>I', head)
        body = read_exactly(source, length)
        if body is None:
            break
        if log:
            log.write(f'{body[0]}\n')
        if args.flip and body[0] == WRITE:
            (handle_length,) = struct.unpack('>I', body[5:9])
            at = 9 + handle_length
            (offset,) = struct.unpack('>Q', body[at:at + 8])
            data_at = at + 8 + 4
            if offset == 0 and len(body) > data_at:
                body = body[:data_at] + bytes([body[data_at] ^ 1]) + body[data_at + 1:]
        server.stdin.write(head + body)
        server.stdin.flush()
    server.stdin.close()
    server.wait()
    replies.join(timeout=5)


if __name__ == '__main__':
    main()
