#!/usr/bin/python3
# An SFTP server (protocol 3, on standard input and output) that plays a
# hostile source of krcp: the directory /tree lists entry names no real
# file system holds ("../escaped.txt", "sub/deep.txt", "", a NUL inside a
# name) and links that point out of the tree, beside one ordinary file and
# one ordinary link. sshd runs it as the sftp subsystem of a test daemon.
import struct
import sys

FILE = 0o100644
DIR = 0o040755
LINK = 0o120777

# name -> (mode, content of a file or target of a link)
TREE = {
    b".": (DIR, b""),
    b"..": (DIR, b""),
    b"ok.txt": (FILE, b"fine\n"),
    b"../escaped.txt": (FILE, b"escaped\n"),
    b"sub/deep.txt": (FILE, b"deep\n"),
    b"nul\x00name": (FILE, b"nul\n"),
    b"good-link": (LINK, b"ok.txt"),
    b"abs-link": (LINK, b"/etc/passwd"),
    b"up-link": (LINK, b"../outside"),
    b"mid-link": (LINK, b"a/../../outside"),
    # last: libssh2 reports a name of nothing like the end of the listing
    b"": (FILE, b"empty name\n"),
}
ROOT = b"/tree"


def entry(path):
    if path == ROOT:
        return (DIR, b"")
    if path.startswith(ROOT + b"/"):
        return TREE.get(path[len(ROOT) + 1:])
    return None


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def u32(self):
        v = struct.unpack(">I", self.data[self.at:self.at + 4])[0]
        self.at += 4
        return v

    def u64(self):
        v = struct.unpack(">Q", self.data[self.at:self.at + 8])[0]
        self.at += 8
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.at:self.at + n]
        self.at += n
        return v


def s(b):
    return struct.pack(">I", len(b)) + b


def attrs(mode, size):
    return struct.pack(">IQI", 0x1 | 0x4, size, mode)


def send(kind, payload):
    body = bytes([kind]) + payload
    sys.stdout.buffer.write(struct.pack(">I", len(body)) + body)
    sys.stdout.buffer.flush()


def status(rid, code, msg=b""):
    send(101, struct.pack(">II", rid, code) + s(msg) + s(b""))


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


handles = {}
listed = set()

while True:
    length = struct.unpack(">I", read_exact(4))[0]
    packet = read_exact(length)
    kind = packet[0]
    r = Reader(packet[1:])
    if kind == 1:  # INIT
        send(2, struct.pack(">I", 3))
        continue
    rid = r.u32()
    if kind in (7, 17):  # LSTAT, STAT
        e = entry(r.string())
        if e is None:
            status(rid, 2, b"No such file")
        else:
            send(105, struct.pack(">I", rid) + attrs(e[0], len(e[1])))
    elif kind in (3, 11):  # OPEN, OPENDIR
        path = r.string()
        e = entry(path)
        if e is None:
            status(rid, 2, b"No such file")
            continue
        h = b"h%d" % len(handles)
        handles[h] = path
        send(102, struct.pack(">I", rid) + s(h))
    elif kind == 12:  # READDIR: everything at once, then the end
        h = r.string()
        if h in listed:
            status(rid, 1, b"End of file")
            continue
        listed.add(h)
        names = b"".join(s(n) + s(n) + attrs(m, len(c)) for n, (m, c) in TREE.items())
        send(104, struct.pack(">II", rid, len(TREE)) + names)
    elif kind == 5:  # READ
        h = r.string()
        offset = r.u64()
        want = r.u32()
        e = entry(handles.get(h, b""))
        data = e[1][offset:offset + want] if e else b""
        if data:
            send(103, struct.pack(">I", rid) + s(data))
        else:
            status(rid, 1, b"End of file")
    elif kind == 19:  # READLINK
        e = entry(r.string())
        if e is None or e[0] != LINK:
            status(rid, 2, b"No such file")
        else:
            send(104, struct.pack(">II", rid, 1) + s(e[1]) + s(e[1]) + attrs(LINK, 0))
    elif kind == 4:  # CLOSE
        handles.pop(r.string(), None)
        status(rid, 0)
    else:
        status(rid, 8, b"Unsupported")
