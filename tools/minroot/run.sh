#!/usr/bin/env bash
# CI as a new user's machine runs it: a debootstrap minbase Debian 12 root with nothing but what
# tools/setup.sh installs, a fresh clone of one commit, `bash .ci/run` on the given cores.
#   tools/minroot/run.sh cold <root> <commit> [cores]   a new root (caches empty), then the run
#   tools/minroot/run.sh warm <root> <commit> [cores]   the same root again (caches as the last run left them)
# The output, each line stamped with the seconds since the start, goes to <root>.<mode>.log.
set -euo pipefail
mode=$1 root=$2 commit=$3 cores=${4:-0,1}
repo=$(cd "$(dirname "$0")/../.." && pwd)
base=${NUMIR_MINROOT_BASE:-$root-base}
if [ ! -d "$base" ]; then
  debootstrap --variant=minbase bookworm "$base" http://deb.debian.org/debian >/dev/null
  # A fresh install's sources: the release, its updates and its security archive.
  printf 'deb http://deb.debian.org/debian bookworm main\ndeb http://deb.debian.org/debian bookworm-updates main\ndeb http://deb.debian.org/debian-security bookworm-security main\n' > "$base/etc/apt/sources.list"
fi
unmount() {
  for m in ci/shared run/netns run dev/pts dev sys proc ""; do
    if mountpoint -q "$root/$m"; then umount -l "$root/$m"; fi
  done
}
unmount
if [ "$mode" = cold ]; then
  # Never into a mount still under the root (its /dev is the machine's own).
  if grep -q " $root/" /proc/mounts; then echo "minroot: mounts remain under $root" >&2; exit 1; fi
  rm -rf --one-file-system "$root" && cp -a "$base" "$root"
fi
cp /etc/resolv.conf /etc/hosts "$root/etc/"
# The root is a mount of its own, as a machine's / is: `ip netns` makes it a slave mount.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"; mount --rbind /sys "$root/sys"; mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"; mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/run";
trap unmount EXIT
trap 'exit 143' TERM INT
rm -rf "$root/ci/numir" && mkdir -p "$root/ci"
git clone -q --no-local "$repo" "$root/ci/numir" && git -C "$root/ci/numir" checkout -q "$commit"
# The shared public test data lives beside the checkout, as on CI's machines (read-only).
shared=${NUMIR_SHARED_DIR:-$repo/../shared}
[ -d "$shared" ] || shared=/work/shared
if [ -d "$shared" ]; then
  mkdir -p "$root/ci/shared" && mount --bind "$shared" "$root/ci/shared" && mount -o remount,bind,ro "$root/ci/shared"
fi
log=$root.$mode.log
echo "minroot: $mode run of $(git -C "$root/ci/numir" log -1 --format='%h %s') on cores $cores; load $(cat /proc/loadavg)" | tee "$log"
start=$(date +%s)
set +e
taskset -c "$cores" chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  bash -c 'cd /ci/numir && bash .ci/run' 2>&1 \
  | while IFS= read -r line; do printf '%5d %s\n' $(( $(date +%s) - start )) "$line"; done | tee -a "$log"
rc=${PIPESTATUS[0]}
set -e
end=$(date +%s)
echo "minroot: exit $rc after $((end - start)) s ($(( (end - start) / 60 )) min $(( (end - start) % 60 )) s); load $(cat /proc/loadavg)" | tee -a "$log"
# When each dependency landed in the cache (seconds since the start).
for f in "$root"/var/cache/numir-deps/host-openssl35/.openssl-built "$root"/var/cache/numir-deps/mingw64-openssl35/.*-built; do
  [ -f "$f" ] && echo "minroot: $(basename "$(dirname "$f")")/$(basename "$f") at $(( $(stat -c %Y "$f") - start )) s" | tee -a "$log"
done
exit "$rc"
