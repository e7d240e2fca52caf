#!/usr/bin/python3
"""Stands in for the sftp subsystem of the test sshd: runs OpenSSH's
sftp-server behind it and changes what a stock server never does.

  --drop NAME   leaves the extension NAME out of the VERSION reply (repeatable)
  --short N     answers every READ with at most N bytes (the request's length
                is cut before it reaches the server)
  --exists      answers a RENAME that failed with status 11 (file already
                exists, as servers of later protocol versions say) in place of
                OpenSSH's bare 4 (failure)
  --late NAME   answers the first LSTAT of a path ending in /NAME with status 2
                (no such file), as if another writer made the item right after
                the look
  --no-size     leaves the size out of every LSTAT reply
  --deny NAME   answers every request of the extension NAME (its name without
                "@openssh.com", as "copy-data") with permission denied, while
                the extension stays announced (repeatable)
  --control F   reads more of these words from the file F when the session
                starts, one a line: "drop NAME", and "touch-authorized-keys",
                which appends a line to authorized_keys (creating it) when
                the client opens a ".authorized_keys.corvidel-" file beside
                it, as another program changing it meanwhile would
                and "rename-replaces", which makes a plain RENAME replace an
                existing target, as servers other than OpenSSH's do;
                "cut OP N before" ends the session instead of passing on the
                N-th request of type OP, "cut OP N after" passes it on and
                ends the session instead of answering it, and "cut OP N
                answered" passes it on, answers it and ends the session
                before any later reply (OP: open, close, read, write, lstat,
                fsetstat, setstat, remove, mkdir, rmdir, rename, or the
                extensions hardlink and posix-rename);
                "grow-published" appends a byte to every file published by
                a hard link, right after the link was made and before any
                later request reaches the server; "keep-orig"
                refuses (permission denied) the removal of files whose name
                ends in ".orig"; "hold OP N DIR" passes the N-th request of
                type OP on and holds its reply back: the wrapper then creates
                DIR/held and answers once DIR/release exists (at most a
                minute); DIR must be writable by the server's user;
                "flip-written" flips the lowest bit of the first byte of
                every WRITE at offset 0, so the server stores other bytes of
                the same size than it was sent; "swallow OP N DIR" passes
                the N-th request of type OP on and never answers it, as a
                server that stops answering while the connection stays up:
                the wrapper creates DIR/swallowed when it drops the reply
                (OP also readdir); "swallow-read-at OFFSET DIR" does the
                same to the first READ that asks for bytes at or past
                OFFSET, whichever request of the session it is;
                "rename-listed NAME HEX"
                lists every item called NAME under the name whose bytes are
                the hexadecimal HEX ("-" for the empty name), as a hostile
                server would ("../x", "a/b", a NUL);
                "stop OP N DIR" stops the server and the wrapper
                (SIGSTOP) on the N-th request of type OP, before passing it
                on, as a server whose processes were stopped: the connection
                stays up and nothing is answered any more (the test kills
                them by their ids: once the client is gone they are no
                longer below sshd); "stop-at-end DIR" does the same once the
                client ends
                the session, which then never closes; both first write
                the two processes' ids to DIR/stopped;
                "hollow OP" answers every request of type OP OK without
                passing it on (repeatable), as servers do that announce
                hardlink@openssh.com and never make the link;
                "still-when-shared DIR" answers nothing more once another
                session of the same server that is still running has written
                file data too, as a server that holds every channel of a
                connection still once two receive data (ProFTPD's mod_sftp):
                each session that writes notes its process id in DIR, which
                must be writable by the server's user
  -d DIR        the server's start folder (sftp-server -d)

Run with Debian's /usr/bin/python3.
"""
import argparse
import os
import signal
import struct
import subprocess
import sys
import threading
import time

SSH_FXP_OPEN = 3
REQUEST_TYPES = {"open": 3, "close": 4, "read": 5, "write": 6, "lstat": 7, "setstat": 9, "fsetstat": 10,
                 "readdir": 12, "remove": 13, "mkdir": 14, "rmdir": 15, "rename": 18}
SSH_FX_PERMISSION_DENIED = 3
SSH_FXP_VERSION = 2
SSH_FXP_READ = 5
SSH_FXP_LSTAT = 7
SSH_FXP_RENAME = 18
SSH_FXP_STATUS = 101
SSH_FXP_ATTRS = 105
SSH_FXP_READDIR = 12
SSH_FXP_NAME = 104
SSH_FX_NO_SUCH_FILE = 2
SSH_FX_FAILURE = 4
SSH_FX_FILE_ALREADY_EXISTS = 11
ATTR_SIZE = 0x1
SSH_FXP_EXTENDED = 200
TEMPORARY_KEYS = ".authorized_keys.corvidel-"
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


def request_id(body):
    return struct.unpack(">I", body[1:5])[0]


def first_string(body):
    (n,) = struct.unpack(">I", body[5:9])
    return body[9:9 + n]


def status(id_, code, text=b"No such file"):
    return (bytes([SSH_FXP_STATUS]) + struct.pack(">II", id_, code) + struct.pack(">I", len(text)) + text
            + struct.pack(">I", 0))


def status_code(body):
    return struct.unpack(">I", body[5:9])[0]


def without_size(body):
    # type, id, uint32 flags, then the size as uint64 when flagged
    (flags,) = struct.unpack(">I", body[5:9])
    if not flags & ATTR_SIZE:
        return body
    return body[:5] + struct.pack(">I", flags & ~ATTR_SIZE) + body[17:]


def opened_path(body):
    # type, id, string path, ...
    (n,) = struct.unpack(">I", body[5:9])
    return body[9:9 + n].decode("utf-8", "replace")


def touch_beside(temporary):
    folder = os.path.dirname(temporary)
    with open(os.path.join(folder, "authorized_keys"), "a") as f:
        f.write("# changed meanwhile\n")


def replacing_rename(body):
    # RENAME: type, id, old, new; the same names in posix-rename, which
    # replaces, and answers with a STATUS as RENAME does
    name = b"posix-rename@openssh.com"
    return (bytes([SSH_FXP_EXTENDED]) + body[1:5] + struct.pack(">I", len(name)) + name
            + body[5:])


def read_control(path, args):
    with open(path) as f:
        for line in f:
            words = line.split()
            if words[:1] == ["drop"] and len(words) == 2:
                args.drop.append(words[1])
            elif words == ["touch-authorized-keys"]:
                args.touch = True
            elif words == ["rename-replaces"]:
                args.replacing = True
            elif words[:1] == ["cut"] and len(words) == 4:
                args.cut = (words[1], int(words[2]), words[3])
            elif words == ["grow-published"]:
                args.grow = True
            elif words == ["keep-orig"]:
                args.keep_orig = True
            elif words[:1] == ["hold"] and len(words) == 4:
                args.hold = (words[1], int(words[2]), words[3])
            elif words == ["flip-written"]:
                args.flip = True
            elif words[:1] == ["swallow"] and len(words) == 4:
                args.swallow = (words[1], int(words[2]), words[3])
            elif words[:1] == ["swallow-read-at"] and len(words) == 3:
                args.swallow_read_at = (int(words[1]), words[2])
            elif words[:1] == ["stop"] and len(words) == 4:
                args.stop = (words[1], int(words[2]), words[3])
            elif words[:1] == ["stop-at-end"] and len(words) == 2:
                args.stop_at_end = words[1]
            elif words[:1] == ["hollow"] and len(words) == 2:
                args.hollow.add(words[1])
            elif words[:1] == ["still-when-shared"] and len(words) == 2:
                args.still = words[1]
            elif words[:1] == ["rename-listed"] and len(words) == 3:
                args.listed[words[1].encode()] = b"" if words[2] == "-" else bytes.fromhex(words[2])


def skip_attrs(body, at):
    (flags,) = struct.unpack(">I", body[at:at + 4])
    at += 4
    if flags & 0x1:
        at += 8
    if flags & 0x2:
        at += 8
    if flags & 0x4:
        at += 4
    if flags & 0x8:
        at += 8
    if flags & 0x80000000:
        (count,) = struct.unpack(">I", body[at:at + 4])
        at += 4
        for _ in range(count * 2):
            (n,) = struct.unpack(">I", body[at:at + 4])
            at += 4 + n
    return at


def renamed_names(body, renames):
    """A NAME reply with the names in `renames` replaced."""
    out = body[:9]
    (count,) = struct.unpack(">I", body[5:9])
    at = 9
    for _ in range(count):
        (n,) = struct.unpack(">I", body[at:at + 4])
        name = body[at + 4:at + 4 + n]
        at += 4 + n
        (n,) = struct.unpack(">I", body[at:at + 4])
        rest_start = at
        at = skip_attrs(body, at + 4 + n)
        name = renames.get(name, name)
        out += struct.pack(">I", len(name)) + name + body[rest_start:at]
    return out


