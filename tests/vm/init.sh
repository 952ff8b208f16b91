#!/bin/busybox sh
# The guest's /init for scripts/vm-test: loads the USB serial drivers, runs the cases against the
# simulated loggers that the host wired to the guest's ports, and reports on the console (ttyS0)
# in lines starting with "@@ " that the host reads:
#   @@ CASE name ok|fail detail     a case decided in the guest
#   @@ VALUE name text              a value the host needs for its own checks
#   @@ LOG name: line               the tool's output of a failed case
#   @@ END                          all cases ran
# Ports: ttyUSB0 (USB serial CVXA0001) a cx3 logger, ttyUSB1 (CVXSIL01) one that never answers,
# ttyUSB2 (CVXSTL01) one whose frames stall on the host; ttyS1 a hex logger, ttyS2 a hex logger that
# refuses its third record. The kernel makes the nodes root:root 0600 (there is no udev).
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
export HOME=/root
cli=/bin/corvax_cli
cx3=/samples/demo.cx3
hex=/samples/demo.hex
# demo.hex as version 02.15: too old to carry the number in its slot, so the number goes in by
# the serial-number command after the logger's restart.
old_hex=/samples/old.hex

say() { echo "@@ $*"; }
# case NAME ok|fail DETAIL [OUTPUT-FILE]
# The tool's output of a failed case, and the wire trace's steps when there is one (FILE.trace).
result() {
  say "CASE $1 $2 $3"
  if [ "$2" != ok ] && [ -n "$4" ] && [ -f "$4" ]; then
    grep -v '"event": "progress"' "$4" | grep -v '^progress' | tail -n 15 | while IFS= read -r line; do say "LOG $1: $line"; done
    if [ -f "$4.trace" ]; then
      grep -E ' (step|line|note) ' "$4.trace" | tail -n 25 | while IFS= read -r line; do say "LOG $1: $line"; done
    fi
  fi
}
# end_field FILE KEY: the value of KEY in the JSON "end" event of FILE.
end_field() { grep '"event": "end"' "$1" | sed -n "s/.*\"$2\": \"\\([^\"]*\\)\".*/\\1/p"; }

while read -r module; do
  insmod "/modules/$module.ko" || say "VALUE insmod-failed $module"
done < /modules/order
for _ in $(seq 300); do
  [ -e /dev/ttyUSB2 ] && [ -e /sys/bus/usb-serial/devices/ttyUSB2/latency_timer ] && break
  usleep 100000
done
for n in 0 1 2; do
  say "VALUE ttyUSB$n $(cat /sys/bus/usb-serial/devices/ttyUSB$n/../../serial 2>/dev/null)"
done
latency=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
say "VALUE latency-at-probe $(cat $latency)"

# watch_latency PID: the values the latency timer of ttyUSB0 shows while PID runs, into $seen.
watch_latency() {
  seen=""
  while kill -0 "$1" 2>/dev/null; do
    value=$(cat $latency)
    case " $seen " in *" $value "*) ;; *) seen="$seen $value" ;; esac
    usleep 20000
  done
}

# 1. Auto-discovery through libudev and sysfs, no override variables: the first bridge answers.
# The first open of ttyUSB0 since boot: its latency timer is watched for case 8.
unset CORVAX_USB_PORTS CORVAX_SERIAL_PORTS
before=$(cat $latency)
$cli upload $cx3 --serial 00000A01 --json --trace /tmp/auto.out.trace > /tmp/auto.out 2>&1 &
pid=$!
watch_latency $pid
wait $pid
rc=$?
port=$(end_field /tmp/auto.out port)
if [ $rc -eq 0 ] && [ "$(end_field /tmp/auto.out status)" = success ] && [ "$port" = /dev/ttyUSB0 ]; then
  result cx3-auto-discovery ok "uploaded through $port"
else
  result cx3-auto-discovery fail "exit $rc, port '$port'" /tmp/auto.out
fi

# 2. The bridge by its device path.
$cli upload $cx3 --port /dev/ttyUSB0 --serial 00000A02 --trace /tmp/path.out.trace > /tmp/path.out 2>&1
rc=$?
if [ $rc -eq 0 ] && grep -q "^Serial number 00000A02 written" /tmp/path.out; then
  result cx3-port-path ok "--port /dev/ttyUSB0"
else
  result cx3-port-path fail "exit $rc" /tmp/path.out
fi

# 3. The bridge by its USB serial number.
$cli upload $cx3 --port usb-serial:CVXA0001 --serial 00000A03 --json --trace /tmp/id.out.trace > /tmp/id.out 2>&1
rc=$?
port=$(end_field /tmp/id.out port)
if [ $rc -eq 0 ] && [ "$(end_field /tmp/id.out status)" = success ]; then
  result cx3-usb-serial-id ok "usb-serial:CVXA0001 is $port"
else
  result cx3-usb-serial-id fail "exit $rc" /tmp/id.out
fi

# 4. Factory mode with SQLite: the number drawn goes into the logger (checked on the host), is
# recorded, and leaves no claim behind. The last upload to ttyUSB0.
mkdir -p /cfg
printf '[database]\nfilename=/cfg/serials.db\n' > /cfg/cx_firm.ini
: > /cfg/serials.db
CORVAX_CONFIG_DIR=/cfg $cli upload $cx3 --master --port usb-serial:CVXA0001 --json --trace /tmp/master.out.trace \
  > /tmp/master.out 2>&1
