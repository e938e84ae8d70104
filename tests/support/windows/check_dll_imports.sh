#!/bin/sh
# Fails when a DLL imports anything beyond the system's own DLLs (the runtime must be static).
dll=$1
allowed="KERNEL32.dll msvcrt.dll USER32.dll WINMM.DLL WS2_32.dll GDI32.dll ADVAPI32.dll COMCTL32.dll"
names=$(i686-w64-mingw32-objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$names" ] || { echo "no imports read from $dll"; exit 1; }
status=0
for n in $names; do
  ok=0
  for a in $allowed; do [ "$(echo "$n" | tr a-z A-Z)" = "$(echo "$a" | tr a-z A-Z)" ] && ok=1; done
  if [ $ok = 1 ]; then echo "system DLL: $n"; else echo "not a system DLL: $n"; status=1; fi
done
exit $status