def hold_reply(folder):
    """Says the reply is held, and waits until the test releases it."""
    open(os.path.join(folder, "held"), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(folder, "release")) and time.monotonic() < deadline:
        time.sleep(0.01)


def read_offset(body):
    # READ: type, id, string handle, uint64 offset, uint32 length
    (n,) = struct.unpack(">I", body[5:9])
    return struct.unpack(">Q", body[9 + n:17 + n])[0]


def flipped_write(body):
    """A WRITE at offset 0 with the lowest bit of its first byte flipped."""
    (handle_length,) = struct.unpack(">I", body[5:9])
    at = 9 + handle_length
    (offset,) = struct.unpack(">Q", body[at:at + 8])
    data_at = at + 8 + 4
    if offset != 0 or len(body) <= data_at:
        return body
    return body[:data_at] + bytes([body[data_at] ^ 1]) + body[data_at + 1:]


def request_kind(body):
    """The request's type by name; an extension by its own name."""
    if body[0] == SSH_FXP_EXTENDED:
        name = first_string(body).decode("utf-8", "replace")
        return name.split("@")[0]
    for name, number in REQUEST_TYPES.items():
        if body[0] == number:
            return name
    return ""


def extension_paths(body):
    # EXTENDED: type, id, string name, string old, string new
    at = 5
    parts = []
    for _ in range(3):
        (n,) = struct.unpack(">I", body[at:at + 4])
        parts.append(body[at + 4:at + 4 + n])
        at += 4 + n
    return parts[1], parts[2]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def other_writer(folder):
    """Whether another running session noted in `folder` has written."""
    for name in os.listdir(folder):
        if name.startswith("writer-") and name != "writer-%d" % os.getpid() and alive(int(name[7:])):
            return True
    return False


def stop_here(server, folder):
    """Stops the server and this wrapper as a frozen server would be."""
    with open(os.path.join(folder, "stopped"), "w") as f:
        f.write("%d %d\n" % (server.pid, os.getpid()))
    os.kill(server.pid, signal.SIGSTOP)
    os.kill(os.getpid(), signal.SIGSTOP)


