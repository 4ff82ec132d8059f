"""How long the checks wait for the programs they start under Wine.

A wait is stretched by TOLVANE_TEST_WAIT_SCALE (a whole number from 1 to
100, 1 when unset or anything else), as the tests' own programs stretch
theirs: under the full-system emulator of tools/test32-guest.sh, which sets
it to 10, a program needs many times the seconds it needs on a real
processor to start, to write its reports and to end. A program that never
gets there fails the check as before, only later.

A check imports it from the tree's tools/lib:

    sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
    from test_waits import scaled
"""
import os


def wait_scale():
    """The factor on every wait of the checks."""
    try:
        value = int(os.environ.get("TOLVANE_TEST_WAIT_SCALE") or 1)
    except ValueError:
        return 1
    return value if 1 <= value <= 100 else 1


def scaled(seconds):
    """A wait of Seconds, stretched."""
    return seconds * wait_scale()
