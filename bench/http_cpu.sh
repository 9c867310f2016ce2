#!/usr/bin/env bash
# CPU time action-api spends per request on GET /from/me: the user plus system
# time of its process (every thread, the log writers included) from
# /proc/PID/stat over a wrk run, divided by the requests served. On a shared
# machine this is far steadier than requests per second.
#
#   bench/http_cpu.sh [seconds] [rounds] VARIANT...
#
# A VARIANT is NAME=BINARY or NAME=BINARY:SWITCHES_OFF, SWITCHES_OFF being a
# comma-separated list of Middlewares switches turned off (or "all"; see
# http_conf.sh). Each round runs every variant once, in the order given, so
# old and new binaries (or chains) alternate. Environment: BENCH_LOG=console
# logs to the console read by a pipe instead of to files.
#
#   B=build/release/cmd/action/api/action-api
#   bench/http_cpu.sh 3 3 all=$B no-timeout=$B:Timeout bare=$B:all
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/http_conf.sh
. "$ROOT/bench/http_conf.sh"
DURATION=${1:-3}
ROUNDS=${2:-3}
shift 2 || true
[ $# -gt 0 ] || { sed -n '2,17p' "$0" >&2; exit 2; }
PORT=${BENCH_API_PORT:-18888}
LOG_MODE=${BENCH_LOG:-file}

bench_work httpcpu

run_one() {
  local name=$1 bin=$2 off=$3 conf=$WORK/api.yaml before after out requests non2xx rps
  rm -rf "$WORK/logs"
  api_conf "$conf" "$PORT" "$LOG_MODE" "$WORK/logs" "$off"
  if [ "$LOG_MODE" = file ]; then
    "$bin" -f "$conf" >"$WORK/api.out" 2>&1 &
  else
    "$bin" -f "$conf" > >(cat >/dev/null) 2>&1 &
  fi
  API_PID=$!
  wait_port "$PORT"
  wrk -t2 -c64 -d1s "http://127.0.0.1:$PORT/from/me" >/dev/null
  before=$(cpu_ticks "$API_PID")
  out=$(wrk -t2 -c64 -d"${DURATION}s" --latency "http://127.0.0.1:$PORT/from/me")
  after=$(cpu_ticks "$API_PID")
  kill "$API_PID"
  wait "$API_PID" 2>/dev/null || true
  API_PID=
  requests=$(wrk_figure "$out" requests)
  rps=$(wrk_figure "$out" rps)
  non2xx=$(wrk_figure "$out" non2xx)
  awk -v n="$name" -v t=$((after - before)) -v us="$TICK_US" -v r="$requests" -v rps="$rps" \
    -v bad="${non2xx:-0}" -v la="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%-24s %7.2f us/request  %9s req/s  non-2xx %s  load %s\n", n, t * us / r, rps, bad, la }'
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  each_variant run_one "$@"
done
