#!/usr/bin/env bash
# User-space instructions action-api executes per request on GET /from/me,
# counted with callgrind: the service runs under valgrind, is warmed up, its
# counters are zeroed, wrk drives it (1 thread, 8 connections), the counters
# are dumped, and the instructions of every thread of the process (the log
# writers included) are divided by the requests served. No system calls, no
# cache misses; the same from run to run within about 1.5 k, where CPU time
# on a shared machine moves by a factor of two.
#
#   bench/http_insn.sh [seconds] VARIANT...
#
# A VARIANT is NAME=BINARY or NAME=BINARY:SWITCHES_OFF, as in http_cpu.sh.
# Environment: BENCH_LOG=console logs to the console read by a pipe;
# BENCH_KEEP=DIR keeps each variant's callgrind file there as NAME.out (for
# callgrind_annotate --inclusive=yes).
#
#   B=build/release/cmd/action/api/action-api
#   bench/http_insn.sh 5 all=$B no-timeout=$B:Timeout bare=$B:all
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/http_conf.sh
. "$ROOT/bench/http_conf.sh"
DURATION=${1:-5}
shift || true
[ $# -gt 0 ] || { sed -n '2,18p' "$0" >&2; exit 2; }
PORT=${BENCH_API_PORT:-18888}
LOG_MODE=${BENCH_LOG:-file}
for tool in valgrind callgrind_control wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

bench_work httpinsn

run_one() {
  local name=$1 bin=$2 off=$3 conf=$WORK/api.yaml out requests insn
  rm -rf "$WORK/logs" "$WORK"/cg.out*
  api_conf "$conf" "$PORT" "$LOG_MODE" "$WORK/logs" "$off"
  if [ "$LOG_MODE" = file ]; then
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$bin" -f "$conf" \
      >"$WORK/api.out" 2>&1 &
  else
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$bin" -f "$conf" \
      > >(cat >/dev/null) 2>"$WORK/api.out" &
  fi
  API_PID=$!
  # Under valgrind the start takes far longer: up to 30 s.
  wait_port "$PORT" 600
  wrk -t1 -c8 -d2s "http://127.0.0.1:$PORT/from/me" >/dev/null
  callgrind_control -z "$API_PID" >/dev/null 2>&1
  out=$(wrk -t1 -c8 -d"${DURATION}s" "http://127.0.0.1:$PORT/from/me")
  callgrind_control -d "$API_PID" >/dev/null 2>&1
  kill "$API_PID"
  wait "$API_PID" 2>/dev/null || true
  API_PID=
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  # The dump taken after zeroing is the one with the highest number.
  local dump
  dump=$(ls -v "$WORK"/cg.out.* 2>/dev/null | grep -v '\.out$' | tail -n 1 || true)
  [ -n "$dump" ] || dump=$(ls -v "$WORK"/cg.out* | head -n 1)
  insn=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
  if [ -n "${BENCH_KEEP:-}" ]; then mkdir -p "$BENCH_KEEP" && cp "$dump" "$BENCH_KEEP/$name.out"; fi
  awk -v n="$name" -v i="$insn" -v r="$requests" \
    'BEGIN { printf "%-24s %8.1f k instructions/request  (%d requests)\n", n, i / r / 1000, r }'
}

each_variant run_one "$@"
