#!/bin/sh
# Runs in the guest of scripts/uart-rig (see tests/uart/run): every program of one build tree
# that has cases for the real UART, each one's output shown only when it fails.
#   guest_suites.sh native|win32 BUILD_DIR
kind=$1
build=$2
passed=0
failed=0
run() {  # name, program, arguments...
  name=$1
  shift
  log="/tmp/uart-$name.log"
  start=$(date +%s)
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "uart ($kind): $name passed in $(( $(date +%s) - start )) s"
  else
    failed=$((failed + 1))
    cat "$log"
    echo "uart ($kind): $name FAILED"
  fi
}
if [ "$kind" = win32 ]; then
  wine=wine
  exe=.exe
else
  wine=
  exe=
fi
run dispatcher_suite $wine "$build/tests/unit_dispatch$exe" --gtest_filter='*Uart'
run uart_line $wine "$build/tests/uart/uart_line$exe"
run e2e_host_exports $wine "$build/tests/e2e/e2e_host_exports$exe"
run e2e_host_unload $wine "$build/tests/e2e/e2e_host_unload$exe"
run uart_unload $wine "$build/tests/uart/uart_unload$exe"
echo "uart ($kind): $passed passed, $failed failed"
[ "$failed" = 0 ]
