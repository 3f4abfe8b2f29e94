#!/usr/bin/env python3
"""mount(2) and umount2(2) for the tests, as fast as the kernel does them.

  mounter.py serve
      Reads one JSON request a line on stdin and answers each with a line
      "ok" or "err ERRNO" once the system call has returned:
      {"op": "mount", "source": S, "target": T, "fstype": F, "flags": [..], "data": D}
      {"op": "umount", "target": T, "detach": bool}
      flags: "ro", "remount", "bind", "move".

  mounter.py churn BASE LOOPDEV SECONDS
      Changes the mounts on BASE/a and BASE/b in a fixed cycle (tmpfs, an
      ext4 image on LOOPDEV, remount ro and rw, move, bind, replace) for
      SECONDS, and logs each change as a JSON line on stdout:
      {"t0": NS, "t1": NS, "states": {"a": STATE, "b": STATE}}
      one for each system call: t0 and t1 (CLOCK_MONOTONIC) bracket it
      (and its tries again while a call holds the mount busy); STATE is what
      the path's volume is after them, as the kernel says: its mount point,
      source, type, read-only flag and statvfs size. The first line
      (t0 = t1) is the state before any change.
"""
import ctypes
import ctypes.util
import json
import os
import sys
import time

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]

MS_RDONLY, MS_REMOUNT, MS_BIND, MS_MOVE = 1, 32, 4096, 8192
MNT_DETACH = 2
FLAGS = {"ro": MS_RDONLY, "remount": MS_REMOUNT, "bind": MS_BIND, "move": MS_MOVE}


def b(text):
    return None if text is None else os.fsencode(text)


def mount(source, target, fstype=None, flags=(), data=None):
    bits = 0
    for flag in flags:
        bits |= FLAGS[flag]
    data_bytes = b(data)
    if libc.mount(b(source), b(target), b(fstype), bits, data_bytes) != 0:
        return ctypes.get_errno()
    return 0


def umount(target, detach=False, busy_seconds=0):
    """busy_seconds: a call that holds the mount open at that instant makes
    umount fail with EBUSY; it is tried again for that long, as one would by
    hand (on a loaded machine the call may wait for a CPU meanwhile)."""
    deadline = time.monotonic() + busy_seconds
    while True:
        if libc.umount2(b(target), MNT_DETACH if detach else 0) == 0:
            return 0
        err = ctypes.get_errno()
        if err != 16 or time.monotonic() > deadline:  # EBUSY
            return err
        time.sleep(0.0001)


def serve():
    for line in sys.stdin:
        request = json.loads(line)
        if request["op"] == "mount":
            err = mount(request.get("source"), request["target"], request.get("fstype"),
                        request.get("flags", []), request.get("data"))
        else:
            err = umount(request["target"], request.get("detach", False))
        sys.stdout.write("ok\n" if err == 0 else "err %d\n" % err)
        sys.stdout.flush()


def unescape(field):
    out, i = bytearray(), 0
    raw = field.encode()
    while i < len(raw):
        if raw[i] == 0x5C and i + 3 < len(raw) and all(48 <= c <= 55 for c in raw[i + 1:i + 4]):
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "surrogateescape")


def state_of(path):
    """The volume that holds `path`, as the kernel's table and statvfs say."""
    st = os.stat(path)
    holder = None
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            point = unescape(fields[4])
            dash = fields.index("-", 6)
            if path == point or path.startswith(point.rstrip("/") + "/"):
                major, minor = (int(n) for n in fields[2].split(":"))
                if os.makedev(major, minor) != st.st_dev and fields[dash + 1] != "btrfs":
                    continue
                if holder is None or len(point) >= len(holder[0]):
                    ro = "ro" in fields[5].split(",") or "ro" in fields[dash + 3].split(",")
                    holder = (point, unescape(fields[dash + 2]), fields[dash + 1], ro)
    vfs = os.statvfs(path)
    point, source, fstype, ro = holder
    return {"mountPoint": point, "mountFrom": source, "fstype": fstype, "isReadOnly": ro,
            "size": vfs.f_frsize * vfs.f_blocks}


def churn(base, loopdev, seconds):
    a, b_ = os.path.join(base, "a"), os.path.join(base, "b")

    def off(target):
        return umount(target, busy_seconds=10)

    def tmpfs(name, size, target):
        return lambda: mount(name, target, "tmpfs", (), "size=%s" % size)

    cycle = [
        [tmpfs("zavolt-t1", "1m", a)],
        [lambda: mount(None, a, None, ("remount", "ro"))],
        [lambda: mount(None, a, None, ("remount",))],
        [lambda: mount(a, b_, None, ("move",))],
        [lambda: mount(b_, a, None, ("bind",))],
        [lambda: off(a)],
        [lambda: off(b_), lambda: mount(loopdev, b_, "ext4")],
        [lambda: mount(None, b_, None, ("remount", "ro"))],
        [lambda: off(b_), tmpfs("zavolt-t2", "2m", b_)],
        [lambda: mount(b_, a, None, ("move",))],
        [lambda: off(a)],
    ]

    def log(t0, t1):
        sys.stdout.write(json.dumps({"t0": t0, "t1": t1, "states": {"a": state_of(a), "b": state_of(b_)}}) + "\n")

    now = time.monotonic_ns()
    log(now, now)
    deadline = time.monotonic() + seconds
    step = 0
    while time.monotonic() < deadline:
        for change in cycle[step % len(cycle)]:
            t0 = time.monotonic_ns()
            err = change()
            t1 = time.monotonic_ns()
            if err:
                raise OSError(err, "step %d: %s" % (step % len(cycle), os.strerror(err)))
            log(t0, t1)
        step += 1
        # Leave the calls a moment in each state too.
        time.sleep(0.0005)
    # Ends with nothing on a or b.
    for target in (a, b_, a, b_):
        t0 = time.monotonic_ns()
        if off(target) == 0:
            log(t0, time.monotonic_ns())
    sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve()
    else:
        churn(sys.argv[2], sys.argv[3], float(sys.argv[4]))
