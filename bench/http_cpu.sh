#!/usr/bin/env bash
# CPU time of action-api per request on GET /from/me, for comparing builds
# on a machine too loaded for requests per second to mean much: the user
# plus system time of the service process (from /proc/PID/stat) over a wrk
# run, divided by the requests it served. The binaries are run in turn,
# round after round, so that a change in the machine's load touches all of
# them alike.
#
#   bench/http_cpu.sh [rounds] [seconds] binary...
#
# The configuration is bench/http.sh's (whole default chain, access log to a
# file); BENCH_BARE=1 switches every wrapper off. BENCH_CONNS (64) and
# BENCH_THREADS (2) set wrk's connections and threads.
set -euo pipefail

ROUNDS=${1:-3}
DURATION=${2:-5}
shift 2 || true
[ $# -gt 0 ] || { echo "usage: $0 rounds seconds binary..." >&2; exit 2; }
CONNS=${BENCH_CONNS:-64}
THREADS=${BENCH_THREADS:-2}
PORT=${BENCH_API_PORT:-18898}
TICK=$(getconf CLK_TCK)

WORK=$(mktemp -d /tmp/httpcpu.XXXXXX)
API_PID=
cleanup() {
  if [ -n "$API_PID" ]; then kill "$API_PID" 2>/dev/null || true; wait "$API_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

cat >"$WORK/api.yaml" <<EOF
Name: action-api
Host: 127.0.0.1
Port: $PORT
Timeout: 3000
Mode: pro
CpuThreshold: 900
Log:
  Mode: file
  Path: $WORK/logs
  Encoding: json
  Level: info
Mysql:
  DataSource: action:action@tcp(127.0.0.1:3306)/action?charset=utf8mb4&parseTime=true
CacheRedis: []
Auth:
  AccessSecret: bench-only
  AccessExpire: 86400
  VornTokenExpire: 86400
ActionRpc:
  Endpoints:
    - 127.0.0.1:1
  NonBlock: true
  Timeout: 2000
EOF
if [ -n "${BENCH_BARE:-}" ]; then
  printf 'Middlewares:\n' >>"$WORK/api.yaml"
  for s in Trace Log Prometheus MaxConns Breaker Shedding Timeout Recover Metrics MaxBytes Gunzip; do
    printf '  %s: false\n' "$s" >>"$WORK/api.yaml"
  done
fi

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "wrk: $THREADS threads, $CONNS connections, ${DURATION}s; bare: ${BENCH_BARE:-no}"
for round in $(seq 1 "$ROUNDS"); do
  for bin in "$@"; do
    "$bin" -f "$WORK/api.yaml" >"$WORK/api.out" 2>&1 &
    API_PID=$!
    for _ in $(seq 1 200); do
      curl -s -o /dev/null "http://127.0.0.1:$PORT/from/me" && break
      sleep 0.05
    done
    wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$PORT/from/me" >/dev/null
    before=$(cpu_ticks "$API_PID")
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$PORT/from/me")
    after=$(cpu_ticks "$API_PID")
    kill "$API_PID"
    wait "$API_PID" 2>/dev/null || true
    API_PID=
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
    awk -v r="$round" -v b="$bin" -v t=$((after - before)) -v hz="$TICK" -v n="$requests" \
      -v rps="$rps" -v bad="${non2xx:-0}" -v la="$(cut -d' ' -f1 /proc/loadavg)" \
      'BEGIN { printf "round %d  %-40s %7.2f us/request  %10s req/s  non-2xx %s  load %s\n",
               r, b, t * 1e6 / hz / n, rps, bad, la }'
  done
done
