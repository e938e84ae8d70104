#!/bin/busybox sh
# The guest's first process: mounts this machine's root read-only over 9p, runs the rig's job
# in it (tests/uart/guest_run.py) and powers the guest off.
/bin/busybox mkdir -p /proc /sys /dev /host /usr/bin /sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules.order); do
  insmod "/lib/modules/$m" || echo "uart-guest: insmod $m failed"
done
ip link set lo up
job= runner=
for word in $(cat /proc/cmdline); do
  case "$word" in
    qxjob=*) job=${word#qxjob=} ;;
    qxrunner=*) runner=${word#qxrunner=} ;;
  esac
done
if mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /host; then
  mount -t tmpfs -o size=75% tmpfs /host/tmp
  mount -t devtmpfs devtmpfs /host/dev
  mkdir -p /host/dev/pts /host/dev/shm
  mount -t devpts devpts /host/dev/pts
  mount -t tmpfs tmpfs /host/dev/shm
  mount -t proc proc /host/proc
  mount -t sysfs sysfs /host/sys
  mount -t tmpfs tmpfs /host/run
  chroot /host /usr/bin/python3 "$runner" "$job"
else
  echo "uart-guest: cannot mount the host's root"
fi
poweroff -f
