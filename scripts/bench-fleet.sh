#!/usr/bin/env bash
# A fleet on one machine: HOSTS qrxhost, each polling DEVICES devices on one paced
# pseudo-terminal line (one simulator serving addresses 5, 6, ...), half of them sending
# to site broker A and half to site broker B, both bridged to a central broker as
# docs/mqtt.md shows (cleansession false, persistence on, no TLS); a consumer on the
# central broker (mosquitto_sub, QoS 1, persistent session) and one on each site broker
# note when each record arrives. The fleet runs four windows of SECONDS each, alternating
# with the uplink and without it (the same hosts on the same lines, started afresh), and
# prints:
#   rec/s        records a second arriving at the central consumer, against those stored
#   latency      from a record's time to its arrival at the central consumer, median and
#                p99. Record times are whole seconds, so this is the delivery time plus
#                0 to 1 s (half a second on average)
#   bridge       from a record's arrival at its site's consumer to its arrival at the
#                central one (the bridge's hop, to the millisecond), median and p99
#   brokers CPU  each broker's CPU time (from /proc/PID/stat) as % of one core
#   host CPU     the hosts' CPU time (all threads, /proc/PID/task/*/schedstat) per
#                device-round, in us, with and without the uplink
# With the machine's load, steal and busy time over each window; figures taken with steal
# of 1% or more, or more than half the machine's CPU time busy, are marked unreliable.
# Builds Release in build-bench/ (installing what is missing; QRX_JOBS caps the jobs).
# Usage: bench-fleet.sh [--hosts N] [--devices K] [--seconds S] [--quick]
#   --hosts N     hosts, 2 to 500 (default 100)
#   --devices K   devices on each host's line, 1 to 32 (default 4)
#   --seconds S   length of each window, 5 to 3600 (default 60)
#   --quick       a small run for trying it: 4 hosts of 2 devices, windows of 10 s
set -euo pipefail
cd "$(dirname "$0")/.."

hosts=100
devices=4
seconds=60
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --hosts) hosts="${2:?--hosts needs a value}"; shift 2 ;;
    --devices) devices="${2:?--devices needs a value}"; shift 2 ;;
    --seconds) seconds="${2:?--seconds needs a value}"; shift 2 ;;
    --quick) hosts=4 devices=2 seconds=10; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "bench-fleet.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$hosts" "$devices" "$seconds"; do
  case "$value" in '' | *[!0-9]*) echo "bench-fleet.sh: counts are whole numbers" >&2; exit 2 ;; esac
done
[ "$hosts" -ge 2 ] && [ "$hosts" -le 500 ] && [ "$devices" -ge 1 ] && [ "$devices" -le 32 ] &&
  [ "$seconds" -ge 5 ] && [ "$seconds" -le 3600 ] ||
  { echo "bench-fleet.sh: --hosts 2 to 500, --devices 1 to 32, --seconds 5 to 3600" >&2; exit 2; }

. scripts/bench-lib.sh
bench_machine
bench_build
scripts/install-deps.sh fleet
pty_left=$(($(cat /proc/sys/kernel/pty/max) - $(cat /proc/sys/kernel/pty/nr)))
if [ "$pty_left" -lt "$hosts" ]; then
  echo "bench-fleet.sh: $hosts pseudo-terminals needed, $pty_left left" >&2
  exit 1
fi
echo "fleet:    $hosts hosts x $devices devices on paced lines ($bin/tq8031-sim --pace)," \
  "2 site brokers bridged to 1 central; windows of $seconds s"
echo
bench_workdir
tick=$(getconf CLK_TCK)

now() { date +%s.%N; }

# A free TCP port on 127.0.0.1.
free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "bench-fleet.sh: no free port" >&2
  exit 1
}

wait_listening() {
  local port=$1
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench-fleet.sh: no broker listening on port $port" >&2
  exit 1
}

