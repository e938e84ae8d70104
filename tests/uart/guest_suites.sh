#!/bin/sh
# Runs in the guest of scripts/uart-rig (see tests/uart/run): every program of one build tree
# that has cases for the real devices, on the 16550A and then on the USB adapter, each one's
# output shown only when it fails.
#   guest_suites.sh native|win32 BUILD_DIR
kind=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
passed=0
failed=0
label=$kind
run() {  # name, program, arguments...
  name=$1
  shift
  log="/tmp/uart-$name.log"
  start=$(date +%s)
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "uart ($label): $name passed in $(( $(date +%s) - start )) s"
  else
    failed=$((failed + 1))
    cat "$log"
    echo "uart ($label): $name FAILED"
  fi
}
# The relay hands the device to the next user; the programs find it in their environment.
use() {  # uart|usb
  dev=$(python3 "$here/guest_run.py" --device "$1") || return 1
  export QX_UART="$dev" QX_UART_KIND="$1"
  eval "export SERIALCM_COM$QX_TEST_COM=\"\$dev\""
  [ "$kind" = win32 ] || export QX_TEST_PORT="$dev"
  label="$kind, ${dev#/dev/}"
}
if [ "$kind" = win32 ]; then
  wine=wine
  exe=.exe
else
  wine=
  exe=
fi
for device in uart usb; do
  if ! use "$device"; then
    failed=$((failed + 1))
    echo "uart ($kind): no $device device in the guest; its suites FAILED"
    continue
  fi
  run dispatcher_suite $wine "$build/tests/unit_dispatch$exe" --gtest_filter='*Uart'
  run uart_line $wine "$build/tests/uart/uart_line$exe"
  run e2e_host_exports $wine "$build/tests/e2e/e2e_host_exports$exe"
  run e2e_host_unload $wine "$build/tests/e2e/e2e_host_unload$exe"
  run uart_unload $wine "$build/tests/uart/uart_unload$exe"
  if [ "$device" = usb ]; then
    run uart_unplug $wine "$build/tests/uart/uart_unplug$exe"
  fi
done
echo "uart ($kind): $passed passed, $failed failed"
[ "$failed" = 0 ]
