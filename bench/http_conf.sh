# Shared by the HTTP bench scripts: the service's bench configuration, the
# variant loop and the work directory; with load_lib.sh's helpers (the wait
# for a port to answer, CPU ticks, wrk's figures).

# shellcheck source=bench/load_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/load_lib.sh"

#   api_conf FILE PORT LOG_MODE LOG_DIR [SWITCHES_OFF]
#
# The example's configuration with every wrapper on (the defaults), shedding
# live (a mode that allows dropping) and no action service needed at start.
# SWITCHES_OFF is a comma-separated list of Middlewares switches to turn off
# (Trace, Log, Prometheus, MaxConns, Breaker, Shedding, Timeout, Recover,
# Metrics, MaxBytes, Gunzip), or "all".
api_conf() {
  local file=$1 port=$2 log_mode=$3 log_dir=$4 off=${5:-} name
  cat >"$file" <<EOF
Name: action-api
Host: 127.0.0.1
Port: $port
Timeout: 3000
Mode: pro
CpuThreshold: 900
Log:
  Mode: $log_mode
  Path: $log_dir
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
  if [ "$off" = all ]; then
    off=Trace,Log,Prometheus,MaxConns,Breaker,Shedding,Timeout,Recover,Metrics,MaxBytes,Gunzip
  fi
  if [ -n "$off" ]; then
    echo "Middlewares:" >>"$file"
    for name in ${off//,/ }; do echo "  $name: false" >>"$file"; done
  fi
}

# Calls FUNC NAME BIN OFF for each variant given as NAME=BIN[:SWITCHES_OFF].
each_variant() {
  local func=$1 v name rest bin off
  shift
  for v in "$@"; do
    name=${v%%=*}
    rest=${v#*=}
    bin=${rest%%:*}
    off=
    [ "$rest" != "$bin" ] && off=${rest#*:}
    "$func" "$name" "$bin" "$off"
  done
}

# Makes WORK, a temporary directory named after PREFIX, removed at exit
# together with the service whose process id is in API_PID (if any).
bench_work() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  API_PID=
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -n "$API_PID" ]; then kill "$API_PID" 2>/dev/null || true; wait "$API_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
