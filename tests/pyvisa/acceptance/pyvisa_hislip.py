# SPDX-License-Identifier: MIT
"""PyVISA on our HiSLIP passport, against the simulator's HiSLIP server:
a query, the status byte, trigger and clear, remote/local control, service
requests to a queue and a handler, locks between two processes
(and from another namespace, which only the instrument's own lock keeps
out), and faults that give a clear status and leave the process healthy.

Inside a private network namespace (KXVISA_PRIVATE_NETNS=1, as CTest runs
it where it may) the server takes the protocol's port 4880 and the names
carry no port: TCPIP::127.0.0.1::hislip0::INSTR. Elsewhere it takes a free
port, named as hislip0,PORT.
"""
import os
import time

import pytest
from pyvisa import constants, errors

from conftest import Simulator

IDN = "KX-VISA,InstSim,SIM0,1.0"


@pytest.fixture(scope="module")
def hislip_name():
    private = os.environ.get("KXVISA_PRIVATE_NETNS") == "1"
    server = Simulator("--hislip", "4880" if private else "0")
    port = server.hislip_ports[0]
    yield "TCPIP::127.0.0.1::hislip0::INSTR" if private else f"TCPIP::127.0.0.1::hislip0,{port}::INSTR"
    server.stop()


def open_instr(rm, name, **kw):
    return rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=kw.pop("timeout", 1000), **kw)


def test_query_status_trigger_and_clear(rm, hislip_name):
    with open_instr(rm, hislip_name) as instr:
        assert instr.query("*IDN?") == IDN
        assert instr.resource_info.interface_type == constants.InterfaceType.tcpip
        assert instr.resource_info.resource_class == "INSTR"
        assert instr.get_visa_attribute(constants.VI_ATTR_TCPIP_IS_HISLIP) == constants.VI_TRUE
        # Read without termination: the response's END ends it.
        instr.read_termination = None
        instr.write("*IDN?")
        assert instr.read_raw() == (IDN + "\n").encode()
        assert instr.last_status == constants.StatusCode.success
        instr.read_termination = "\n"
        instr.write("SIM:SRQ")
        stb = 0
        for _ in range(100):
            stb = instr.read_stb()
            if stb & 0x40:
                break
        assert stb & 0x40
        instr.assert_trigger()
        assert instr.query("SIM:TRIGGERS?") == "1"
        instr.write("SIM:DELAY 200")
        instr.write("*IDN?")
        instr.clear()
        instr.timeout = 400
        with pytest.raises(errors.VisaIOError) as raised:
            instr.read()
        assert raised.value.error_code == constants.StatusCode.error_timeout
        instr.write("SIM:DELAY 0")
        assert instr.query("*IDN?") == IDN


def test_lock_between_two_processes(rm, hislip_name, peer):
    with open_instr(rm, hislip_name, timeout=500) as instr:
        other = peer(hislip_name)
        assert other.do("lock_excl") == "ok"
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_resource_locked
        assert other.do("query *IDN?") == IDN
        assert other.do("unlock") == "ok"
        assert instr.query("*IDN?") == IDN


def test_device_lock_from_another_namespace(rm, hislip_name, peer):
    """Another namespace stands for another machine: only the instrument's
    lock stands between the two."""
    env = dict(os.environ, KXVISA_NAMESPACE=os.environ["KXVISA_NAMESPACE"] + "elsewhere.")
    with open_instr(rm, hislip_name, timeout=500) as instr:
        other = peer(hislip_name, env)
        instr.lock_excl(timeout=500)
        assert other.do("lock_excl") == "error VI_ERROR_TMO"
        instr.unlock()
        assert other.do("lock_excl") == "ok"
        # Our query waits at the instrument until the time-out.
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == constants.StatusCode.error_timeout
        assert other.do("unlock") == "ok"
        instr.clear()
        assert instr.query("*IDN?") == IDN


@pytest.mark.parametrize(
    "fault, code",
    [
        ("DROP", constants.StatusCode.error_connection_lost),
        ("BADLEN", constants.StatusCode.error_io),
        ("MUTE", constants.StatusCode.error_timeout),
    ],
)
def test_faults_give_a_clear_status(rm, hislip_name, fault, code):
    with open_instr(rm, hislip_name, timeout=500) as instr:
        instr.write("HISLIP:FAULT " + fault)
        with pytest.raises(errors.VisaIOError) as raised:
            instr.query("*IDN?")
        assert raised.value.error_code == code
    # The process goes on: a new session works.
    with open_instr(rm, hislip_name) as instr:
        assert instr.query("*IDN?") == IDN


def test_service_request_reaches_a_queue_and_a_handler(rm, hislip_name):
    with open_instr(rm, hislip_name, timeout=2000) as instr:
        instr.enable_event(constants.EventType.service_request, constants.EventMechanism.queue)
        instr.write("SIM:SRQDELAY 50")
        instr.write("RCVSLOWSRQ")
        instr.write("slow")
        instr.write("SENDSLOWSRQ")
        response = instr.wait_on_event(constants.EventType.service_request, 2000)
        assert response.event.event_type == constants.EventType.service_request
        assert instr.read_stb() & 0x40
        assert instr.read() == "slow"
        instr.disable_event(constants.EventType.service_request, constants.EventMechanism.queue)
        seen = []

        def handler(session, event_type, context, user):
            seen.append((session, event_type))

        instr.install_handler(constants.EventType.service_request, handler)
        instr.enable_event(constants.EventType.service_request, constants.EventMechanism.handler)
        instr.write("SIM:SRQ")
        for _ in range(200):
            if seen:
                break
            time.sleep(0.01)
        instr.disable_event(constants.EventType.service_request, constants.EventMechanism.handler)
        instr.uninstall_handler(constants.EventType.service_request, handler)
        assert seen == [(instr.session, constants.EventType.service_request)]


# control_ren's mode is the control code of AsyncRemoteLocalControl: the
# instrument's remote/local state and REN after each mode, in this order.
REMOTE_LOCAL = [
    (constants.RENLineOperation.asrt, "LOCS", "1"),
    (constants.RENLineOperation.asrt_address, "REMS", "1"),
    (constants.RENLineOperation.asrt_llo, "RWLS", "1"),
    (constants.RENLineOperation.address_gtl, "LWLS", "1"),
    (constants.RENLineOperation.deassert_gtl, "LOCS", "0"),
    (constants.RENLineOperation.asrt_address_llo, "RWLS", "1"),
    (constants.RENLineOperation.deassert, "LOCS", "0"),
]


def test_remote_local_control(rm, hislip_name):
    with open_instr(rm, hislip_name) as instr:
        for mode, state, ren in REMOTE_LOCAL:
            assert instr.control_ren(mode) == constants.StatusCode.success
            assert (instr.query("SIM:RLSTATE?"), instr.query("SIM:REN?")) == (state, ren), mode
        with pytest.raises(errors.VisaIOError) as raised:
            instr.control_ren(7)
        assert raised.value.error_code == constants.StatusCode.error_invalid_mode
