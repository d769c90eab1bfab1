#!/usr/bin/env bash
# Boots a real systemd for a test without touching the machine's own system:
#   unshare --pid --fork --mount --uts --propagation private bash systemd_box.sh <box folder>
# Inside the new namespaces every mount is private; fresh tmpfs lie on /tmp,
# /var/tmp and /run (systemd's boot empties /tmp, which on a shared machine
# would delete everyone else's files); /etc is a copy and /var, /opt, /home, /root and
# /usr/share/applications are folders under <box>, so accounts, units, menu
# entries and data land there; /sys and /proc/sys are read-only, and every unit
# that the boot targets pull in (journal, sysctl, binfmt, module loading, the
# clock, tmpfiles ...) is masked, so only the units a test starts run.
# systemd's outer pid is written to <box>/pid just before it starts (the file
# fills only then); the test talks to it with `nsenter -t <pid> -m -p
# systemctl ...` and ends it with SIGKILL, which ends everything in the box.
set -euo pipefail

box=$1
[[ $$ -eq 1 ]] || { echo "systemd_box: not the first process of a new pid namespace" >&2; exit 2; }
[[ -d $box && $box == /* ]] || { echo "systemd_box: $box is not an absolute folder" >&2; exit 2; }

mount --make-rprivate /

# The outer pid, read from the machine's /proc before ours replaces it.
outer=""
while read -r key first _; do
  if [[ $key == NSpid: ]]; then outer=$first; fi
done </proc/self/status
[[ -n $outer && $outer != 1 ]] || { echo "systemd_box: cannot tell the outer pid" >&2; exit 2; }
# <box> lies in the machine's /tmp, hidden below once the tmpfs is on it.
exec 3>"$box/systemd.log" 4>"$box/pid"

# The system folders setup and systemd write, each replaced by one of ours.
mkdir -p "$box/root-of"/{var/lib,var/log,var/cache,var/spool,var/mail,var/local,var/opt,var/tmp,opt,home,root,applications}
ln -sfn /run "$box/root-of/var/run"
ln -sfn /run/lock "$box/root-of/var/lock"
cp -a /etc "$box/root-of/etc"
# The manager keeps to its tracking hierarchy: no controllers, so it moves no
# process out of the groups the machine put it in.
mkdir -p "$box/root-of/etc/systemd/system.conf.d"
printf '[Manager]\n%s\n' DefaultCPUAccounting=no DefaultIOAccounting=no DefaultIPAccounting=no \
  DefaultMemoryAccounting=no DefaultTasksAccounting=no DefaultBlockIOAccounting=no \
  >"$box/root-of/etc/systemd/system.conf.d/box.conf"
mount --bind "$box/root-of/etc" /etc
mount --bind "$box/root-of/var" /var
mount --bind "$box/root-of/opt" /opt
mount --bind "$box/root-of/home" /home
mount --bind "$box/root-of/root" /root
mount --bind "$box/root-of/applications" /usr/share/applications
for folder in /tmp /var/tmp /run; do
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$folder"
done
chmod 0755 /run
mount -t proc -o nosuid,nodev,noexec proc /proc
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -o remount,bind,ro /sys

# The boot target: nothing at all.
mkdir -p /run/systemd/system
printf '[Unit]\nDescription=Nothing but the manager\nDefaultDependencies=no\n' >/run/systemd/system/bare.target
for target in sysinit sockets basic local-fs local-fs-pre swap timers paths slices network network-pre \
  multi-user getty graphical remote-fs cryptsetup integritysetup veritysetup; do
  for wanted in /lib/systemd/system/"$target".target.wants/* /etc/systemd/system/"$target".target.wants/*; do
    [[ -e $wanted || -L $wanted ]] && ln -sfn /dev/null "/run/systemd/system/${wanted##*/}"
  done
done
for unit in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket \
  systemd-journald-audit.socket systemd-udevd.service systemd-udev-trigger.service systemd-remount-fs.service \
  systemd-sysctl.service systemd-tmpfiles-setup.service systemd-tmpfiles-clean.timer systemd-networkd.service \
  systemd-resolved.service systemd-logind.service dbus.service dbus.socket; do
  ln -sfn /dev/null "/run/systemd/system/$unit"
done

# Refuse unless /tmp, /var/tmp and /run really are fresh tmpfs here.
for folder in /tmp /var/tmp /run; do
  [[ $(findmnt -n -o FSTYPE --mountpoint "$folder" | tail -n 1) == tmpfs ]] ||
    { echo "systemd_box: $folder is not a tmpfs" >&2; exit 3; }
done
[[ -z $(ls -A /tmp) && -z $(ls -A /var/tmp) ]] || { echo "systemd_box: /tmp or /var/tmp is not empty" >&2; exit 3; }
for entry in /run/* /run/.[!.]*; do
  [[ ! -e $entry || $entry == /run/systemd || $entry == /run/mount ]] ||
    { echo "systemd_box: /run holds $entry" >&2; exit 3; }
done

# A control group of its own (velmor-box-<outer pid>) under each tracking
# hierarchy, so that boxes running at the same time never share a unit's group;
# the test removes the empty groups after the end.
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
  if [[ -f $hierarchy/cgroup.procs ]]; then
    mkdir -p "$hierarchy/velmor-box-$outer"
    echo $$ >"$hierarchy/velmor-box-$outer/cgroup.procs"
  fi
done

echo "$outer" >&4
exec 4>&-
exec env -i container=velmor-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /lib/systemd/systemd --system --unit=bare.target --log-target=console --show-status=no >&3 2>&1 3>&-
