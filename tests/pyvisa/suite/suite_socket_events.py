# SPDX-License-Identifier: MIT
"""PyVISA's own event and handler tests, which its suite runs only on TCPIP
INSTR resources, run on the TCPIP SOCKET instrument of the simulator.
run_pyvisa_suite.py adds this module to the suite's run (its name keeps it
out of plain pytest runs of tests/pyvisa)."""
import pytest

from pyvisa.testsuite.keysight_assisted_tests import copy_func, require_virtual_instr
from pyvisa.testsuite.keysight_assisted_tests.messagebased_resource_utils import (
    EventAwareMessagebasedResourceTestCaseMixin as Events,
)
from pyvisa.testsuite.keysight_assisted_tests.resource_utils import ResourceTestCase

NO_SRQ = pytest.mark.skip(reason="a TCPIP SOCKET session has no service request (no side channel)")


@require_virtual_instr
class TestTCPIPSocketEvents(Events):
    """The event tests of PyVISA's TCPIP INSTR case on a SOCKET resource."""

    RESOURCE_TYPE = "TCPIP::SOCKET"
    setup_method = ResourceTestCase.setup_method
    teardown_method = ResourceTestCase.teardown_method

    # These raise a service request through the instrument.
    test_wait_on_event_timeout = NO_SRQ(copy_func(Events.test_wait_on_event_timeout))
    test_wait_on_event = NO_SRQ(copy_func(Events.test_wait_on_event))
    test_managing_visa_handler = NO_SRQ(copy_func(Events.test_managing_visa_handler))
    test_wrapping_handler = NO_SRQ(copy_func(Events.test_wrapping_handler))
    test_bare_handler = NO_SRQ(copy_func(Events.test_bare_handler))
    # It reads 10 bytes of a 5-byte message and expects VI_SUCCESS, the END
    # of an INSTR read; a raw socket has no END, so the read ends on its
    # time-out (VI_ERROR_TMO, the 5 bytes counted). Our pyvisa_events.py
    # reads asynchronously on the socket with the termination character.
    test_manual_async_read = pytest.mark.skip(reason="a SOCKET read has no END: 5 of 10 bytes end with VI_ERROR_TMO")(
        copy_func(Events.test_manual_async_read)
    )
