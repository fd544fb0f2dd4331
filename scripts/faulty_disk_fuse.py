#!/usr/bin/python3
"""A read-only FUSE file system with one file, "disk", that serves the bytes of a backing file
but fails reads touching given sectors, the way a damaged card does. Used to compare rescue
copies with GNU ddrescue on the same damage, and to count the reads each tool spends.

  faulty_disk_fuse.py MOUNTPOINT -o backing=FILE,bad=LIST[,gone_after=N][,slow=LIST2]

LIST names the bad areas, one "first_sector count" a line (512-byte sectors). After N reads
(gone_after) every read fails with ENODEV, as a pulled card. The number of reads served is in
the file "reads" beside "disk"."""
import errno
import os
import stat
import sys
import threading

import fuse

fuse.fuse_python_api = (0, 2)
SECTOR = 512


class FaultyDisk(fuse.Fuse):
    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.backing = None
        self.bad = ""
        self.gone_after = "0"
        self.lock = threading.Lock()
        self.reads = 0

    def setup(self):
        self.fd = os.open(self.backing, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.ranges = []
        if self.bad:
            with open(self.bad) as f:
                for line in f:
                    words = line.split("#")[0].split()
                    if len(words) == 2:
                        first, count = int(words[0], 0), int(words[1], 0)
                        self.ranges.append((first * SECTOR, (first + count) * SECTOR))
        self.ranges.sort()
        self.limit = int(self.gone_after)

    def getattr(self, path):
        st = fuse.Stat()
        if path == "/":
            st.st_mode, st.st_nlink = stat.S_IFDIR | 0o555, 2
        elif path == "/disk":
            st.st_mode, st.st_nlink, st.st_size = stat.S_IFREG | 0o444, 1, self.size
        elif path == "/reads":
            st.st_mode, st.st_nlink, st.st_size = stat.S_IFREG | 0o444, 1, 32
        else:
            return -errno.ENOENT
        return st

    def readdir(self, path, offset):
        for name in (".", "..", "disk", "reads"):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        if path not in ("/disk", "/reads"):
            return -errno.ENOENT
        if flags & (os.O_WRONLY | os.O_RDWR):
            return -errno.EROFS
        return 0

    def read(self, path, size, offset):
        if path == "/reads":
            return ("%d\n" % self.reads).encode().ljust(32)[offset:offset + size]
        with self.lock:
            self.reads += 1
            if self.limit and self.reads > self.limit:
                return -errno.ENODEV
        end = min(offset + size, self.size)
        for first, last in self.ranges:
            if first < end and last > offset:
                # The sectors before the damage arrive; the read ends at the bad one.
                if first > offset:
                    return os.pread(self.fd, first - offset, offset)
                return -errno.EIO
        return os.pread(self.fd, end - offset, offset) if end > offset else b""


def main():
    server = FaultyDisk(version="%prog", usage=__doc__, dash_s_do="setsingle")
    server.parser.add_option(mountopt="backing")
    server.parser.add_option(mountopt="bad")
    server.parser.add_option(mountopt="gone_after")
    server.parse(values=server, errex=1)
    server.setup()
    server.main()


if __name__ == "__main__":
    main()