rc=$?
serial=$(end_field /tmp/master.out serial)
recorded=$(sqlite3 /cfg/serials.db "select printf('%08X', f_ser_num) from ser_num" 2>&1)
claims=$(sqlite3 /cfg/serials.db "select count(*) from ser_num_claim" 2>&1)
listed=$(CORVAX_CONFIG_DIR=/cfg $cli serials 2>&1)
say "VALUE master-serial $serial"
if [ $rc -eq 0 ] && [ -n "$serial" ] && [ "$recorded" = "$serial" ] && [ "$claims" = 0 ] && [ -z "$listed" ]; then
  result cx3-master-sqlite ok "number $serial recorded, no claim left"
else
  result cx3-master-sqlite fail "exit $rc, serial '$serial', recorded '$recorded', claims '$claims', serials '$listed'" /tmp/master.out
fi

# 5. A bridge whose logger never answers: the wake-up window passes and the job says so.
$cli upload $cx3 --port usb-serial:CVXSIL01 > /tmp/silent.out 2>&1
rc=$?
if [ $rc -eq 1 ] && grep -q "^no device found ('b')" /tmp/silent.out && grep -q "^corvax not found" /tmp/silent.out; then
  result cx3-silent-logger ok "exit 1: no device found ('b')"
else
  result cx3-silent-logger fail "exit $rc" /tmp/silent.out
fi

# 6. HEX over the 16550 (8250 driver) with a typed number: break, rate changes, and the
# serial-number command after the restart. What the logger got is checked on the host.
$cli upload $old_hex --port /dev/ttyS1 --serial 00C0FFEE --trace /tmp/hex.out.trace > /tmp/hex.out 2>&1
rc=$?
if [ $rc -eq 0 ] && grep -q "^Serial number 00C0FFEE OK" /tmp/hex.out; then
  result hex-ttyS1-typed-number ok "records and number 00C0FFEE sent"
else
  result hex-ttyS1-typed-number fail "exit $rc" /tmp/hex.out
fi

# 7. A record the logger refuses.
$cli upload $hex --port /dev/ttyS2 --serial 00C0FFEF --trace /tmp/refused.out.trace > /tmp/refused.out 2>&1
rc=$?
if [ $rc -eq 1 ] && grep -q "^File has wrong format or corrupted" /tmp/refused.out; then
  result hex-record-refused ok "exit 1: File has wrong format or corrupted"
else
  result hex-record-refused fail "exit $rc" /tmp/refused.out
fi

# 8. Low latency accepted by ftdi_sio: the latency timer, something else at probe (QEMU's FT232
# reports 0), read 1 while the tool held the port in case 1.
case "$before: $seen " in
  1:*) result ftdi-low-latency fail "latency_timer already 1 before the first open" ;;
  *": "*" 1 "*) result ftdi-low-latency ok "latency_timer $before before the open, seen while open:$seen" ;;
  *) result ftdi-low-latency fail "latency_timer $before before the open, seen while open:$seen" ;;
esac

# 9. The permission hint for a user outside the node's access: the kernel's own node (no udev)
# is root:root 0600, where no group would help; with group rw bits the group is named.
node=$(stat -c '%U:%G %a' /dev/ttyUSB0)
su station -s /bin/sh -c "HOME=/tmp $cli upload $cx3 --port /dev/ttyUSB0" > /tmp/perm1.out 2>&1
rc1=$?
chgrp dialout /dev/ttyUSB0
chmod 0660 /dev/ttyUSB0
su station -s /bin/sh -c "HOME=/tmp $cli upload $cx3 --port /dev/ttyUSB0" > /tmp/perm2.out 2>&1
rc2=$?
chgrp root /dev/ttyUSB0
chmod 0600 /dev/ttyUSB0
cat /tmp/perm1.out /tmp/perm2.out > /tmp/perm.out
if [ $rc1 -eq 1 ] && [ $rc2 -eq 1 ] &&
  grep -q "^permission denied on /dev/ttyUSB0: the device gives its group no read-write access (root:root, mode 0600); install the package's udev rule" /tmp/perm1.out &&
  ! grep -q "add your user" /tmp/perm1.out &&
  grep -q "^permission denied on /dev/ttyUSB0: add your user to group 'dialout'" /tmp/perm2.out; then
  result permission-hint ok "node $node: no group named; 0660 root:dialout: group dialout named"
else
  result permission-hint fail "node $node, exits $rc1 $rc2" /tmp/perm.out
fi

# 10. Frames that stall on the host between the data and the checksum.
$cli upload $cx3 --port usb-serial:CVXSTL01 --serial 00000A10 --trace /tmp/stall.out.trace > /tmp/stall.out 2>&1
rc=$?
if [ $rc -eq 0 ] && grep -q "^Serial number 00000A10 written" /tmp/stall.out; then
  result cx3-frame-stall ok "upload survived"
else
  result cx3-frame-stall fail "exit $rc" /tmp/stall.out
fi

if [ -n "$VM_TEST_TRACE" ]; then
  for trace in /tmp/*.trace; do
    grep -E ' (step|line|note) ' "$trace" | while IFS= read -r line; do say "TRACE $trace: $line"; done
  done
fi
say END
sync
poweroff -f
