# SPDX-License-Identifier: MIT
"""PyVISA on our stack: discovery, sessions, termination, time-outs, a serial
instrument on a pseudo-terminal, a VXI-11 instrument (with remote/local
control), and locks between Python processes."""
import time

import pytest
from pyvisa import constants, errors



VXI11 = "TCPIP0::127.0.0.1::inst0::INSTR"


def socket_name(port):
    return f"TCPIP0::127.0.0.1::{port}::SOCKET"


def test_list_resources(rm, sim):
    listed = rm.list_resources("?*")
    assert socket_name(sim["socket"]) in listed
    assert socket_name(sim["slow"]) in listed
    # The default expression asks for INSTR resources only: the configured
    # VXI-11 instrument is one.
    instr_only = rm.list_resources()
    assert not any(name.endswith("::SOCKET") for name in instr_only)
    assert VXI11 in instr_only


@pytest.mark.parametrize(
    "expression, which",
    [
        ("?*::SOCKET{VI_ATTR_TCPIP_PORT == %(socket)d}", ["socket"]),
        ("TCPIP?*{VI_ATTR_TCPIP_PORT == %(slow)d || VI_ATTR_TCPIP_PORT == %(socket)d}", ["socket", "slow"]),
        ("?*::SOCKET{VI_ATTR_TCPIP_PORT != %(socket)d && VI_ATTR_TCPIP_ADDR == \"127.0.0.1\"}", ["slow"]),
        ("?*{VI_ATTR_TCPIP_PORT == 1}", []),
    ],
)
def test_list_resources_with_attribute_filter(rm, sim, expression, which):
    listed = rm.list_resources(expression % sim)
    assert sorted(listed) == sorted(socket_name(sim[w]) for w in which)


def test_alias_and_resource_info(rm, sim):
    info = rm.resource_info("simsock")
    assert info.interface_type == constants.InterfaceType.tcpip
    assert info.resource_class == "SOCKET"
    assert info.resource_name == socket_name(sim["socket"])
    assert info.alias == "simsock"
    with rm.open_resource("simsock", read_termination="\n") as instr:
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"


def test_query_identification(rm, sim):
    with rm.open_resource(socket_name(sim["socket"]), read_termination="\n", write_termination="\n") as instr:
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"
        assert instr.resource_info.interface_type == constants.InterfaceType.tcpip
        # The read ended on the termination character.
        assert instr.last_status == constants.StatusCode.success_termination_character_read


def test_write_termination_reaches_the_instrument(rm, sim):
    with rm.open_resource(socket_name(sim["socket"]), read_termination="\n") as instr:
        instr.write_termination = "\n"
        instr.write("RECEIVE")
        instr.write_termination = "\r\n"
        instr.write("data")  # stored as sent, with CR LF
        instr.write_termination = "\n"
        instr.write("SEND")
        assert instr.read_raw() == b"data\r\n"


@pytest.mark.parametrize(
    "stored, termination, replies",
    [
        (b"one\rtwo\r\n", "\r\n", ["one\rtwo"]),
        (b"a\rb\rc\n", "\r", ["a", "b"]),
        (b"x;y;z\n", ";", ["x", "y"]),
    ],
)
def test_read_termination(rm, sim, stored, termination, replies):
    with rm.open_resource(socket_name(sim["socket"]), write_termination="\n") as instr:
        instr.read_termination = termination
        instr.write("RECEIVE")
        instr.write_raw(stored)
        instr.write("SEND")
        for reply in replies:
            assert instr.read() == reply


def test_read_without_termination_ends_on_count(rm, sim):
    with rm.open_resource(socket_name(sim["socket"]), write_termination="\n") as instr:
        instr.read_termination = None
        instr.write("DATA? 10")
        assert instr.read_bytes(4) == b"ABCD"
        assert instr.read_bytes(7) == b"EFGHIJ\n"


def test_time_outs(rm, sim):
    with rm.open_resource(socket_name(sim["slow"]), read_termination="\n", write_termination="\n") as instr:
        # The instrument answers after 300 ms: too late for 100 ms.
        instr.timeout = 100
        start = time.monotonic()
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_timeout
        assert time.monotonic() - start >= 0.09
        instr.timeout = 2000
        assert instr.read() == "KX-VISA,InstSim,SIM0,1.0"  # the late reply
        assert instr.query("*OPC?") == "1"
        # No reply at all.
        instr.timeout = 50
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("NOREPLY")
        assert raised.value.error_code == constants.StatusCode.error_timeout


def test_serial_instrument_on_a_pseudo_terminal(rm, sim):
    name = f"ASRL{sim['pty']}::INSTR"
    with rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=2000) as instr:
        assert instr.interface_type == constants.InterfaceType.asrl
        instr.baud_rate = 115200
        instr.data_bits = 7
        instr.parity = constants.Parity.even
        instr.stop_bits = constants.StopBits.two
        assert (instr.baud_rate, instr.data_bits) == (115200, 7)
        assert instr.parity == constants.Parity.even
        assert instr.stop_bits == constants.StopBits.two
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM1,1.0"
        # Binary data with CR inside; END_IN termchar (LF) ends the read.
        instr.write("RECEIVE")
        instr.write_raw(b"\x00\x01\r\xfe\xff\n")
        instr.write("SEND")
        assert instr.read_raw() == b"\x00\x01\r\xfe\xff\n"
        with pytest.raises(errors.VisaIOError):
            instr.baud_rate = 12345
        assert instr.baud_rate == 115200
        instr.timeout = 100
        with pytest.raises(errors.VisaIOError) as raised:
            instr.read()
        assert raised.value.error_code == constants.StatusCode.error_timeout