# Starts broker NAME on PORT with persistence in its folder and the lines of $3 appended
# (a bridge); sets broker_pid[NAME].
declare -A broker_pid broker_port
start_broker() {
  local name=$1 port=$2 extra=${3:-} dir=$work/$1
  mkdir -p "$dir"
  {
    printf 'per_listener_settings false\nuser %s\nlistener %s 127.0.0.1\n' "$(id -un)" "$port"
    printf 'allow_anonymous true\npersistence true\npersistence_location %s/\n' "$dir"
    printf 'log_dest file %s/broker.log\n' "$dir"
    printf '%s' "$extra"
  } >"$dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$dir/mosquitto.conf" >"$dir/broker.out" 2>&1 &
  pids+=($!)
  broker_pid[$name]=$!
  broker_port[$name]=$port
  wait_listening "$port"
}

# The bridge section of site SITE, as docs/mqtt.md's example has it less its certificates.
bridge() {
  printf 'connection central\naddress 127.0.0.1:%s\nremote_clientid %s-bridge\n' \
    "${broker_port[central]}" "$1"
  printf 'cleansession false\ntopic qrx/# out 1\ntopic qrx/+/+/control/request in 1\n'
}

# Consumer NAME on broker NAME writing "arrival topic payload" lines to NAME/arrivals.
start_consumer() {
  local name=$1
  mosquitto_sub -h 127.0.0.1 -p "${broker_port[$name]}" -q 1 -c -i "bench-$name-consumer" \
    -t 'qrx/+/+/record' -F '%U %t %p' >"$work/$name/arrivals" 2>"$work/$name/consumer.err" &
  pids+=($!)
}

start_broker central "$(free_port)"
start_consumer central
for site in a b; do
  start_broker "site-$site" "$(free_port)" "$(bridge "site-$site")"
  start_consumer "site-$site"
done
sleep 1 # the subscriptions stand before the first record

# CPU ticks (user + system) of process PID, from /proc/PID/stat (its name in parentheses
# may hold spaces: the fields are counted after the last ')').
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# Starts the simulators and hosts of window W, with the uplink when $2 is true; sets
# host_pids and phase_pids.
start_fleet() {
  local w=$1 uplink=$2 h a sim_args=(--pty --pace) dir site port mqtt
  host_pids=()
  phase_pids=()
  for ((a = 5; a < 5 + devices; a++)); do sim_args+=(--address "$a"); done
  for ((h = 1; h <= hosts; h++)); do
    dir=$work/w$w/h$h
    mkdir -p "$dir"
    "$bin/tq8031-sim" "${sim_args[@]}" >"$dir/sim1.out" 2>"$dir/sim1.err" &
    phase_pids+=($!)
    pids+=($!)
  done
  for ((h = 1; h <= hosts; h++)); do
    dir=$work/w$w/h$h
    port=$(bench_sim_pty "$dir" 1) || exit 1
    site="site-a"
    [ $((h % 2)) -eq 0 ] && site="site-b"
    mqtt=""
    $uplink && mqtt=$(printf ', "mqtt": {"url": "mqtt://127.0.0.1:%s", "client_id": "h%03d"}' \
      "${broker_port[$site]}" "$h")
    {
      echo '{"devices": ['
      for ((a = 5; a < 5 + devices; a++)); do
        [ "$a" -gt 5 ] && echo ','
        printf '  {"name": "d%d", "port": "%s", "data_id": %d, "config": {"address": %d}}' \
          "$a" "$port" "$((300 + a))" "$a"
      done
      echo
      echo "]$mqtt}"
    } >"$dir/site.json"
    : >"$dir/host.err"
    "$bin/qrxhost" --site "$dir/site.json" --timeout 2 --trace off --log-level debug \
      --history "$dir/history.db" >/dev/null 2>"$dir/host.err" &
    host_pids+=($!)
    phase_pids+=($!)
    pids+=($!)
  done
}

