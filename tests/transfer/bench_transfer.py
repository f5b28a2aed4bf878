#!/usr/bin/env python3
"""Throughput and peak memory of the transfer service against curl(1).

Serves one file (1 GiB by default) from a loopback HTTP server and downloads
it twice in one run: through the service (transfer_child fetch, one process
that queues, runs and completes the transfer) and through the curl
command-line tool. Prints the time, throughput and peak resident memory of
each and the throughput ratio. Not a test: figures depend on the machine.

usage: bench_transfer.py TRANSFER_CHILD [SIZE_MIB]
"""
import http.server
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time


def run(argv, env):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    output = proc.stdout.read().decode(errors="replace")
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode, output))
    return elapsed, usage.ru_maxrss  # KiB on Linux


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    child = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2] if len(sys.argv) > 2 else 1024) * 1024 * 1024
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
        results = {}
        service_out = os.path.join(work, "service.bin")
        results["service"] = run([child, "fetch", "bench", url, service_out], env)
        curl_out = os.path.join(work, "curl.bin")
        results["curl"] = run([curl, "-sS", "--fail", "-o", curl_out, url], env)
        for path in (service_out, curl_out):
            if os.path.getsize(path) != size:
                sys.exit("%s has %d bytes, not %d" % (path, os.path.getsize(path), size))
        server.shutdown()

        mib = size / (1024 * 1024)
        for name, (elapsed, rss) in results.items():
            print("%-8s %8.2f s  %8.1f MiB/s  peak RSS %7.1f MiB" %
                  (name, elapsed, mib / elapsed, rss / 1024))
        ratio = results["curl"][0] / results["service"][0]
        print("throughput service/curl: %.2f" % ratio)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
