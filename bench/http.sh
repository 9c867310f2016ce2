#!/usr/bin/env bash
# HTTP load comparison: action-api with the whole default request chain
# against nginx answering the same envelope from memory, on this machine in
# the same run. Drives GET /from/me with wrk and prints requests per second,
# p50, p99 and the count of non-2xx answers of each run.
#
#   bench/http.sh [seconds] [connections] [threads]
#
# Environment: BENCH_NO_BUILD=1 skips the build; BENCH_API=path runs that
# binary instead of the release build's; BENCH_OFF=Timeout,Log (or "all")
# turns those Middlewares switches off; BENCH_PERF=file records a perf
# profile (call graphs) of action-api during its file-log run. For the CPU
# time per request of single wrappers, see http_cpu.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DURATION=${1:-10}
CONNS=${2:-64}
THREADS=${3:-2}
API_PORT=${BENCH_API_PORT:-18888}
NGINX_PORT=${BENCH_NGINX_PORT:-18889}
BUILD=$ROOT/build/release

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ -z "${BENCH_NO_BUILD:-}" ]; then
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release -j2 --target action-api >/dev/null)
fi
API=${BENCH_API:-$BUILD/cmd/action/api/action-api}
# shellcheck source=bench/http_conf.sh
. "$ROOT/bench/http_conf.sh"

WORK=$(mktemp -d /tmp/httpbench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The service's configuration (bench/http_conf.sh): the example's, with
# every wrapper on unless BENCH_OFF names switches to turn off.
write_api_conf() {
  local log_mode=$1
  api_conf "$WORK/api-$log_mode.yaml" "$API_PORT" "$log_mode" "$WORK/logs-$log_mode" \
    "${BENCH_OFF:-}"
}

# The same answer from nginx: body and the service's own headers from memory.
write_nginx_conf() {
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
master_process on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server_tokens off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type "application/json; charset=utf-8";
      add_header Traceparent "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00" always;
      return 200 '{"success":true,"code":200,"msg":"OK","data":null}';
    }
  }
}
EOF
}

# Runs wrk against a port after a warm-up; prints one result line.
drive() {
  local name=$1 port=$2 out
  wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$port/from/me" >/dev/null
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$port/from/me")
  local rps p50 p99 non2xx load
  rps=$(wrk_figure "$out" rps)
  p50=$(wrk_figure "$out" p50)
  p99=$(wrk_figure "$out" p99)
  non2xx=$(wrk_figure "$out" non2xx)
  load=$(cut -d' ' -f1 /proc/loadavg)
  printf '%-22s %10s req/s  p50 %8s  p99 %8s  non-2xx %s  load %s\n' \
    "$name" "$rps" "$p50" "$p99" "${non2xx:-0}" "$load"
  echo "$rps" >"$WORK/rps-$name"
  echo "$p99" >"$WORK/p99-$name"
}

run_api() {
  local log_mode=$1 pid
  write_api_conf "$log_mode"
  if [ "$log_mode" = file ]; then
    "$API" -f "$WORK/api-$log_mode.yaml" >"$WORK/api-$log_mode.out" 2>&1 &
  else
    # The console read by a pipe, as a log collector would read it.
    "$API" -f "$WORK/api-$log_mode.yaml" > >(cat >/dev/null) 2>&1 &
  fi
  pid=$!
  PIDS+=("$pid")
  wait_port "$API_PORT"
  if [ "$log_mode" = file ] && [ -n "${BENCH_PERF:-}" ]; then
    wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$API_PORT/from/me" >/dev/null
    perf record -g -o "$BENCH_PERF" -p "$pid" -- sleep "$DURATION" >/dev/null 2>&1 &
    local perf_pid=$!
    wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$API_PORT/from/me" >/dev/null
    wait "$perf_pid" || true
  fi
  drive "action-api ($log_mode log)" "$API_PORT"
  if [ "$log_mode" = file ]; then
    local lines
    lines=$(cat "$WORK/logs-file/access.log" 2>/dev/null | wc -l)
    echo "  access.log records: $lines"
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

write_nginx_conf
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_port "$NGINX_PORT"

echo "wrk: $THREADS threads, $CONNS connections, ${DURATION}s after a 2 s warm-up; $(nproc) cores"
drive "nginx" "$NGINX_PORT"
run_api file
run_api console
drive "nginx (again)" "$NGINX_PORT"

awk -v a="$(cat "$WORK/rps-action-api (file log)")" \
  -v c="$(cat "$WORK/rps-action-api (console log)")" \
  -v n1="$(cat "$WORK/rps-nginx")" -v n2="$(cat "$WORK/rps-nginx (again)")" \
  'BEGIN { n = (n1 + n2) / 2; printf "share of nginx (mean of its two runs): file log %.2f, console log %.2f\n", a / n, c / n }'
# nginx's own p99 moves a lot between its two runs: the mean is the yardstick.
awk -v a="$(wrk_ms "$(cat "$WORK/p99-action-api (file log)")")" \
  -v c="$(wrk_ms "$(cat "$WORK/p99-action-api (console log)")")" \
  -v n1="$(wrk_ms "$(cat "$WORK/p99-nginx")")" -v n2="$(wrk_ms "$(cat "$WORK/p99-nginx (again)")")" '
  BEGIN {
    n = (n1 + n2) / 2
    printf "p99 in ms, nginx %.2f (mean of its two runs): file log %.2f, console log %.2f\n", n, a, c
  }'
