# SPDX-License-Identifier: MIT
"""A second PyVISA process for the multi-process acceptance tests.

usage: peer.py LIBRARY RESOURCE

Opens RESOURCE, prints "open", then runs one command per line of standard
input and prints one line of result:
  lock_excl | lock_shared [KEY] | unlock | query TEXT
Results: "ok", "key KEY", a query's reply, or "error NAME" with the VISA
status name. Exits when standard input ends.
"""
import sys

import pyvisa
from pyvisa import errors


def main():
    library, resource = sys.argv[1], sys.argv[2]
    rm = pyvisa.ResourceManager(library)
    instr = rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=2000)
    print("open", flush=True)
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        try:
            if command == "lock_excl":
                instr.lock_excl(timeout=1000)
                result = "ok"
            elif command == "lock_shared":
                key = instr.lock(timeout=1000, requested_key=argument or None)
                result = "key " + (key.decode() if isinstance(key, bytes) else key)
            elif command == "unlock":
                instr.unlock()
                result = "ok"
            elif command == "query":
                result = instr.query(argument)
            else:
                result = "error unknown command"
        except errors.VisaIOError as e:
            result = "error " + e.abbreviation
        print(result, flush=True)
    instr.close()
    rm.close()


if __name__ == "__main__":
    main()
