#!/usr/bin/env python3
"""A FUSE filesystem that never answers, without libfuse.

usage: fuse-hang.py [--answer op,op,...] [--lifetime SECONDS] [--no-read]
                   [--fstype fuse.SUBTYPE] [--source SOURCE] [--log FILE] DIR...

Mounts one filesystem on each DIR through /dev/fuse, of type fuse.zavolthang
from source zavolthang unless --fstype and --source say otherwise (the kernel
takes "fuse" or "fuse.<anything>", and the mount table shows both as given),
answers FUSE_INIT, answers the requests named by --answer for the root
directory (which is empty), and reads every other request without ever
answering it, so the thread that made it blocks in the kernel. Prints "ready"
once every mount is initialised. SIGTERM lazily unmounts every DIR and exits,
and so does the end of --lifetime; closing /dev/fuse (the exit, or SIGKILL)
aborts the connections, so every blocked call returns with ENOTCONN.

--no-read stops reading /dev/fuse once every mount is initialised: every
later request stays queued in the kernel, never read, so the thread that
made it waits killably (a fatal signal, as process.exit() sends to the other
threads, ends the wait). The server still ends after --lifetime or SIGTERM.

--log FILE gets one line per request read, answered or not, written before
any answer: "<mount index> <OPNAME or opcode> <nodeid>". So once a call has
returned, every request it made is in the log.

A thread blocked on a request this server has read cannot be killed, not
even by SIGKILL, until the request is answered or the connection aborted:
--lifetime bounds how long a test can stay stuck that way.

Run it in a mount namespace of its own (unshare --mount --propagation
private): it first detaches from that namespace's copy of the host's mounts
every FUSE mount (another test's hung one would stall the calls made here)
and every mount below the directory of the first DIR (other tests' mounts,
which the copy would keep busy).
"""
import ctypes
import errno
import os
import re
import select
import signal
import struct
import sys

OPS = {
    'LOOKUP': 1, 'FORGET': 2, 'GETATTR': 3, 'STATFS': 17, 'INIT': 26, 'OPENDIR': 27,
    'READDIR': 28, 'RELEASEDIR': 29, 'ACCESS': 34, 'BATCH_FORGET': 42, 'STATX': 52,
}
OP_NAMES = {code: name for name, code in OPS.items()}
NO_REPLY = {OPS['FORGET'], OPS['BATCH_FORGET']}
# --answer names and the opcodes each makes us answer. Answering getattr also
# refuses statx (ENOSYS), so that the kernel falls back to getattr.
ANSWERABLE = {
    'lookup': ['LOOKUP'], 'getattr': ['GETATTR', 'STATX'], 'statfs': ['STATFS'], 'opendir': ['OPENDIR'],
    'readdir': ['READDIR'], 'releasedir': ['RELEASEDIR'], 'access': ['ACCESS'],
}
MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2
IN_HEADER = struct.Struct('<IIQQIIII')  # len opcode unique nodeid uid gid pid padding
OUT_HEADER = struct.Struct('<IiQ')  # len error unique
ROOT_MODE = 0o040755

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def attr():
    # fuse_attr: ino size blocks atime mtime ctime, their nsecs, mode nlink uid gid rdev blksize flags
    return struct.pack('<QQQQQQIIIIIIIIII', 1, 0, 0, 0, 0, 0, 0, 0, 0, ROOT_MODE, 2, 0, 0, 0, 4096, 0)


def reply_body(opcode, body):
    """(error, payload) for an answered request."""
    if opcode == OPS['INIT']:
        major, minor, max_readahead, _flags = struct.unpack_from('<IIII', body)
        if major != 7:
            return 0, struct.pack('<II', 7, 31) + bytes(56)
        # major minor max_readahead flags max_background congestion_threshold
        # max_write time_gran max_pages map_alignment flags2 unused[7]
        return 0, struct.pack('<IIIIHHIIHHI28x', 7, 31, max_readahead, 0, 0, 0, 4096, 1, 0, 0, 0)
    if opcode == OPS['GETATTR']:
        return 0, struct.pack('<QII', 0, 0, 0) + attr()  # attr_valid 0: ask again every time
    if opcode == OPS['STATX']:
        return -errno.ENOSYS, b''
    if opcode == OPS['LOOKUP']:
        return -errno.ENOENT, b''
    if opcode == OPS['OPENDIR']:
        return 0, struct.pack('<QII', 1, 0, 0)
    if opcode == OPS['READDIR']:
        return 0, b''
    if opcode in (OPS['RELEASEDIR'], OPS['ACCESS']):
        return 0, b''
    if opcode == OPS['STATFS']:
        # blocks bfree bavail files ffree bsize namelen frsize padding spare[6]
        return 0, struct.pack('<QQQQQIIII24x', 1024, 512, 256, 100, 50, 4096, 255, 4096, 0)
    raise AssertionError(opcode)


def detach_foreign(parent):
    """Detaches FUSE mounts and mounts below `parent` from this namespace."""
    with open('/proc/self/mountinfo', 'rb') as f:
        lines = f.read().splitlines()
    targets = []
    for line in lines:
        fields = line.split(b' ')
        mount_point = re.sub(rb'\\([0-7]{3})', lambda m: bytes([int(m.group(1), 8)]), fields[4])
        fstype = fields[fields.index(b'-') + 1]
        if fstype == b'fuse' or fstype.startswith(b'fuse.') or mount_point.startswith(parent + b'/'):
            targets.append(mount_point)
    for mount_point in sorted(targets, key=len, reverse=True):
        libc.umount2(mount_point, MNT_DETACH)  # fails harmlessly for one already gone with its parent


def main(argv):
    answer = set()
    lifetime = 0
    fstype, source, log = 'fuse.zavolthang', 'zavolthang', None
    read = True
    while argv and argv[0] == '--no-read' or len(argv) >= 2 and argv[0] in ('--answer', '--lifetime', '--fstype', '--source', '--log'):
        if argv[0] == '--no-read':
            read = False
            argv = argv[1:]
            continue
        if argv[0] == '--lifetime':
            lifetime = float(argv[1])
        elif argv[0] == '--fstype':
            fstype = argv[1]
        elif argv[0] == '--source':
            source = argv[1]
        elif argv[0] == '--log':
            log = open(argv[1], 'a', buffering=1)  # line-buffered: each request is on disk once read
        else:
            names = [n for n in argv[1].split(',') if n]
            unknown = [n for n in names if n not in ANSWERABLE]
            if unknown:
                sys.exit(f'fuse-hang: cannot answer {", ".join(unknown)}; known: {", ".join(sorted(ANSWERABLE))}')
            answer = {OPS[op] for n in names for op in ANSWERABLE[n]}
        argv = argv[2:]
    if not argv:
        sys.exit(__doc__)
    answer.add(OPS['INIT'])
    dirs = argv

    def detach_all(*_):
        for d in dirs:
            libc.umount2(d.encode(), MNT_DETACH)
        os._exit(0)

    signal.signal(signal.SIGTERM, detach_all)
    signal.signal(signal.SIGALRM, detach_all)
    if lifetime > 0:
        signal.setitimer(signal.ITIMER_REAL, lifetime)

    detach_foreign(os.path.dirname(dirs[0]).encode())
    fds = {}
    for d in dirs:
        fd = os.open('/dev/fuse', os.O_RDWR | os.O_CLOEXEC)
        options = f'fd={fd},rootmode={ROOT_MODE & 0o170000:o},user_id=0,group_id=0,allow_other'
        if libc.mount(source.encode(), d.encode(), fstype.encode(), MS_NOSUID | MS_NODEV, options.encode()) != 0:
            e = ctypes.get_errno()
            sys.exit(f'fuse-hang: mount {d}: {os.strerror(e)}')
        fds[fd] = d
    order = {fd: i for i, fd in enumerate(fds)}

    initialised = set()
    while fds:
        readable, _, _ = select.select(list(fds), [], [])
        for fd in readable:
            try:
                request = os.read(fd, 1 << 17)
            except OSError as e:
                if e.errno in (errno.ENOENT, errno.EINTR, errno.EAGAIN):
                    continue  # the request was interrupted before we read it
                if e.errno == errno.ENODEV:
                    del fds[fd]  # unmounted or aborted
                    continue
                raise
            length, opcode, unique, nodeid, *_ = IN_HEADER.unpack_from(request)
            if log:
                log.write(f'{order[fd]} {OP_NAMES.get(opcode, opcode)} {nodeid}\n')
            if opcode not in answer or opcode in NO_REPLY:
                continue  # never answered
            error, payload = reply_body(opcode, request[IN_HEADER.size:length])
            try:
                os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), error, unique) + payload)
            except OSError as e:
                if e.errno != errno.ENOENT:  # ENOENT: the caller gave up meanwhile
                    raise
            if opcode == OPS['INIT']:
                initialised.add(fd)
                if len(initialised) == len(dirs):
                    print('ready', flush=True)
                    if not read:
                        while True:
                            signal.pause()  # until SIGTERM or the end of the lifetime


if __name__ == '__main__':
    main(sys.argv[1:])
