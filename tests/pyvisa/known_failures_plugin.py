# SPDX-License-Identifier: MIT
"""pytest plugin of run_pyvisa_suite.py: deselects the tests listed in the
file named by KXVISA_KNOWN_FAILURES. A line names one test exactly (with or
without its parameters) or, ending in a class name, every test of the class.
pytest's own --deselect matches any prefix, which would also take
test_query_handle_error for test_query."""
import os


def _listed():
    ids = set()
    with open(os.environ["KXVISA_KNOWN_FAILURES"]) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                ids.add(line)
    return ids


def _matches(nodeid, listed):
    base = nodeid.split("[", 1)[0]
    if base in listed:
        return True
    parts = base.split("::")
    return any("::".join(parts[:n]) in listed for n in range(2, len(parts)))


def pytest_collection_modifyitems(config, items):
    listed = _listed()
    kept, dropped = [], []
    for item in items:
        (dropped if _matches(item.nodeid, listed) else kept).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept
