# A system-mode libvirt daemon for tests (root): its user and minimal qemu.conf, the daemon
# started inside a network namespace (so QEMU and its user-network forwards live there), domains
# that boot the real-server guest, and the removal of everything this made. Sourced.
#
#   lv_begin WORKDIR            lock, user, qemu.conf, capability cache; notes what was there before
#   lv_daemon_start NS          libvirtd -d in namespace NS; returns once qemu:///system answers
#   lv_daemon_stop              the daemon only (its domains keep running: QEMU outlives it)
#   lv_domain NAME GUEST_DIR NET [WORDS]   defines NAME; NET: default | ADDR/PREFIX | none
#   lv_start NAME / lv_wait_ready NAME SECONDS / lv_destroy NAME / lv_undefine NAME
#   lv_end                      domains destroyed and undefined, daemon stopped, all made removed
#
# Variables: lv_uri (qemu:///system), lv_dir (WORKDIR: libvirtd.log, NAME.xml, NAME/console.log),
# lv_emulator (ONDAVEL_LIBVIRT_EMULATOR, else qemu-system-x86_64 on PATH), lv_daemon_pid.
# Only the daemon this started and the QEMU processes of its domains are ever signalled.

declare -F stop_pid >/dev/null || . "$(dirname "${BASH_SOURCE[0]}")/sides.sh"

lv_uri=qemu:///system
lv_dir='' lv_daemon_pid='' lv_lock_fd='' lv_made_user='' lv_made_group='' lv_conf=''
lv_domains=() lv_named=() lv_made_paths=()
lv_emulator=${ONDAVEL_LIBVIRT_EMULATOR:-$(command -v qemu-system-x86_64 || true)}
# What a daemon and its domains write outside the work folder; what was not there before goes again.
_lv_paths=(/etc/libvirt/qemu /etc/libvirt/nwfilter /etc/libvirt/secrets /etc/libvirt/storage
  /run/libvirt /var/lib/libvirt /var/log/libvirt /var/cache/libvirt)
# libvirt probes each emulator at its first start (2-6 s here): its cache is kept across runs
# in the repository's .cache and lent to /var/cache/libvirt for the run.
lv_caps_keep=${ONDAVEL_LIBVIRT_CAPS:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/.cache/libvirt-caps}

lv_log() { echo "libvirt_daemon: $*" >&2; }
lv_virsh() { timeout 60 virsh -q -c "$lv_uri" "$@" </dev/null; }  # no tty: no polkit agent, nor its warning
_lv_answers() { timeout 10 virsh -c "$lv_uri" version >/dev/null 2>&1; }

lv_begin() {  # workdir
  lv_dir=$(cd "$1" && pwd)
  [[ -d /etc/libvirt ]] || { mkdir /etc/libvirt; lv_made_paths+=(/etc/libvirt); }
  # One run at a time on this host: the daemon's socket, qemu.conf and the user are shared.
  exec {lv_lock_fd}</etc/libvirt
  flock -w "${ONDAVEL_LIBVIRT_LOCK_SECONDS:-240}" "$lv_lock_fd" ||
    { lv_log "another run holds the lock on /etc/libvirt"; return 1; }
  if _lv_answers; then
    lv_log "a libvirt daemon already answers on $lv_uri; not starting another"
    return 1
  fi
  local p
  for p in "${_lv_paths[@]}"; do [[ -e $p ]] || lv_made_paths+=("$p"); done
  if ! getent group libvirt-qemu >/dev/null; then
    groupadd --system libvirt-qemu || return 1
    lv_made_group=1
  fi
  if ! getent passwd libvirt-qemu >/dev/null; then
    useradd --system -g libvirt-qemu -d /var/lib/libvirt -M -s /usr/sbin/nologin libvirt-qemu || return 1
    lv_made_user=1
  fi
  if [[ -e /etc/libvirt/qemu.conf ]]; then
    cp -a /etc/libvirt/qemu.conf "$lv_dir/qemu.conf.saved" || return 1
    lv_conf=saved
  else
    lv_conf=absent
  fi
  # Logs to files (no virtlogd), no cgroups of libvirt's own, the guest's files left as they are.
  printf 'stdio_handler = "file"\ncgroup_controllers = [ ]\ndynamic_ownership = 0\n' >/etc/libvirt/qemu.conf || return 1
  if [[ ! -e /var/cache/libvirt && -d $lv_caps_keep ]]; then
    mkdir -p /var/cache/libvirt/qemu/capabilities
    cp -a "$lv_caps_keep/." /var/cache/libvirt/qemu/capabilities/
  fi
}

# The daemon and the QEMU it starts leave their parents; a reaper of our own (a child subreaper)
# takes them in and reaps each at once. Init here reaps only every second or so, and libvirt
# waits for that on every destroy and the tests on every stop.
_lv_reaper='
import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("prctl: " + os.strerror(ctypes.get_errno()))
if os.fork() == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
'
lv_reaper_pids=()
# Debian's own: a python3 earlier on PATH may be a wrapper that takes a second to start.
_lv_python=/usr/bin/python3
[[ -x $_lv_python ]] || _lv_python=python3

lv_daemon_start() {  # namespace
  rm -f "$lv_dir/libvirtd.pid"
  # Without our lock's descriptor: the daemon would hold the lock for as long as it lives.
  LIBVIRT_LOG_OUTPUTS="3:file:$lv_dir/libvirtd.log" \
    ip netns exec "$1" "$_lv_python" -c "$_lv_reaper" libvirtd -d -p "$lv_dir/libvirtd.pid" {lv_lock_fd}<&- &
  local reaper=$! i t_end=$((SECONDS + 60))  # a first probe of the emulators takes 2-6 s
  lv_reaper_pids+=("$reaper")
  lv_daemon_pid=''
  for ((i = 0; i < 1200 && SECONDS < t_end; i++)); do
    [[ -n $lv_daemon_pid ]] || lv_daemon_pid=$(cat "$lv_dir/libvirtd.pid" 2>/dev/null || true)
    [[ -n $lv_daemon_pid ]] && _lv_answers && return 0
    if { [[ -n $lv_daemon_pid ]] && ! pid_alive "$lv_daemon_pid"; } ||
       { [[ -z $lv_daemon_pid ]] && ! pid_alive "$reaper"; }; then
      lv_log "libvirtd exited; its log:"
      tail -n 20 "$lv_dir/libvirtd.log" >&2
      lv_daemon_pid=''
      return 1
    fi
    sleep 0.05
  done
  lv_log "libvirtd did not answer on $lv_uri within 60 s"
  return 1
}

lv_daemon_stop() {
  [[ -n $lv_daemon_pid ]] || return 0
  stop_pid "$lv_daemon_pid"
  lv_daemon_pid=''
}

# The domain's XML: the guest of guest/build.sh (GUEST_DIR) booted straight from its kernel, an
# e1000 on libvirt's user network, the serial console in lv_dir/NAME/console.log.
_lv_major=''
lv_domain() {  # name guest_dir default|ADDR/PREFIX|none [extra kernel words]
  local name=$1 guest=$2 net=$3 words=${4:-} iface='' features=''
  [[ -n $_lv_major ]] ||
    _lv_major=$("$lv_emulator" --version | sed -n 's/^QEMU emulator version \([0-9]*\).*/\1/p')
  [[ $_lv_major =~ ^[0-9]+$ ]] || { lv_log "cannot read the version of $lv_emulator"; return 1; }
  case $net in
    none) ;;
    default) iface="<interface type='user'><model type='e1000'/></interface>" ;;
    */*) iface="<interface type='user'><model type='e1000'/><ip family='ipv4' address='${net%/*}' prefix='${net#*/}'/></interface>" ;;
    *) lv_log "network $net: default, ADDR/PREFIX or none"; return 1 ;;
  esac
  if ((_lv_major >= 10)); then
    # libvirt 9.0 passes -no-acpi otherwise, which QEMU 10 no longer has.
    features='<features><acpi/></features>'
  fi
  mkdir -p "$lv_dir/$name"
  cat >"$lv_dir/$name.xml" <<EOF
<domain type='qemu'>
  <name>$name</name>
  <memory unit='MiB'>$(<"$guest/mem")</memory>
  <vcpu>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
    <kernel>$guest/vmlinux</kernel>
    <initrd>$guest/initrd.gz</initrd>
    <cmdline>$(<"$guest/cmdline") $words</cmdline>
  </os>
  $features
  <on_poweroff>destroy</on_poweroff>
  <on_reboot>destroy</on_reboot>
  <on_crash>destroy</on_crash>
  <devices>
    <emulator>$lv_emulator</emulator>
    $iface
    <serial type='file'><source path='$lv_dir/$name/console.log'/></serial>
    <controller type='usb' model='none'/>
    <memballoon model='none'/>
  </devices>
</domain>
EOF
  lv_virsh define "$lv_dir/$name.xml" >/dev/null || return 1
  lv_domains+=("$name")
  lv_named+=("$name")
}

# Starts NAME and notes what guest/boot.sh wait-ready reads: a fresh console, the start time, the pid.
lv_start() {  # name
  local st=$lv_dir/$1
  : >"$st/console.log"
  echo guest >"$st/mode"
  date +%s%N >"$st/start.ns"
  lv_virsh start "$1" >/dev/null || return 1
  cp "/run/libvirt/qemu/$1.pid" "$st/qemu.pid"
}

lv_wait_ready() {  # name seconds
  "$(dirname "${BASH_SOURCE[0]}")/../../guest/boot.sh" wait-ready "$lv_dir/$1" "$2"
}

lv_running() {  # name
  [[ $(lv_virsh domstate "$1" 2>/dev/null) == running ]]
}

lv_destroy() {  # name
  lv_running "$1" || return 0
  lv_virsh destroy "$1" >/dev/null
}

lv_undefine() {  # name
  # Undefining a running domain would only make it transient: it must be gone first.
  lv_destroy "$1" || return 1
  lv_virsh undefine "$1" >/dev/null || return 1
  local i
  for i in "${!lv_domains[@]}"; do [[ ${lv_domains[i]} == "$1" ]] && unset 'lv_domains[i]'; done
  lv_domains=("${lv_domains[@]}")
  _lv_take_log "$1"
}

_lv_qemu_pids() {  # name: the QEMU processes running domain NAME (-name guest=NAME,...)
  local f
  for f in $(grep -lzxE "guest=$1(,.*)?" /proc/[0-9]*/cmdline 2>/dev/null); do
    f=${f#/proc/}
    echo "${f%/cmdline}"
  done
}

_lv_take_log() {  # name: QEMU's log under /var/log/libvirt goes to the work folder
  local log=/var/log/libvirt/qemu/$1.log
  [[ -f $log ]] || return 0
  cp "$log" "$lv_dir/$1/qemu.log" 2>/dev/null || true
  rm -f "$log"
}

lv_end() {
  local name pid p
  if [[ -n $lv_daemon_pid ]] && _lv_answers; then
    for name in "${lv_domains[@]}"; do lv_undefine "$name" || lv_log "could not undefine $name"; done
  fi
  # What the daemon could not end (it died, or a destroy failed): QEMU of our domains, by the
  # name libvirt gave it, and their definitions.
  for name in "${lv_named[@]}"; do
    for pid in $(_lv_qemu_pids "$name"); do stop_pid "$pid"; done
    rm -f "/etc/libvirt/qemu/$name.xml" "/run/libvirt/qemu/$name".*
    _lv_take_log "$name"
  done
  lv_named=()
  lv_domains=()
  lv_daemon_stop
  # With the daemon and the domains gone, the reapers have no one left and end by themselves.
  for pid in "${lv_reaper_pids[@]}"; do wait_gone "$pid" 5 || stop_pid "$pid"; done
  lv_reaper_pids=()
  if [[ " ${lv_made_paths[*]} " == *" /var/cache/libvirt "* && -d /var/cache/libvirt/qemu/capabilities ]]; then
    mkdir -p "$lv_caps_keep"
    rm -f "$lv_caps_keep"/*.xml
    cp -a /var/cache/libvirt/qemu/capabilities/. "$lv_caps_keep/" 2>/dev/null || true
  fi
  case $lv_conf in
    saved) cp -a "$lv_dir/qemu.conf.saved" /etc/libvirt/qemu.conf ;;
    absent) rm -f /etc/libvirt/qemu.conf ;;
  esac
  lv_conf=''
  for p in "${lv_made_paths[@]}"; do [[ $p == /etc/libvirt ]] || rm -rf "$p"; done
  [[ -z $lv_made_user ]] || userdel libvirt-qemu || true
  [[ -z $lv_made_group ]] || ! getent group libvirt-qemu >/dev/null || groupdel libvirt-qemu || true
  lv_made_user='' lv_made_group=''
  if [[ -n $lv_lock_fd ]]; then
    exec {lv_lock_fd}<&-
    lv_lock_fd=''
  fi
  [[ " ${lv_made_paths[*]} " == *" /etc/libvirt "* ]] && rm -rf /etc/libvirt
  lv_made_paths=()
  return 0
}
