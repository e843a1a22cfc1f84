#!/usr/bin/env bash
# Builds the Debian package for this machine, checks it with lintian (no errors
# allowed; warnings are shown), installs it, verifies the unit with systemd-analyze,
# runs `qrxhost check` as the package's user on the installed site file, reinstalls
# it (the maintainer scripts must be idempotent) and purges it again.
# Needs root (or sudo) for dpkg. Usage: package-check.sh   (build folder: build-<arch>/)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

# The same native package build the README shows (cross-build.sh with this machine's
# architecture), so the walk-through that installs it next reuses the build.
arch=$(dpkg --print-architecture)
dir=build-$arch
QRX_CROSS_BUILD_DIR="$dir" scripts/cross-build.sh "$arch" --package >/dev/null
deb=$(ls "$dir"/qrx-tq8031_*_"$arch".deb)

echo "== lintian $deb"
lintian --info --fail-on error "$deb" || { echo "lintian found errors" >&2; exit 1; }

purge() { "${sudo[@]}" dpkg --purge qrx-tq8031 >/dev/null 2>&1 || true; }
trap purge EXIT
echo "== dpkg -i"
"${sudo[@]}" dpkg -i "$deb"
id qrx | grep -q '(dialout)' || { echo "the qrx user is not in dialout" >&2; exit 1; }
unit=/usr/lib/systemd/system/qrxhost.service
echo "== systemd-analyze verify $unit"
systemd-analyze verify "$unit"
# The control socket's directory: made by systemd for the service, open to its group only.
for setting in RuntimeDirectory=qrx RuntimeDirectoryMode=0750 Group=qrx; do
  grep -qx "$setting" "$unit" || { echo "$unit lacks $setting" >&2; exit 1; }
done
echo "== systemd-analyze security"
systemd-analyze security --offline=yes --no-pager "$unit" | tail -n 1
echo "== man qrxhost and site.md, as installed"
warnings=$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/qrxhost.1.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man qrxhost warns: $warnings" >&2; exit 1; }
lexgrog /usr/share/man/man1/qrxhost.1.gz
grep -q '^| `mqtt.url` |' /usr/share/doc/qrx-tq8031/site.md ||
  { echo "the installed site.md is not the generated one" >&2; exit 1; }
echo "== qrxhost check as qrx"
"${sudo[@]}" runuser -u qrx -- qrxhost check --site /etc/qrx/site.json
"${sudo[@]}" runuser -u qrx -- qrxhost check --site /usr/share/doc/qrx-tq8031/examples/site.json
echo "== reinstall"
"${sudo[@]}" dpkg -i "$deb" >/dev/null
echo "== purge"
"${sudo[@]}" dpkg --purge qrx-tq8031 >/dev/null
trap - EXIT
if getent passwd qrx >/dev/null || [ -e /etc/qrx ] || [ -e /var/lib/qrx ]; then
  echo "purge left the qrx user, /etc/qrx or /var/lib/qrx behind" >&2
  exit 1
fi
echo "package check passed"
