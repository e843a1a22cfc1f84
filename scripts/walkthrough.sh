#!/usr/bin/env bash
# Runs the README's commissioning walk-through as written, against the simulator: the
# commands are the README's fenced blocks marked "sh walkthrough", taken from the README
# itself and run in order in one shell in the checkout, so that the README cannot drift
# from what runs. It fails at the first command that fails, naming the step.
#
# Where a step cannot run as written on a machine without systemd (a CI container),
# the nearest real thing stands in, and the script says so when it does: `systemctl`
# runs the unit's ExecStart (with its drop-ins) as the unit's user in the background,
# `journalctl` shows that process's standard error, and `sudo` (when there is none)
# runs the command as root or, with -u, as that user. The simulator's pseudo-terminal
# is given to the dialout group, as a serial port is, so that the service's user can
# open it.
#
# Needs root (it installs and purges the package) and a
# machine where qrx-tq8031 is not installed. QRX_WALKTHROUGH_LIMIT bounds the whole
# run in seconds (default 900).
# Usage: walkthrough.sh [--list]   (--list prints the steps' commands and runs nothing)
set -euo pipefail
cd "$(dirname "$0")/.."

readme=README.md
unit=/usr/lib/systemd/system/qrxhost.service
dropins=/etc/systemd/system/qrxhost.service.d
scratch=(sim.out site.json template-map.json boiler-map.json)

# The marked blocks as "STEP<TAB>TAG<TAB>LINE" records, one per line of a block; STEP
# is the number of the last "**N." paragraph before it (0 before the first).
blocks() {
  awk '
    /^\*\*[0-9]+\./ { step = substr($0, 3) + 0 }
    /^```sh walkthrough/ { inside = 1; tag = ($3 == "" ? "-" : $3); block++; next }
    inside && /^```/ { inside = 0; next }
    inside { printf "%d\t%d\t%s\t%s\n", block, step, tag, $0 }
  ' "$readme"
}

if [ "${1:-}" = "--list" ]; then
  blocks | cut -f 2,3,4
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--list]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "$0: run it as root: it installs and purges the package" >&2; exit 2; }
if dpkg-query -W -f='${Status}' qrx-tq8031 2>/dev/null | grep -q "install ok installed"; then
  echo "$0: qrx-tq8031 is installed here; the walk-through installs and purges it, so it" \
    "runs only where it is not" >&2
  exit 2
fi
# What the package and step 7 leave in /etc/qrx and /var/lib/qrx goes with the purge.
for dir in /etc/qrx /var/lib/qrx "$dropins"; do
  [ ! -e "$dir" ] || { echo "$0: $dir is there already; the walk-through makes and removes it" >&2; exit 2; }
done
for file in "${scratch[@]}"; do
  [ ! -e "$file" ] || { echo "$0: $file is in the way (the walk-through writes it)" >&2; exit 2; }
done
[ -n "$(blocks)" ] || { echo "$0: no blocks marked \"sh walkthrough\" in $readme" >&2; exit 1; }

