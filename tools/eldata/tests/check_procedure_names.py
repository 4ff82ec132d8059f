#!/usr/bin/env python3
"""The library-data writer's procedure names, from the symbol names that the
toolchain's nm -C gives, against names read off by hand: return types,
parameter lists, qualifiers, clone suffixes and the 32-bit build's stdcall
"@n" go, in every order they come in.

  check_procedure_names.py
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from eldata_dwarf import procedure_name  # noqa: E402

CASES = [
    ("ns::f(int)", "ns::f"),
    ("int ns::C::m(int) const [clone .isra.0]", "ns::C::m"),
    ("f(int) [clone .cold]", "f"),
    ("h(int).cold", "h"),
    ("h(int).part.0.cold", "h"),
    # The 32-bit build's stdcall routines, and their parts the compiler moved away.
    ("x::f(int)@8", "x::f"),
    ("g(int)@8.part.0", "g"),
    ("tolvane::converter::TMainForm::MidiInCallback(HMIDIIN__*, unsigned int, unsigned long, unsigned long, "
     "unsigned long)@20.cold", "tolvane::converter::TMainForm::MidiInCallback"),
    ("std::vector<int, std::allocator<int> >::size() const", "std::vector<int, std::allocator<int> >::size"),
    ("void (*ns::handler(int))(int)", "ns::handler"),
]


def main():
    failures = 0
    for symbol, expected in CASES:
        got = procedure_name(symbol)
        if got != expected:
            print("FAIL %r: expected %r, got %r" % (symbol, expected, got))
            failures += 1
    print("%d names, %d differ" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
