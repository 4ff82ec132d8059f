#!/bin/sh
# The module table of a Windows program: after its caption line, every line
# (the separators, the caption row and one row per module) is as long as
# the first separator, and there are at least two module rows.
#   check_table_lines.sh WINE_LOADER PROGRAM
"$1" "$2" | tr -d '\r' | awk '
NR == 1 { if ($0 != "Modules") { print "caption line: " $0; bad = 1 } next }
w == 0 { w = length($0) }
length($0) != w { print "line " NR " is " length($0) " long, not " w ": " $0; bad = 1 }
END { if (NR < 6) { print NR " lines"; bad = 1 } exit bad }'
