#!/usr/bin/env python3
"""Memory of the agent under hostile request bodies, measured by hand.

Starts the agent with a fresh HOME and a random bearer token (a local user can
read the token from /proc), sends N bodies of the given size at once, each on
its own connection with the bearer, and prints the agent's peak resident size
(VmHWM) and CPU time. The budget: 64 concurrent 4 MiB bodies keep the agent
under 200 MB.

usage: bench/hostile_bodies.py MERVOX [N] [SIZE...]
"""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUDGET_KB = 200 * 1000


def bodies(size):
    yield "brackets", b"[" * size
    yield "empty objects", (b"[" + b"{}," * (size // 3))[: size - 3] + b"{}]"
    out = bytearray(b"{")
    i = 0
    while len(out) < size - 40:
        out += b'"k%d":{},' % i
        i += 1
    yield "distinct keys", bytes(out + b'"z":0}')
    ct = base64.b64encode(os.urandom(max(size - 200, 0) * 3 // 4))
    yield "envelope-shaped", (b'{"KDFNonce":"AAAA","Ciphertext":"' + ct +
                              b'","AEADNonce":"AAAA","AdditionalData":"MA=="}')


def run(binary, name, payload, n):
    token = base64.b64encode(os.urandom(32)).decode()
    home = tempfile.mkdtemp(prefix="hostile-bodies-")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    agent = subprocess.Popen([binary, "-token=" + token, "-port=%d" % port],
                             env={"HOME": home, "PATH": os.environ.get("PATH", "")},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        head = ("POST /request HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (token, len(payload))).encode()
        answers = []

        def one():
            try:
                c = socket.create_connection(("127.0.0.1", port), timeout=60)
                c.sendall(head + payload)
                answers.append(c.recv(64).split(b"\r\n")[0].decode() or "closed")
                c.close()
            except OSError as e:
                answers.append("closed (%s)" % e.__class__.__name__)

        threads = [threading.Thread(target=one) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        status = dict(l.split(":", 1) for l in open("/proc/%d/status" % agent.pid)
                      if l.startswith("Vm"))
        fields = open("/proc/%d/stat" % agent.pid).read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        peak = int(status["VmHWM"].split()[0])
        print("%-16s %3d x %8d bytes: peak %7d kB, cpu %.2f s, %s  %s"
              % (name, n, len(payload), peak, cpu, sorted(set(answers)),
                 "ok" if peak < BUDGET_KB else "OVER BUDGET"))
        return peak < BUDGET_KB
    finally:
        agent.terminate()
        agent.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    sizes = [int(x) for x in sys.argv[3:]] or [4 << 20, (1 << 20) - 1000]
    ok = True
    for size in sizes:
        for name, payload in bodies(size):
            ok = run(binary, name, payload, n) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
