#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs PyVISA's own test suite against libkxvisa.so.

usage: run_pyvisa_suite.py --library build/libkxvisa.so --instsim build/kxvisa-instsim
                           [--all] [pytest arguments...]

PyVISA's instrument-assisted tests (keysight_assisted_tests) run only when
PYVISA_KEYSIGHT_VIRTUAL_INSTR is set, and then talk to the addresses in that
package's RESOURCE_ADDRESSES. This runner sets it only after checking that
every one of those addresses, and every aliased name, is a TCPIP resource on
127.0.0.1; otherwise the assisted tests stay skipped. The suite then runs in
a network namespace of its own (unshare -n, loopback up), so that the
simulator can listen on the fixed port the tests name without meeting
another run, and so that nothing but loopback exists to be reached. Without
the rights for a namespace the assisted tests stay skipped too.

The tests listed in known_failures.txt (with the reason each cannot pass
yet) are deselected, unless --all is given. The exit status is pytest's.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
IN_NAMESPACE = "KXVISA_SUITE_IN_NETNS"


def assisted_addresses():
    """The resources PyVISA's assisted tests open, with their aliases; or
    None (and why) when any of them is not on 127.0.0.1."""
    import pyvisa
    from pyvisa import rname
    from pyvisa.testsuite import keysight_assisted_tests as kat

    addresses = dict(kat.RESOURCE_ADDRESSES)
    aliases = dict(getattr(kat, "ALIASES", {}))
    for name in list(addresses.values()) + list(aliases):
        parsed = rname.parse_resource_name(name)
        if parsed.interface_type != "TCPIP" or getattr(parsed, "host_address", None) != "127.0.0.1":
            return None, f"PyVISA {pyvisa.__version__} aims its assisted tests at {name}: not loopback"
    return (addresses, aliases), None


def write_install(root, addresses, aliases):
    conf = os.path.join(root, "WinCE", "KXvisa")
    os.makedirs(conf)
    with open(os.path.join(root, "registry.ini"), "w") as f:
        f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\n")
        f.write(f"InstDir={root}\n")
    with open(os.path.join(conf, "visaconf.ini"), "w") as f:
        f.write("[LAN-INSTRUMENTS]\n")
        for i, name in enumerate(addresses.values(), 1):
            f.write(f"Resource{i}={name}\n")
            for resource, alias in aliases.items():
                if resource == name:
                    f.write(f"Alias{i}={alias}\n")
    return os.path.join(root, "registry.ini")


def start_simulator(instsim, addresses):
    """One simulator for every address: raw sockets on their ports, and for
    INSTR addresses a VXI-11 instrument behind the portmapper's own port
    111, which only this private network namespace has."""
    ports = []
    vxi11 = False
    for name in addresses.values():
        parts = name.split("::")
        if parts[-1].upper() == "SOCKET":
            ports += ["--tcp", parts[2]]
        elif parts[-1].upper() == "INSTR" and not vxi11:
            ports += ["--vxi11", "0", "--portmap", "111"]
            vxi11 = True
    if not ports:
        return None
    sim = subprocess.Popen([instsim, *ports, "--exit-on-stdin-eof"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    for line in sim.stdout:
        if line.strip() == "ready":
            return sim
    raise SystemExit("the simulator did not start")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--instsim", required=True)
    parser.add_argument("--all", action="store_true", help="run the known failures too")
    args, pytest_args = parser.parse_known_args()
    library = os.path.abspath(args.library)
    instsim = os.path.abspath(args.instsim)

    found, why_not = assisted_addresses()
    in_namespace = os.environ.get(IN_NAMESPACE) == "1"
    if found and not in_namespace:
        # Run again inside a private network namespace with loopback up.
        probe = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True)
        if probe.returncode == 0:
            script = 'ip link set lo up && exec "$@"'
            env = dict(os.environ, **{IN_NAMESPACE: "1"})
            cmd = ["unshare", "-n", "sh", "-c", script, "sh", sys.executable, os.path.abspath(__file__),
                   *sys.argv[1:]]
            return subprocess.call(cmd, env=env)
        why_not = "no network namespace here (unshare -n: %s)" % probe.stderr.decode().strip()
        found = None

    root = tempfile.mkdtemp(prefix="kxvisa-suite-")
    sim = None
    try:
        env = dict(os.environ)
        env["PYVISA_LIBRARY"] = library
        env["KXVISA_NAMESPACE"] = f"kxps{os.getpid()}."
        env.pop("PYVISA_KEYSIGHT_VIRTUAL_INSTR", None)
        if found:
            addresses, aliases = found
            env["KXVISA_REGISTRY"] = write_install(root, addresses, aliases)
            sim = start_simulator(instsim, addresses)
            env["PYVISA_KEYSIGHT_VIRTUAL_INSTR"] = "1"
            print("instrument-assisted tests on:", ", ".join(addresses.values()), flush=True)
        else:
            env["KXVISA_REGISTRY"] = write_install(root, {}, {})
            print("instrument-assisted tests skipped:", why_not, flush=True)
        # PyVISA's event tests, which it runs on TCPIP INSTR only, also on
        # the SOCKET instrument.
        extra = [os.path.join(HERE, "suite", "suite_socket_events.py")]
        cmd = [sys.executable, "-m", "pytest", "--pyargs", "pyvisa", *extra, "-p", "no:cacheprovider", "-rfEsxX"]
        if not args.all:
            env["KXVISA_KNOWN_FAILURES"] = os.path.join(HERE, "known_failures.txt")
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
            cmd += ["-p", "known_failures_plugin"]
        # The suite's own relative paths (its shell test's .coveragerc) are
        # looked up in the working directory.
        return subprocess.call(cmd + pytest_args, env=env, cwd=root)
    finally:
        if sim:
            sim.terminate()
            sim.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
