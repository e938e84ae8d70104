#!/bin/busybox sh
# The guest's first process: mounts this machine's root over 9p, runs the rig's job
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
# The host's root, read-only, under a layer in the guest's memory: the job writes where it
# likes (next to a program, into a Wine prefix) and the host sees none of it.
mkdir -p /lower /rw
mount -t tmpfs -o size=75% tmpfs /rw
mkdir -p /rw/upper /rw/work
if mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /lower &&
   mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /host; then
  # The guest's /tmp is its own; a checkout that lives under the host's /tmp (a fresh clone
  # there) is put back at its path inside it.
  tree=${runner%/tests/uart/guest_run.py}
  case "$tree" in
    /tmp/*) mkdir -p /rw/tree && mount -o bind "/host$tree" /rw/tree ;;
    *) tree= ;;
  esac
  mount -t tmpfs -o size=50% tmpfs /host/tmp
  if [ -n "$tree" ]; then
    mkdir -p "/host$tree" && mount -o bind /rw/tree "/host$tree"
  fi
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