def end_session():
    sys.stdout.flush()
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drop", action="append", default=[])
    ap.add_argument("--short", type=int, default=0)
    ap.add_argument("--exists", action="store_true")
    ap.add_argument("--late", default="")
    ap.add_argument("--no-size", action="store_true")
    ap.add_argument("--deny", action="append", default=[])
    ap.add_argument("--control")
    ap.add_argument("-d", dest="start")
    args = ap.parse_args()
    args.touch = False
    args.replacing = False
    args.cut = None
    args.grow = False
    args.keep_orig = False
    args.hold = None
    args.flip = False
    args.swallow = None
    args.swallow_read_at = None
    args.listed = {}
    args.hollow = set()
    args.still = None
    args.stop = None
    args.stop_at_end = None
    if args.control:
        read_control(args.control, args)
    command = [SERVER] + (["-d", args.start] if args.start else [])
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    to_server, from_server = child.stdin.fileno(), child.stdout.fileno()
    # Replies are written by both threads once the wrapper answers some itself.
    out = threading.Lock()
    renames, lstats, readdirs = set(), set(), set()
    late = {"pending": args.late.encode()}
    seen = {}
    unanswered = set()
    last_answered = set()
    published = {}
    grown = threading.Event()  # the last published file has had its byte
    held = set()
    swallowed = {}  # request id: the folder told of the drop
    still = {"wrote": False, "now": False}

    def upward():
        for body in packets(0):
            kind = request_kind(body)
            if args.still and kind == "write" and not still["wrote"]:
                still["wrote"] = True
                open(os.path.join(args.still, "writer-%d" % os.getpid()), "w").close()
            seen[kind] = seen.get(kind, 0) + 1
            if args.stop and args.stop[0] == kind and args.stop[1] == seen[kind]:
                stop_here(child, args.stop[2])
            if args.cut and args.cut[0] == kind and args.cut[1] == seen[kind]:
                if args.cut[2] == "before":
                    child.kill()
                    end_session()
                elif args.cut[2] == "answered":
                    last_answered.add(request_id(body))
                else:
                    unanswered.add(request_id(body))
            if args.hold and args.hold[0] == kind and args.hold[1] == seen[kind]:
                held.add(request_id(body))
            if args.swallow and args.swallow[0] == kind and args.swallow[1] == seen[kind]:
                swallowed[request_id(body)] = args.swallow[2]
            if args.swallow_read_at and body[0] == SSH_FXP_READ and read_offset(body) >= args.swallow_read_at[0]:
                swallowed[request_id(body)] = args.swallow_read_at[1]
                args.swallow_read_at = None
            if args.grow and kind == "hardlink":
                published[request_id(body)] = extension_paths(body)[1]
            if args.keep_orig and body[0] == REQUEST_TYPES["remove"] and first_string(body).endswith(b".orig"):
                with out:
                    write_packet(1, status(request_id(body), SSH_FX_PERMISSION_DENIED))
                continue
            if kind in args.hollow:
                with out:
                    write_packet(1, status(request_id(body), 0, b"Success"))
                continue
            if body[0] == SSH_FXP_EXTENDED and kind in args.deny:
                with out:
                    write_packet(1, status(request_id(body), SSH_FX_PERMISSION_DENIED))
                continue
            if args.flip and body[0] == REQUEST_TYPES["write"]:
                body = flipped_write(body)
            if args.short and body[0] == SSH_FXP_READ:
                body = shorten_read(body, args.short)
            if body[0] == SSH_FXP_RENAME:
                renames.add(request_id(body))
            if body[0] == SSH_FXP_READDIR and args.listed:
                readdirs.add(request_id(body))
            if body[0] == SSH_FXP_LSTAT:
                lstats.add(request_id(body))
                name = late["pending"]
                if name and first_string(body).endswith(b"/" + name):
                    late["pending"] = b""
                    with out:
                        write_packet(1, status(request_id(body), SSH_FX_NO_SUCH_FILE))
                    continue
            if args.touch and body[0] == SSH_FXP_OPEN:
                path = opened_path(body)
                if os.path.basename(path).startswith(TEMPORARY_KEYS):
                    touch_beside(path)
            if args.replacing and body[0] == SSH_FXP_RENAME:
                body = replacing_rename(body)
            if args.grow and kind == "hardlink":
                grown.clear()
                write_packet(to_server, body)
                # As a server that stores the wrong size would: no later
                # request sees the file before it grew.
                grown.wait(10)
                continue
            write_packet(to_server, body)
        if args.stop_at_end:
            stop_here(child, args.stop_at_end)
        child.stdin.close()

    threading.Thread(target=upward, daemon=True).start()
    for body in packets(from_server):
        if still["wrote"] and not still["now"]:
            still["now"] = other_writer(args.still)
        if still["now"]:
            continue
        if body[0] != SSH_FXP_VERSION and request_id(body) in unanswered:
            child.kill()
            end_session()
        if body[0] != SSH_FXP_VERSION and request_id(body) in swallowed:
            folder = swallowed.pop(request_id(body))
            open(os.path.join(folder, "swallowed"), "w").close()
            continue
        if body[0] != SSH_FXP_VERSION and request_id(body) in held:
            held.discard(request_id(body))
            hold_reply(args.hold[2])
        if body[0] == SSH_FXP_STATUS and request_id(body) in published:
            path = published.pop(request_id(body))
            if status_code(body) == 0:
                with open(path, "ab") as f:
                    f.write(b"+")
            grown.set()
        if body[0] == SSH_FXP_VERSION:
            body = strip_version(body, set(args.drop))
        elif body[0] == SSH_FXP_STATUS:
            lstats.discard(request_id(body))
            readdirs.discard(request_id(body))
            renamed = request_id(body) in renames
            renames.discard(request_id(body))
            if renamed and args.exists and status_code(body) == SSH_FX_FAILURE:
                body = body[:5] + struct.pack(">I", SSH_FX_FILE_ALREADY_EXISTS) + body[9:]
        elif body[0] == SSH_FXP_NAME and request_id(body) in readdirs:
            readdirs.discard(request_id(body))
            body = renamed_names(body, args.listed)
        elif body[0] == SSH_FXP_ATTRS and request_id(body) in lstats:
            lstats.discard(request_id(body))
            if args.no_size:
                body = without_size(body)
        with out:
            write_packet(1, body)
        if body[0] != SSH_FXP_VERSION and request_id(body) in last_answered:
            child.kill()
            end_session()
    child.wait()
    sys.exit(0)


if __name__ == "__main__":
    main()
