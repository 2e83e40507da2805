#!/bin/sh
# The library's dynamic symbol table must hold exactly the host API: the C functions and the
# ComputerInfo class, nothing leaked from templates, libstdc++ or the X libraries.
set -eu
library=$1

actual=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort)
expected=$(sort <<'NAMES'
CreateEventTaps
FlagTapEnabled
KeyTapEnabled
SHA1PadMessage
SHA1ProcessMessageBlock
SetFlagTapEnabled
SetKeyTapEnabled
_ZN12ComputerInfo12computerNameB5cxx11Ev
get_computer_name
get_primary_mac_address
sha1_string
NAMES
)

if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the host API:"
    printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/brimwell-expected.$$"
    printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/brimwell-expected.$$" - || true
    rm -f "${TMPDIR:-/tmp}/brimwell-expected.$$"
    exit 1
fi

# Every C name unmangled, and the class symbol is what a C++ host calls.
nm -D --defined-only -C "$library" | grep -q ' T ComputerInfo::computerName\[abi:cxx11\]()$'
echo "exports ok:"
printf '%s\n' "$actual"
