#!/usr/bin/env python3
"""Throughput and peak memory of the transfer service against curl(1).

Serves one file (1 GiB by default) from a loopback HTTP server and downloads
it in each round three ways: through the service (transfer_child fetch, one
process that queues, runs and completes the transfer; the service flushes the
file to disk before it counts as transferred), through the curl command-line
tool, and through curl followed by an fsync of the file. Each output file is
checked and removed at once, so that no round writes back an earlier one's
data. Prints the median time, throughput and peak resident memory of each and,
last, the throughput ratio service/curl. Not a test: figures depend on the
machine.

usage: bench_transfer.py TRANSFER_CHILD [SIZE_MIB] [ROUNDS]
"""
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def run(argv, env, sync_path=None):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    _, status, usage = os.wait4(proc.pid, 0)
    output = proc.stdout.read().decode(errors="replace")
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode, output))
    if sync_path:
        fd = os.open(sync_path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    elapsed = time.monotonic() - start
    return elapsed, usage.ru_maxrss  # KiB on Linux


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    child = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2] if len(sys.argv) > 2 else 1024) * 1024 * 1024
    rounds = int(sys.argv[3] if len(sys.argv) > 3 else 3)
    curl = shutil.which("curl") or sys.exit("curl(1) is not installed")
    work = tempfile.mkdtemp(prefix="quillory-bench-")
    try:
        root = os.path.join(work, "www")
        os.mkdir(root)
        source = os.path.join(root, "big.bin")
        with open(source, "wb") as f:
            block = os.urandom(1024 * 1024)
            for _ in range(size // len(block)):
                f.write(block)
            f.flush()
            os.fsync(f.fileno())

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=root, **k)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/big.bin" % server.server_address[1]

        env = dict(os.environ, QUILLORY_PREFIX=os.path.join(work, "prefix"))
        for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(key, None)
        out = os.path.join(work, "out.bin")
        ways = {
            "service": lambda: run([child, "fetch", "bench", url, out], env),
            "curl": lambda: run([curl, "-sS", "--fail", "-o", out, url], env),
            "curl+fsync": lambda: run([curl, "-sS", "--fail", "-o", out, url], env, out),
        }
        results = {name: [] for name in ways}
        for r in range(rounds):
            # Each way takes its turn first, so that none always runs after another.
            names = list(ways)
            names = names[r % len(names):] + names[:r % len(names)]
            for name in names:
                results[name].append(ways[name]())
                if os.path.getsize(out) != size:
                    sys.exit("%s wrote %d bytes, not %d" % (name, os.path.getsize(out), size))
                os.unlink(out)
        server.shutdown()

        mib = size / (1024 * 1024)
        median = {}
        for name, runs in results.items():
            elapsed = statistics.median(t for t, _ in runs)
            rss = max(m for _, m in runs)
            median[name] = elapsed
            print("%-10s %8.2f s  %8.1f MiB/s  peak RSS %7.1f MiB   (rounds: %s)" %
                  (name, elapsed, mib / elapsed, rss / 1024,
                   " ".join("%.2f" % t for t, _ in runs)))
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        print("throughput service/curl: %.2f" % (median["curl"] / median["service"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
