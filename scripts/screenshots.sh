#!/usr/bin/env bash
# Screenshots of the web console (the overview and a device page) for the documentation,
# from simulators and the host in build/, in headless chromium.
# Usage: scripts/screenshots.sh [OUTDIR] [--stand-in]   (default OUTDIR: docs/images)
#   --stand-in  the pages against the browser tests' stand-in of the web API instead
#               of the host (a fuller picture: a device not answering, a control form)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="${1:-$root/docs/images}"
shift || true
[ -x "$build/bin/qrxhost" ] || { echo "no $build/bin/qrxhost: build first (or set BUILD_DIR)" >&2; exit 2; }
[ -d "$build/web" ] || { echo "no $build/web: build first" >&2; exit 2; }
QRX_BIN="$build/bin" QRX_WEB="$build/web" QRX_NODE_MODULES="$root/host/web/node_modules" \
  exec node "$root/tests/browser/screenshots.mjs" "$out" "$@"
