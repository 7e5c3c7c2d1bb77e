# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs Zinto in a pseudo-terminal for the benchmarks: start it, wait for screen text, send keys."""
import fcntl, os, pty, select, struct, termios, time


class Zinto:
    def __init__(self, binary, folder, env=None, rows=24, cols=80, args=()):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.environ["TERM"] = "xterm-256color"
            os.environ["LANG"] = "C.UTF-8"
            os.environ.update(env or {})
            os.execv(binary, [binary, *args])
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.seen = b""

    def wait_for(self, needle, timeout=60):
        """Reads output until needle appears after what the last wait matched."""
        end = time.perf_counter() + timeout
        while needle not in self.seen:
            left = end - time.perf_counter()
            if left <= 0:
                raise RuntimeError("timed out waiting for %r" % needle)
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 1 << 16)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise RuntimeError("the program ended before %r" % needle)
                self.seen = self.seen[-4096:] + chunk
        self.seen = self.seen[self.seen.index(needle) + len(needle):]

    def send(self, data):
        os.write(self.fd, data)

    def drain(self, quiet=0.0):
        """Reads and forgets output until none has come for quiet seconds."""
        self.seen = b""
        while select.select([self.fd], [], [], quiet)[0]:
            try:
                if not os.read(self.fd, 1 << 16):
                    return
            except OSError:
                return

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def zombies(self):
        count = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.pid and fields[0] == "Z":
                count += 1
        return count

    def quit(self):
        self.send(b"\x1b")
        try:
            while os.read(self.fd, 1 << 16):
                pass
        except OSError:
            pass
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return status
