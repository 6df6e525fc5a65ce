# The failover benchmarks' view of their cluster (bench/cluster_failover.sh): the
# central manager stand-ins' control sockets, their record file and the submission of
# queued jobs from h3.
import os, socket, subprocess, time


class Failover:
    def __init__(self, d, build):
        self.d, self.build = d, build
        self.rec = d + "/cm.rec"

    def ctl(self, host, line):
        # One line to host's stand-in; its answer.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("%s/hosts/%s/comm/negotiator.ctl" % (self.d, host))
        s.sendall((line + "\n").encode())
        out = b""
        while not out.endswith(b"\n"):
            b = s.recv(65536)
            if not b: break
            out += b
        s.close()
        return out.decode()

    def wait_text(self, path, start, text, limit=120, count=1):
        # The monotonic time at which the count-th line holding text appears after byte
        # offset start of path.
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with open(path, "rb") as f:
                f.seek(start)
                n = f.read().decode(errors="replace").count(text)
            if n >= count: return time.monotonic()
            time.sleep(0.002)
        raise SystemExit("no %r in %s in %d s" % (text, path, limit))

    def submit(self, n):
        # n jobs queued from h3, back once the managers' records show each arrived.
        start = os.path.getsize(self.rec)
        subprocess.run(["scripts/cluster.sh", "run", "--dir", self.d, "--host", "h3", "--user", "nobody", "--",
                        self.build + "/tests/scale/zv_submit_many", "-h", "10.213.0.2", "-p", "9605", "-n", str(n),
                        self.d + "/jobs/j.cmd"], check=True, stdout=subprocess.DEVNULL)
        self.wait_text(self.rec, start, "7 JobArrived", 300, n)