stop_fleet() {
  local pid
  for pid in "${phase_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${phase_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# Device-rounds completed so far by the hosts of window W.
rounds_done() { cat "$work/w$1"/h*/host.err | grep -c ' completed in ' || true; }

# Waits until every host of window W has completed a round of each device.
wait_warm() {
  local w=$1 h limit=$((60 + 5 * devices)) started=$SECONDS
  for ((h = 1; h <= hosts; h++)); do
    until [ "$(grep -c ' completed in ' "$work/w$w/h$h/host.err" || true)" -ge "$devices" ]; do
      if ! kill -0 "${host_pids[h - 1]}" 2>/dev/null; then
        echo "bench-fleet.sh: host $h ended early:" >&2
        tail -n 20 "$work/w$w/h$h/host.err" >&2
        exit 1
      fi
      if [ $((SECONDS - started)) -gt "$limit" ]; then
        echo "bench-fleet.sh: host $h completed no round of every device in $limit s" >&2
        grep -v ' completed in ' "$work/w$w/h$h/host.err" | tail -n 15 >&2
        exit 1
      fi
      sleep 0.2
    done
  done
}

# CPU time of process PID so far in ns, all its threads (finer than the ticks of its stat).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }

# "wall host_ns rounds central_ticks site_a_ticks site_b_ticks machine_ticks(3) load"
snapshot() {
  local w=$1 pid host_ns=0
  for pid in "${host_pids[@]}"; do host_ns=$((host_ns + $(cpu_ns "$pid"))); done
  echo "$(now) $host_ns $(rounds_done "$w") $(cpu_ticks "${broker_pid[central]}")" \
    "$(cpu_ticks "${broker_pid[site-a]}") $(cpu_ticks "${broker_pid[site-b]}")" \
    "$(bench_cpu_ticks) $(bench_load1)"
}

# Records stored by the hosts of window W whose time lies within [A, B) (unix seconds).
stored_between() {
  local w=$1 a=$2 b=$3 db n=0
  for db in "$work/w$w"/h*/history.db; do
    n=$((n + $(sqlite3 -readonly "$db" \
      "SELECT count(*) FROM records WHERE unix_time >= $a AND unix_time < $b" 2>/dev/null ||
      echo 0)))
  done
  echo "$n"
}

# Delivery figures of the window [A, B) from the consumers' arrival lines:
# "rec/s latency_p50 latency_p99 bridge_p50 bridge_p99" (seconds, then milliseconds).
delivery() {
  local a=$1 b=$2
  perl -MTime::Local -e '
    my ($from, $to, $central, @sites) = @ARGV;
    sub parse { my ($line) = @_;
      my ($at, $topic, $payload) = split / /, $line, 3;
      my ($hid) = $payload =~ /"history_id":"([^"]*)"/;
      my ($rid) = $payload =~ /"record_id":(\d+)/;
      my ($t) = $payload =~ /"time":"([^"]*)"/;
      return ($at, "$topic $hid $rid", $t); }
    sub unix { my ($t) = @_;
      my ($Y, $M, $D, $h, $m, $s, $sign, $oh, $om) =
        $t =~ /^(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)(?:\.\d+)?(?:Z|([+-])(\d+):(\d+))$/ or return;
      my $u = timegm($s, $m, $h, $D, $M - 1, $Y);
      $u -= ($sign eq "-" ? -1 : 1) * ($oh * 3600 + $om * 60) if defined $sign;
      return $u; }
    my %site_at;
    for my $f (@sites) { open my $in, "<", $f or next;
      while (<$in>) { chomp; my ($at, $id) = parse($_);
        $site_at{$id} = $at unless exists $site_at{$id}; } }
    my (@lat, @hop, %seen);
    open my $in, "<", $central or die;
    while (<$in>) { chomp; my ($at, $id, $t) = parse($_);
      next if $at < $from || $at >= $to || $seen{$id}++;
      my $u = unix($t); push @lat, $at - $u if defined $u;
      push @hop, 1000 * ($at - $site_at{$id}) if exists $site_at{$id}; }
    sub pct { my ($p, @v) = @_; return "n/a" unless @v; @v = sort { $a <=> $b } @v;
      my $i = int($p * @v + 0.999999) - 1; $i = 0 if $i < 0; return $v[$i]; }
    printf "%.1f %.3f %.3f %.1f %.1f\n", scalar(@lat) / ($to - $from), pct(0.5, @lat),
      pct(0.99, @lat), pct(0.5, @hop), pct(0.99, @hop);
  ' "$a" "$b" "$work/central/arrivals" "$work/site-a/arrivals" "$work/site-b/arrivals"
}

