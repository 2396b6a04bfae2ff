# SPDX-License-Identifier: MIT
"""PyVISA against libkxvisa.so: resources listed from the configuration,
open_resource + query on an in-test line server, termination and time-out,
and a lock that refuses another process's I/O.

Run with Debian's interpreter: KXVISA_LIBRARY=/path/libkxvisa.so
/usr/bin/python3 -m pytest tests/pyvisa. Everything listens on 127.0.0.1
only and is stopped by the test itself."""
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest
import pyvisa
from pyvisa import constants

LIBRARY = os.environ.get("KXVISA_LIBRARY", "")


class LineServer:
    """Answers "*IDN?" and echoes every other line, on 127.0.0.1."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.clients = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.clients.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if line == b"QUIET":
                    continue
                conn.sendall(b"KX,Echo,0,1\n" if line == b"*IDN?" else line + b"\n")

    def resource(self, host="127.0.0.1"):
        return "TCPIP0::%s::%d::SOCKET" % (host, self.port)

    def close(self):
        self.sock.close()
        for c in self.clients:
            c.close()


@pytest.fixture(scope="module")
def install():
    """A registry and visaconf.ini of the test's own, a private namespace."""
    if not LIBRARY:
        pytest.skip("KXVISA_LIBRARY is not set")
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "WinCE", "KXvisa"))
        registry = os.path.join(root, "registry.ini")
        with open(registry, "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=%s\n" % root)
        os.environ["KXVISA_REGISTRY"] = registry
        os.environ["KXVISA_NAMESPACE"] = "kxpy%d." % os.getpid()
        yield os.path.join(root, "WinCE", "KXvisa", "visaconf.ini")


@pytest.fixture(scope="module")
def server():
    s = LineServer()
    yield s
    s.close()


@pytest.fixture(scope="module")
def rm(install, server):
    with open(install, "w") as f:
        f.write("[LAN-INSTRUMENTS]\nResource1=%s\nAlias1=echo\n" % server.resource())
    manager = pyvisa.ResourceManager(LIBRARY)
    yield manager
    manager.close()


def test_every_function_pyvisa_binds_is_exported(rm):
    assert rm.visalib.lib._functions_failed == []
    assert len(rm.visalib.lib._functions) >= 90


def test_list_resources(rm, server):
    assert server.resource() in rm.list_resources("?*")
    assert server.resource() not in rm.list_resources()  # the default query is ?*::INSTR
    assert rm.list_resources("?*SOCKET{VI_ATTR_TCPIP_PORT==%d}" % server.port) == (server.resource(),)
    assert rm.list_resources("?*SOCKET{VI_ATTR_TCPIP_PORT==1}") == ()
    info = rm.list_resources_info("?*SOCKET")[server.resource()]
    assert info.interface_type == constants.InterfaceType.tcpip
    assert info.resource_class == "SOCKET"
    assert info.alias == "echo"


def test_query_termination_and_timeout(rm, server):
    inst = rm.open_resource(server.resource(), read_termination="\n", write_termination="\n")
    try:
        assert inst.query("*IDN?") == "KX,Echo,0,1"
        assert inst.query("hello") == "hello"
        inst.read_termination = ";"
        inst.write("a;b")
        assert inst.read() == "a"
        inst.clear()
        inst.read_termination = "\n"
        inst.timeout = 200
        inst.write("QUIET")
        with pytest.raises(pyvisa.VisaIOError) as err:
            inst.read()
        assert err.value.error_code == constants.StatusCode.error_timeout
    finally:
        inst.close()


def test_alias_opens(rm, server):
    inst = rm.open_resource("echo", read_termination="\n", write_termination="\n")
    try:
        assert inst.query("via alias") == "via alias"
        assert inst.resource_name == server.resource()
    finally:
        inst.close()


PEER = textwrap.dedent(
    """
    import sys, pyvisa
    rm = pyvisa.ResourceManager(sys.argv[1])
    inst = rm.open_resource(sys.argv[2])
    try:
        inst.write("from the other process")
        print("written")
    except pyvisa.VisaIOError as e:
        print(e.error_code)
    """
)


def test_lock_refuses_another_process(rm, server):
    inst = rm.open_resource(server.resource(), read_termination="\n", write_termination="\n")
    try:
        def peer():
            out = subprocess.run([sys.executable, "-c", PEER, LIBRARY, server.resource("localhost")],
                                 capture_output=True, text=True, timeout=60, env=os.environ)
            return out.stdout.strip()

        assert peer() == "written"
        inst.lock_excl()
        assert peer() == str(int(constants.StatusCode.error_resource_locked))
        assert inst.query("still mine") == "still mine"
        inst.unlock()
        assert peer() == "written"
    finally:
        inst.close()


JOIN = textwrap.dedent(
    """
    import sys, pyvisa
    rm = pyvisa.ResourceManager(sys.argv[1])
    inst = rm.open_resource(sys.argv[2])
    try:
        inst.lock(timeout=500, requested_key=sys.argv[3])
        inst.write("joined")
        print("written")
    except pyvisa.VisaIOError as e:
        print(e.error_code)
    """
)

HOLD = textwrap.dedent(
    """
    import sys, time, pyvisa
    rm = pyvisa.ResourceManager(sys.argv[1])
    inst = rm.open_resource(sys.argv[2])
    inst.lock_excl()
    print("locked", flush=True)
    time.sleep(600)
    """
)


def test_shared_lock_is_joined_with_its_key(rm, server):
    inst = rm.open_resource(server.resource(), read_termination="\n", write_termination="\n")
    try:
        key = inst.lock(requested_key="bench-key")
        assert key in ("bench-key", b"bench-key")  # PyVISA 1.11 returns the bytes
        run = lambda k: subprocess.run([sys.executable, "-c", JOIN, LIBRARY, server.resource(), k],
                                       capture_output=True, text=True, timeout=60, env=os.environ).stdout.strip()
        assert run("bench-key") == "written"
        assert run("other-key") == str(int(constants.StatusCode.error_invalid_access_key))
        inst.unlock()
    finally:
        inst.close()


def test_killed_holder_is_recovered(rm, server):
    holder = subprocess.Popen([sys.executable, "-c", HOLD, LIBRARY, server.resource()],
                              stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert holder.stdout.readline().strip() == "locked"
        inst = rm.open_resource(server.resource(), read_termination="\n", write_termination="\n")
        try:
            with pytest.raises(pyvisa.VisaIOError) as err:
                inst.write("refused")
            assert err.value.error_code == constants.StatusCode.error_resource_locked
            holder.kill()
            holder.wait()
            assert inst.query("recovered") == "recovered"
        finally:
            inst.close()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