work=$(mktemp -d)
running=
service_pid=
runtime_dir=
background=()
cleanup() {
  local status=$?
  set +e
  [ -z "$running" ] || [ "$status" -eq 0 ] || echo "walkthrough: step $running failed" >&2
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$dropins"
  dpkg --purge qrx-tq8031 >/dev/null 2>&1
  rm -rf /etc/qrx /var/lib/qrx
  [ -z "$runtime_dir" ] || rm -rf "$runtime_dir"
  rm -f "${scratch[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
limit="${QRX_WALKTHROUGH_LIMIT:-900}"
(
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep "$limit" &
  sleeper=$!
  wait "$sleeper" && echo "$0: the walk-through took more than $limit s" >&2 && kill -TERM $$
) &
background+=($!)

note() { echo "walkthrough: $*" >&2; }

# The last ExecStart= with a command, of the unit and then its drop-ins.
unit_command() {
  cat "$unit" "$dropins"/*.conf 2>/dev/null | sed -n 's/^ExecStart=\(..*\)$/\1/p' | tail -n 1
}
unit_setting() { sed -n "s/^$1=\\(.*\\)\$/\\1/p" "$unit" | tail -n 1; }

# Once the service runs, step 8 reads what it wrote: wait (bounded) for its records file
# and its metrics, as someone watching would.
wait_for_first_round() {
  local command file
  command=$(unit_command)
  for option in --records --metrics; do
    file=$(sed -n "s/.*$option \\([^ ]*\\).*/\\1/p" <<<"$command")
    [ -n "$file" ] || continue
    for _ in $(seq 600); do
      [ -s "$file" ] && break
      sleep 0.1
    done
    [ -s "$file" ] || { note "the service wrote nothing to $file in 60 s"; return 1; }
  done
}

# A serial port is root:dialout 0660; the simulator's pseudo-terminal is made so too, so
# that the service's user opens it as it would a port.
shared=
share_the_port() {
  local path
  path=$(readlink -f "${PORT:-}" 2>/dev/null) || return 0
  [ "$path" != "$shared" ] || return 0
  shared=$path
  case "$path" in
    /dev/pts/*)
      note "the simulator's $path given to the dialout group (mode 0660), as a serial port is"
      chgrp dialout "$path" && chmod 0660 "$path"
      ;;
  esac
}

# --- stand-ins where there is no systemd -------------------------------------------
if [ ! -d /run/systemd/system ]; then
  note "no systemd here: systemctl and journalctl run the unit's command as its user instead"

  start_unit() {
    [ -z "$service_pid" ] || return 0
    local user state command
    user=$(unit_setting User)
    state=/var/lib/$(unit_setting StateDirectory)
    install -d -m "$(unit_setting StateDirectoryMode)" -o "$user" -g "$user" "$state"
    # The runtime directory (the control socket's) as systemd makes it for the unit.
    local runtime env=()
    runtime=$(unit_setting RuntimeDirectory)
    if [ -n "$runtime" ]; then
      install -d -m "$(unit_setting RuntimeDirectoryMode)" -o "$user" -g "$user" "/run/$runtime"
      env=("RUNTIME_DIRECTORY=/run/$runtime")
      runtime_dir=/run/$runtime
    fi
    command=$(unit_command)
    note "running ExecStart as $user: $command"
    read -ra argv <<<"$command"
    runuser -u "$user" -- env "${env[@]}" "${argv[@]}" >"$work/service.out" \
      2>"$work/service.err" </dev/null &
    service_pid=$!
  }

  systemctl() {
    case "$*" in
      daemon-reload) note "systemctl daemon-reload: nothing to reload without systemd" ;;
      "enable --now qrxhost" | "start qrxhost" | "restart qrxhost") start_unit ;;
      "status qrxhost"*)
        kill -0 "$service_pid" 2>/dev/null || { note "qrxhost is not running"; return 3; }
        echo "qrxhost (pid $service_pid, run without systemd) is running"
        ;;
      *) note "systemctl $*: not stood in for"; return 1 ;;
    esac
  }

  journalctl() {
    note "journalctl $*: the service's standard error instead"
    cat "$work/service.err"
  }
fi
# The script runs as root, where `sudo` adds nothing; `sudo -u USER` is runuser. So the
# stand-ins above serve `sudo systemctl` too.
sudo() {
  if [ "${1:-}" = "-u" ]; then
    local user=$2
    shift 2
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

# --- the steps ---------------------------------------------------------------------
# The README's walk-through starts from a checkout where the quick start has built build/bin/.
note "./scripts/demo.sh (the quick start), which builds build/bin/"
scripts/demo.sh >"$work/demo.log" 2>&1 || { cat "$work/demo.log" >&2; exit 1; }

texts=()
steps=()
tags=()
while IFS=$'\t' read -r block step tag line; do
  if [ "$block" -gt "${#texts[@]}" ]; then
    texts+=("")
    steps+=("$step")
    tags+=("$tag")
  fi
  texts[block - 1]+="$line"$'\n'
done < <(blocks)

running=
for i in "${!texts[@]}"; do
  step=${steps[i]} text=${texts[i]}
  echo "== step $step" >&2
  printf '%s' "$text" | sed 's/^/   $ /' >&2
  running=$step
  before=${!:-}
  eval "$text" </dev/null
  running=
  # A process the block left in the background (the simulator) is stopped at the end.
  if [ -n "${!:-}" ] && [ "${!:-}" != "$before" ]; then background+=($!); fi
  share_the_port
  case "$text" in *"systemctl enable"*) wait_for_first_round ;; esac
done
echo "walkthrough: every step ran" >&2
