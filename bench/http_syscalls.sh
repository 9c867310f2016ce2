#!/usr/bin/env bash
# System calls, context switches and CPU time per request of action-api on
# GET /from/me (wrk, 2 threads, 64 connections), counted with
# `perf stat -p` while wrk runs, after a 2 s warm-up. With the console log
# (the default here) its standard output is a named pipe read by `cat`,
# whose CPU time is reported too: on this machine the reader shares the two
# cores with the service.
#
#   bench/http_syscalls.sh [seconds] VARIANT...
#
# A VARIANT is NAME=BINARY or NAME=BINARY:SWITCHES_OFF, as in http_cpu.sh.
# Environment: BENCH_LOG=file logs to files instead. Alternate the binaries
# (old new old new): the figures move with the machine's load.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/http_conf.sh
. "$ROOT/bench/http_conf.sh"
DURATION=${1:-5}
shift || true
[ $# -gt 0 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
PORT=${BENCH_API_PORT:-18889}
LOG_MODE=${BENCH_LOG:-console}
for tool in perf wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
EVENTS=task-clock,context-switches
for s in write poll ppoll futex epoll_wait sendto recvfrom; do EVENTS+=",syscalls:sys_enter_$s"; done

WORK=$(mktemp -d /tmp/httpsys.XXXXXX)
API_PID= CAT_PID=
cleanup() {
  if [ -n "$API_PID" ]; then kill "$API_PID" 2>/dev/null || true; wait "$API_PID" 2>/dev/null || true; fi
  if [ -n "$CAT_PID" ]; then kill "$CAT_PID" 2>/dev/null || true; wait "$CAT_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Prints "event per-request" for each counter of a perf stat output file.
per_request() {
  awk -v r="$2" -v p="$3" '
    /task-clock/ { gsub(",", "", $1); printf "  %s%-26s %9.2f us/request\n", p, "cpu", $1 * 1000 / r }
    /context-switches|syscalls:/ { gsub(",", "", $1); n = $2; sub("syscalls:sys_enter_", "", n);
                                   printf "  %s%-26s %9.3f /request\n", p, n, $1 / r }' "$1"
}

run_one() {
  local name=$1 bin=$2 off=$3 conf=$WORK/api.yaml out requests perf_api perf_cat=
  rm -rf "$WORK/logs" "$WORK/fifo" "$WORK"/perf.*
  api_conf "$conf" "$PORT" "$LOG_MODE" "$WORK/logs" "$off"
  if [ "$LOG_MODE" = console ]; then
    mkfifo "$WORK/fifo"
    cat "$WORK/fifo" >/dev/null &
    CAT_PID=$!
    "$bin" -f "$conf" >"$WORK/fifo" 2>"$WORK/api.err" &
  else
    "$bin" -f "$conf" >"$WORK/api.out" 2>&1 &
  fi
  API_PID=$!
  wait_port "$PORT"
  wrk -t2 -c64 -d2s "http://127.0.0.1:$PORT/from/me" >/dev/null
  perf stat -e "$EVENTS" -p "$API_PID" -o "$WORK/perf.api" &
  perf_api=$!
  if [ -n "$CAT_PID" ]; then
    perf stat -e task-clock,context-switches -p "$CAT_PID" -o "$WORK/perf.cat" &
    perf_cat=$!
  fi
  sleep 0.2
  out=$(wrk -t2 -c64 -d"${DURATION}s" "http://127.0.0.1:$PORT/from/me")
  kill -INT $perf_api $perf_cat
  wait $perf_api $perf_cat || true
  kill "$API_PID"
  wait "$API_PID" 2>/dev/null || true
  API_PID=
  if [ -n "$CAT_PID" ]; then wait "$CAT_PID" 2>/dev/null || true; CAT_PID=; fi
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$name: $requests requests, non-2xx $(awk '/Non-2xx/ {print $NF}' <<<"$out" | grep . || echo 0)"
  per_request "$WORK/perf.api" "$requests" ""
  [ -z "$perf_cat" ] || per_request "$WORK/perf.cat" "$requests" "reader "
}

each_variant run_one "$@"
