# SPDX-License-Identifier: MIT
"""Fixtures of the PyVISA acceptance scripts (pyvisa_acceptance.py).

Run with Debian's interpreter, which sees python3-pyvisa, naming the file
(its name keeps it out of a plain run of tests/pyvisa, whose other scripts
load the library with a configuration of their own in the same process):

    KXVISA_LIBRARY=build/libkxvisa.so /usr/bin/python3 -m pytest \
        tests/pyvisa/acceptance/pyvisa_acceptance.py

The simulator is taken from beside the library (KXVISA_TEST_INSTSIM names
another).

Each run gets a configuration of its own (a registry file and visaconf.ini
in a temporary directory, naming the simulator's instruments) and a private
namespace for the library's named objects; both are chosen here, before
PyVISA loads the library, and inherited by the peer processes, so that their
locks meet ours. Everything listens on 127.0.0.1 only.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def _built(path, what):
    if not path or not os.path.exists(path):
        pytest.fail(f"{what} not found (got {path!r}): set KXVISA_LIBRARY")
    return os.path.abspath(path)


def core_library():
    return _built(os.environ.get("KXVISA_LIBRARY"), "libkxvisa.so")


def instsim():
    default = os.path.join(os.path.dirname(core_library()), "kxvisa-instsim")
    return _built(os.environ.get("KXVISA_TEST_INSTSIM", default), "kxvisa-instsim")


class Simulator:
    """kxvisa-instsim as a child: started, its endpoints read, stopped."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [instsim(), *args, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.ports, self.ptys, self.hislip_ports, self.vxi11, self.portmap = [], [], [], [], []
        for line in self.proc.stdout:
            words = line.split()
            if words == ["ready"]:
                break
            if words[0] == "tcp":
                assert words[1] == "127.0.0.1", line
                self.ports.append(int(words[2]))
            elif words[0] in ("vxi11", "portmap"):
                assert words[1] == "127.0.0.1", line
                getattr(self, words[0]).append(int(words[2]))
            elif words[0] == "pty":
                self.ptys.append(words[1])
            elif words[0] == "hislip":
                assert words[1] == "127.0.0.1", line
                self.hislip_ports.append(int(words[2]))
        else:
            raise RuntimeError("the simulator did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=10) == 0
        self.proc.stdin.close()
        self.proc.stdout.close()


@pytest.fixture(scope="session")
def sim():
    """Two TCP instruments (the second replies after 300 ms), one on a
    pseudo-terminal and a VXI-11 instrument with a portmapper on a port of
    its own. The delayed one and the VXI-11 one are separate processes."""
    main = Simulator("--tcp", "0", "--pty")
    slow = Simulator("--tcp", "0", "--delay", "300")
    vxi11 = Simulator("--vxi11", "0", "--portmap", "0")
    yield {"socket": main.ports[0], "slow": slow.ports[0], "pty": main.ptys[0], "portmap": vxi11.portmap[0]}
    vxi11.stop()
    slow.stop()
    main.stop()


VXI11_INSTR = "TCPIP0::127.0.0.1::inst0::INSTR"


def socket_name(port):
    return f"TCPIP0::127.0.0.1::{port}::SOCKET"


@pytest.fixture(scope="session", autouse=True)
def install(sim):
    """The configuration and namespace of this run. visaconf.ini lists the
    simulator's sockets (one of them under an alias) before the library is
    first loaded."""
    root = tempfile.mkdtemp(prefix="kxvisa-pyvisa-")
    conf_dir = os.path.join(root, "WinCE", "KXvisa")
    os.makedirs(conf_dir)
    with open(os.path.join(root, "registry.ini"), "w") as f:
        f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\n")
        f.write(f"InstDir={root}\n")
    with open(os.path.join(conf_dir, "visaconf.ini"), "w") as f:
        f.write("[LAN-INSTRUMENTS]\n")
        f.write(f"Resource1={socket_name(sim['socket'])}\nAlias1=simsock\n")
        f.write(f"Resource2={socket_name(sim['slow'])}\n")
        f.write(f"Resource3={VXI11_INSTR}\nAlias3=simvxi\n")
        # The VXI-11 passport asks the simulator's portmapper.
        f.write(f"[KXVISA-VXI11]\nPortmapperPort={sim['portmap']}\n")
    os.environ["KXVISA_REGISTRY"] = os.path.join(root, "registry.ini")
    os.environ["KXVISA_NAMESPACE"] = f"kxpy{os.getpid()}."
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def rm(install):
    import pyvisa

    manager = pyvisa.ResourceManager(core_library())
    yield manager
    manager.close()


class Peer:
    """Another Python process with a resource open (tests/pyvisa/peer.py),
    driven one command per line."""

    def __init__(self, resource, env=None):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "peer.py"), core_library(), resource],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        assert self.read() == "open"

    def read(self):
        line = self.proc.stdout.readline()
        assert line, "the peer ended"
        return line.rstrip("\n")

    def do(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read()

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            assert self.proc.wait(timeout=10) == 0
        self.proc.stdout.close()


@pytest.fixture
def peer():
    peers = []

    def start(resource, env=None):
        p = Peer(resource, env)
        peers.append(p)
        return p

    yield start
    for p in peers:
        p.close()
