# SPDX-License-Identifier: MIT
"""PyVISA query() of a 16-byte command through libkxvisa.so against the same
exchange through Python's socket module, with the same echo server on
127.0.0.1 in a process of its own. A third measurement makes the two library
calls query() makes (viWrite, viRead: it reads or sets no attribute) through
ctypes on the session PyVISA opened, which tells PyVISA's own Python work
(query() against it) from the library's (it against the socket module). Run by bench/run like the other benchmark
programs (it takes their --benchmark_* options and writes their JSON), with
Debian's interpreter and KXVISA_LIBRARY naming libkxvisa.so."""
import ctypes
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

QUERY = "MEAS:VOLT:DC?123"  # 16 bytes, and the line feed


def options(argv):
    opts = {"repetitions": 5, "min_time": 0.5, "out": None}
    for a in argv:
        if a.startswith("--benchmark_repetitions="):
            opts["repetitions"] = int(a.split("=", 1)[1])
        elif a.startswith("--benchmark_min_time="):
            opts["min_time"] = float(a.split("=", 1)[1].rstrip("s"))
        elif a.startswith("--benchmark_out="):
            opts["out"] = a.split("=", 1)[1]
    return opts


# The echo server runs in a process of its own, so that neither side of the
# comparison shares the interpreter's lock with it.
ECHO_SERVER = """
import socket, threading
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        data = conn.recv(4096)
        if not data:
            return
        conn.sendall(data)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


def echo_server():
    proc = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def timed(step, min_time):
    """Nanoseconds per call of step, over at least min_time seconds."""
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(100):
            step()
        n += 100
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return elapsed * 1e9 / n


def main():
    opts = options(sys.argv[1:])
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "WinCE", "KXvisa"))
        with open(os.path.join(root, "registry.ini"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=%s\n" % root)
        os.environ["KXVISA_REGISTRY"] = os.path.join(root, "registry.ini")
        os.environ["KXVISA_NAMESPACE"] = "kxbench%d." % os.getpid()
        import pyvisa

        server, port = echo_server()
        rm = pyvisa.ResourceManager(os.environ["KXVISA_LIBRARY"])
        inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port, read_termination="\n",
                                write_termination="\n")
        plain = socket.create_connection(("127.0.0.1", port))
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line = (QUERY + "\n").encode()

        def plain_query():
            plain.sendall(line)
            reply = b""
            while not reply.endswith(b"\n"):
                reply += plain.recv(4096)
            return reply[:-1].decode()

        def visa_query():
            return inst.query(QUERY)

        lib = ctypes.CDLL(os.environ["KXVISA_LIBRARY"])
        session = ctypes.c_uint32(inst.session)
        reply = ctypes.create_string_buffer(4096)
        count = ctypes.c_uint32()

        def ctypes_query():
            lib.viWrite(session, line, len(line), ctypes.byref(count))
            lib.viRead(session, reply, len(reply), ctypes.byref(count))
            return reply.raw[:count.value - 1].decode()

        assert visa_query() == QUERY and plain_query() == QUERY and ctypes_query() == QUERY
        benches = {"BM_PyvisaQuery": visa_query, "BM_PythonSocketQuery": plain_query,
                   "BM_CtypesViQuery": ctypes_query}
        times = {name: [] for name in benches}
        for _ in range(opts["repetitions"]):
            order = list(benches)
            random.shuffle(order)  # both sides see the same spells of load
            for name in order:
                times[name].append(timed(benches[name], opts["min_time"]))
        inst.close()
        rm.close()
        plain.close()
        server.kill()
        server.wait()

    out = []
    for name, ts in times.items():
        med = statistics.median(ts)
        cv = statistics.pstdev(ts) / statistics.mean(ts) if len(ts) > 1 else 0.0
        out.append({"name": name + "_median", "run_name": name, "run_type": "aggregate",
                    "aggregate_name": "median", "real_time": med, "cpu_time": med, "time_unit": "ns"})
        out.append({"name": name + "_cv", "run_name": name, "run_type": "aggregate", "aggregate_name": "cv",
                    "real_time": cv, "cpu_time": cv, "time_unit": "ns"})
        print("%-24s %10.0f ns  (cv %.1f%%)" % (name, med, cv * 100))
    if opts["out"]:
        with open(opts["out"], "w") as f:
            json.dump({"context": {}, "benchmarks": out}, f)


if __name__ == "__main__":
    main()