printf "%-7s %-7s %8s %8s %13s %13s %8s %8s %8s %10s %7s %7s %6s %s\n" window uplink \
  "stored/s" "rec/s" "latency s" "bridge ms" "central%" "siteA%" "siteB%" "host us/dr" \
  "steal%" "busy%" load note
declare -A host_us
for w in 1 2 3 4; do
  uplink=true
  [ $((w % 2)) -eq 0 ] && uplink=false
  start_fleet "$w" "$uplink"
  wait_warm "$w"
  sleep 2 # the backlog of the records stored before the connection came up is out
  open=$(snapshot "$w")
  sleep "$seconds"
  close=$(snapshot "$w")
  stop_fleet
  read -r -a x <<<"$open"
  read -r -a y <<<"$close"
  wall=$(awk -v a="${x[0]}" -v b="${y[0]}" 'BEGIN {print b - a}')
  figures="n/a n/a n/a n/a n/a"
  sleep 1 # the last arrivals are written
  $uplink && figures=$(delivery "${x[0]}" "${y[0]}")
  read -r rate l50 l99 b50 b99 <<<"$figures"
  stored=$(stored_between "$w" "$(awk -v a="${x[0]}" 'BEGIN {print int(a) + 1}')" \
    "$(awk -v b="${y[0]}" 'BEGIN {print int(b)}')")
  stored_rate=$(awk -v n="$stored" -v a="${x[0]}" -v b="${y[0]}" \
    'BEGIN {s = int(b) - int(a) - 1; printf "%.1f", (s > 0 ? n / s : 0)}')
  read -r steal busy <<<"$(bench_steal_busy "${x[6]} ${x[7]} ${x[8]}" "${y[6]} ${y[7]} ${y[8]}")"
  note=$(bench_unreliable "$steal" "$busy")
  [ -n "$note" ] && note="unreliable: $note"
  pct() { awk -v a="$1" -v b="$2" -v w="$wall" -v t="$tick" 'BEGIN {printf "%.1f", 100 * (b - a) / t / w}'; }
  us_dr=$(awk -v a="${x[1]}" -v b="${y[1]}" -v ra="${x[2]}" -v rb="${y[2]}" \
    'BEGIN {printf "%.0f", (rb > ra ? (b - a) / 1e3 / (rb - ra) : 0)}')
  host_us[$w]=$us_dr
  printf "%-7s %-7s %8s %8s %13s %13s %8s %8s %8s %10s %7s %7s %6s %s\n" "$w" "$uplink" \
    "$stored_rate" "$rate" "$l50/$l99" "$b50/$b99" "$(pct "${x[3]}" "${y[3]}")" \
    "$(pct "${x[4]}" "${y[4]}")" "$(pct "${x[5]}" "${y[5]}")" "$us_dr" "$steal" "$busy" \
    "${x[9]}" "$note"
done
echo
awk -v u1="${host_us[1]}" -v p2="${host_us[2]}" -v u3="${host_us[3]}" -v p4="${host_us[4]}" 'BEGIN {
  u = (u1 + u3) / 2; p = (p2 + p4) / 2
  printf "host CPU per device-round: %.0f us with the uplink, %.0f us without (%+.0f us, x%.2f)\n",
    u, p, u - p, (p > 0 ? u / p : 0) }'
if [ -n "${QRX_BENCH_KEEP:-}" ]; then
  echo "the brokers' logs: $work/{central,site-a,site-b}/broker.log"
fi