def test_exclusive_lock_of_another_process(rm, sim, peer):
    # Opened (and its attributes set) before the other process locks.
    name = socket_name(sim["socket"])
    with rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=500) as instr:
        other = peer(name)
        assert other.do("lock_excl") == "ok"
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_resource_locked
        assert other.do("query *IDN?") == "KX-VISA,InstSim,SIM0,1.0"
        assert other.do("unlock") == "ok"
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"


def test_shared_lock_joined_with_its_key(rm, sim, peer):
    name = socket_name(sim["socket"])
    with rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=500) as joined, \
            rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=500) as outsider:
        holder = peer(name)
        reply = holder.do("lock_shared")
        assert reply.startswith("key ")
        key = reply[4:]
        granted = joined.lock(timeout=500, requested_key=key)
        assert (granted.decode() if isinstance(granted, bytes) else granted) == key
        assert joined.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"
        with pytest.raises(errors.VisaIOError) as raised:
            outsider.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_resource_locked
        # The wrong key does not join.
        with pytest.raises(errors.VisaIOError):
            outsider.lock(timeout=100, requested_key=key + "x")
        joined.unlock()
        assert holder.do("unlock") == "ok"
        assert outsider.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"


def test_lock_of_a_killed_holder_is_recovered(rm, sim, peer):
    name = socket_name(sim["socket"])
    holder = peer(name)
    assert holder.do("lock_excl") == "ok"
    holder.kill()
    with rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=2000) as instr:
        instr.lock_excl(timeout=2000)
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"
        instr.unlock()


def test_localhost_and_loopback_address_are_one_resource(rm, sim, peer):
    with rm.open_resource(socket_name(sim["socket"]), read_termination="\n", timeout=500) as instr:
        other = peer(f"TCPIP0::localhost::{sim['socket']}::SOCKET")
        assert other.do("lock_excl") == "ok"
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_resource_locked
        assert other.do("unlock") == "ok"


def test_vxi11_instrument(rm):
    with rm.open_resource("simvxi", read_termination="\n", write_termination="\n", timeout=2000) as instr:
        assert instr.resource_name == VXI11
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"
        before = int(instr.query("SIM:TRIGGERS?"))
        instr.assert_trigger()
        assert int(instr.query("SIM:TRIGGERS?")) == before + 1
        instr.write("SIM:SRQ")
        time.sleep(0.05)
        assert instr.read_stb() & 0x40
        # The device clear drops a reply not yet read.
        instr.write("*IDN?")
        instr.clear()
        instr.timeout = 100
        with pytest.raises(errors.VisaIOError) as raised:
            instr.read()
        assert raised.value.error_code == constants.StatusCode.error_timeout


def test_vxi11_remote_local_control(rm):
    # Modes that assert REN are device_remote, the others device_local.
    ren = constants.RENLineOperation
    with rm.open_resource(VXI11, read_termination="\n", write_termination="\n", timeout=2000) as instr:
        for mode, state in [(ren.asrt, "REMS"), (ren.deassert, "LOCS"), (ren.asrt_address_llo, "REMS"),
                            (ren.address_gtl, "LOCS"), (ren.asrt_llo, "REMS"), (ren.deassert_gtl, "LOCS")]:
            assert instr.control_ren(mode) == constants.StatusCode.success
            assert instr.query("SIM:RLSTATE?") == state, mode


def test_vxi11_exclusive_lock_of_another_process(rm, peer):
    with rm.open_resource(VXI11, read_termination="\n", write_termination="\n", timeout=500) as instr:
        other = peer(VXI11)
        assert other.do("lock_excl") == "ok"
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_resource_locked
        assert other.do("query *IDN?") == "KX-VISA,InstSim,SIM0,1.0"
        assert other.do("unlock") == "ok"
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"


@pytest.mark.parametrize(
    "fault, status",
    [
        ("DROP", constants.StatusCode.error_connection_lost),  # half a reply, then the connection closed
        ("BADLEN", constants.StatusCode.error_io),  # a reply whose length is beyond its record
    ],
)
def test_vxi11_faulty_replies_leave_the_process_healthy(rm, fault, status):
    with rm.open_resource(VXI11, read_termination="\n", write_termination="\n", timeout=1000) as instr:
        instr.write(f"SIM:FAULT {fault}")
        instr.write("DATA? 16")
        start = time.monotonic()
        with pytest.raises(errors.VisaIOError) as raised:
            instr.read()
        assert raised.value.error_code == status
        assert time.monotonic() - start < 1.0
        # The connection is given up: later calls say so at once.
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_connection_lost
    with rm.open_resource(VXI11, read_termination="\n", write_termination="\n", timeout=1000) as instr:
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"
