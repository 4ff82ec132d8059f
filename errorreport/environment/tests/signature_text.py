"""Text helpers shared by the checkers that compare our unmangling with the
signatures printed by c++filt and llvm-undname."""
import re


def drop_parameters(text):
    """Removes a function's trailing "(...)" and the qualifiers after it."""
    t = re.sub(r"(\s*(const|volatile|__ptr64|__restrict|&|&&))+$", "", text.rstrip())
    if not t.endswith(")"):
        return text
    depth = 0
    for i in range(len(t) - 1, -1, -1):
        if t[i] == ")":
            depth += 1
        elif t[i] == "(":
            depth -= 1
            if depth == 0:
                return t[:i]
    return text
