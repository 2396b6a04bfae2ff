# SPDX-License-Identifier: MIT
"""PyVISA events on our stack: asynchronous reads completed by queue and by a
handler on the worker thread, discarded events, a handler that closes its
session, exceptions raised by failing operations in the caller's thread, and
eight threads reading asynchronously on eight sessions."""
import threading
import time

import pytest
from pyvisa import constants, errors

IO = constants.EventType.io_completion
QUEUE = constants.EventMechanism.queue
HANDLER = constants.EventMechanism.handler


def socket_name(port):
    return f"TCPIP0::127.0.0.1::{port}::SOCKET"


@pytest.fixture
def instr(rm, sim):
    with rm.open_resource(socket_name(sim["socket"]), read_termination="\n", write_termination="\n") as r:
        yield r


def prepare(instr, message):
    """The next SEND returns message (termination included)."""
    instr.write("RECEIVE")
    instr.write_raw(message)
    instr.write("SEND")


@pytest.mark.parametrize("size", [10, 1024])  # done at once / by the worker
def test_read_async_completed_by_queue(instr, size):
    message = b"x" * (size - 10) + b"123456789\n"
    prepare(instr, message)
    instr.enable_event(IO, QUEUE)
    try:
        buffer, job_id, status = instr.visalib.read_asynchronously(instr.session, size)
        assert buffer is instr.visalib.get_buffer_from_id(job_id)
        response = instr.wait_on_event(IO, 2000)
    finally:
        instr.disable_event(IO, QUEUE)
    event = response.event
    assert not response.timed_out
    assert event.event_type == IO
    assert event.job_id == job_id
    assert event.return_count == size
    assert event.operation_name == "viReadAsync"
    assert event.status == constants.StatusCode.success_termination_character_read
    assert bytes(event.data) == message
    assert bytes(buffer) == bytes(event.buffer)


def test_wait_on_event_times_out(instr):
    instr.enable_event(IO, QUEUE)
    try:
        start = time.monotonic()
        response = instr.wait_on_event(IO, 100, capture_timeout=True)
        assert response.timed_out
        assert time.monotonic() - start >= 0.09
        with pytest.raises(errors.VisaIOError) as e:
            instr.wait_on_event(IO, 0)
        assert e.value.error_code == constants.StatusCode.error_timeout
    finally:
        instr.disable_event(IO, QUEUE)


def test_handler_runs_on_the_worker_thread(instr):
    seen = []
    done = threading.Event()

    def handler(session, event_type, context, user_handle):
        seen.append((session, event_type, threading.get_ident(),
                     instr.visalib.get_attribute(context, constants.VI_ATTR_RET_COUNT)[0]))
        done.set()

    prepare(instr, b"y" * 1999 + b"\n")
    user = instr.install_handler(IO, handler)
    instr.enable_event(IO, HANDLER)
    try:
        instr.visalib.read_asynchronously(instr.session, 2000)
        assert done.wait(5)
    finally:
        instr.disable_event(IO, HANDLER)
        instr.uninstall_handler(IO, handler, user)
    [(session, event_type, thread, count)] = seen
    assert session == instr.session  # the 32-bit session PyVISA opened
    assert event_type == IO
    assert thread != threading.get_ident()
    assert count == 2000


def test_discard_events(instr):
    instr.enable_event(IO, QUEUE)
    try:
        for _ in range(3):
            instr.visalib.write_asynchronously(instr.session, b"*IDN?\n")
        instr.discard_events(IO, QUEUE)
        response = instr.wait_on_event(IO, 50, capture_timeout=True)
        assert response.timed_out
    finally:
        instr.disable_event(IO, QUEUE)
    assert instr.read() == "KX-VISA,InstSim,SIM0,1.0"  # the writes went out


def test_handler_that_closes_its_session(rm, sim):
    instr = rm.open_resource(socket_name(sim["socket"]), read_termination="\n", write_termination="\n")
    closed = threading.Event()
    failures = []
    session = instr.session

    def handler(session, event_type, context, user_handle):
        # PyVISA's close disables the events and removes this handler before
        # it closes the session, all from inside the handler call.
        try:
            instr.close()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))
        closed.set()

    prepare(instr, b"z" * 1023 + b"\n")
    instr.install_handler(IO, handler)
    instr.enable_event(IO, HANDLER)
    instr.visalib.read_asynchronously(instr.session, 1024)
    assert closed.wait(5)
    assert failures == []
    # The session is gone: using it or closing it again is an invalid object.
    for call in (lambda: instr.visalib.get_attribute(session, constants.VI_ATTR_TMO_VALUE),
                 lambda: instr.visalib.close(session)):
        with pytest.raises(errors.VisaIOError) as e:
            call()
        assert e.value.error_code == constants.StatusCode.error_invalid_object


def test_exception_handler_sees_failing_operations(instr):
    EXC = constants.EventType.exception
    seen = []

    def handler(resource, event, user_handle):
        seen.append((resource, event.event_type, event.status, event.operation_name, threading.get_ident()))

    with pytest.raises(errors.VisaIOError) as e:
        instr.enable_event(EXC, QUEUE)  # handled while the operation waits: never queued
    assert e.value.error_code == constants.StatusCode.error_invalid_mechanism
    wrapped = instr.wrap_handler(handler)
    user = instr.install_handler(EXC, wrapped)
    instr.enable_event(EXC, HANDLER)
    try:
        instr.timeout = 20
        with pytest.raises(errors.VisaIOError) as e:
            instr.read()  # nothing was asked: the read times out
        assert e.value.error_code == constants.StatusCode.error_timeout
        with pytest.raises(errors.VisaIOError):
            instr.set_visa_attribute(constants.VI_ATTR_TERMCHAR, 0x100)
        assert instr.query("*IDN?") == "KX-VISA,InstSim,SIM0,1.0"  # success raises nothing
    finally:
        instr.disable_event(EXC, HANDLER)
        instr.uninstall_handler(EXC, wrapped, user)
    me = threading.get_ident()
    assert seen == [
        (instr, EXC, constants.StatusCode.error_timeout, "viRead", me),
        (instr, EXC, constants.StatusCode.error_nonsupported_attribute_state, "viSetAttribute", me),
    ]


def test_eight_threads_read_asynchronously(rm, sim):
    sessions = [rm.open_resource(socket_name(sim["socket"]), read_termination="\n", write_termination="\n")
                for _ in range(8)]
    errors_seen = []
    start = threading.Barrier(8)

    def run(instr, n):
        try:
            instr.enable_event(IO, QUEUE)
            start.wait()
            for k in range(20):
                message = (b"%d:%d:" % (n, k)).ljust(600, b"m") + b"\n"
                prepare(instr, message)
                buffer, job_id, _ = instr.visalib.read_asynchronously(instr.session, len(message))
                response = instr.wait_on_event(IO, 5000)  # closes the event when it goes
                event = response.event
                if event.job_id != job_id or bytes(event.data) != message:
                    errors_seen.append((n, k))
            instr.disable_event(IO, QUEUE)
        except Exception as e:  # noqa: BLE001 - reported below
            errors_seen.append((n, repr(e)))

    threads = [threading.Thread(target=run, args=(s, n)) for n, s in enumerate(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for s in sessions:
        s.close()
    assert errors_seen == []
