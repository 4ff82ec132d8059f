#!/usr/bin/env python3
"""The library-data writer's procedure names, from the symbol names that the
toolchain's nm -C gives, against names read off by hand: return types,
parameter lists, qualifiers, clone suffixes and the 32-bit build's stdcall
"@n" go, in every order they come in. And the names of inlined template
routines whose DWARF entry carries no scope (an instance over a lambda,
written at the unit's top level): the scope of the procedures of the same
template where they have exactly one, else the name unchanged.

  check_procedure_names.py
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from eldata_dwarf import procedure_name  # noqa: E402
from eldata_write import scoped_name, template_scopes  # noqa: E402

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

# (procedure names of the image, an inlined routine's DWARF name, its name stored)
LAMBDA = "CallPlugin<tolvane::testhost::TForm1::FormCreate()::<lambda()> >"
INLINE_CASES = [
    # A local routine of another instance of the template gives its scope.
    (["tolvane::testhost::CallPlugin<tolvane::testhost::TForm1::MainHandler(unsigned int)::{lambda()#1}>"
      "(tolvane::testhost::TForm1::MainHandler(unsigned int)::{lambda()#1}&&)::{lambda(void*)#1}::_FUN"],
     LAMBDA, "tolvane::testhost::" + LAMBDA),
    (["std::__find_if<char const*, P>"], "__find_if<const char*, Q>", "std::__find_if<const char*, Q>"),
    # Parameters that hold brackets of their own.
    (["a::f<int>(std::vector<int, std::allocator<int> >&&)::{lambda()#1}::_FUN"], "f<long int>", "a::f<long int>"),
    # Two scopes, none, only the global one, or a class template of that name: no guess.
    (["a::f<int>", "b::f<int>"], "f<char>", "f<char>"),
    ([], "f<char>", "f<char>"),
    (["f<int>"], "f<char>", "f<char>"),
    (["std::unique_ptr<int, std::default_delete<int> >::~unique_ptr"], "unique_ptr<>", "unique_ptr<>"),
    # Names with a scope of their own, and routines that are no template.
    (["a::f<int>"], "b::f<char>", "b::f<char>"),
    (["a::g"], "g", "g"),
]


def main():
    failures = 0
    for symbol, expected in CASES:
        got = procedure_name(symbol)
        if got != expected:
            print("FAIL %r: expected %r, got %r" % (symbol, expected, got))
            failures += 1
    for names, dwarf_name, expected in INLINE_CASES:
        got = scoped_name(dwarf_name, template_scopes(names))
        if got != expected:
            print("FAIL %r in %r: expected %r, got %r" % (dwarf_name, names, expected, got))
            failures += 1
    print("%d names, %d differ" % (len(CASES) + len(INLINE_CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
