#!/usr/bin/env bash
# Installs what is missing, builds the release preset and brings up the whole
# system on loopback, in the foreground:
#   - a MariaDB server whose data lives in .state/mariadb (created with the
#     schema on first start, reused afterwards),
#   - the action service action-rpc with cmd/action/rpc/server/etc/action-rpc.yaml,
#   - the API action-api with cmd/action/api/etc/action-api.yaml.
# Ports and database user come from those two files; the database password
# is generated on the first start and kept in .state/db-password (mode 0600),
# and the services run with copies of the files in .state/etc that carry it.
# Ctrl-C or SIGTERM stops everything this script started.
#
#   scripts/run.sh --instances N     (N from 1 to 8)
# also starts an etcd server (data in .state/etcd) and N action-rpc processes
# on consecutive ports from the example's, each registering itself in etcd
# under the key action.rpc; the API finds them there. Their configurations
# are copies in .state/etc.
#
# Overrides (none are needed for a local run; the tests use them):
#   ACTION_RUN_STATE      state folder instead of .state
#   ACTION_RUN_BUILD_DIR  use the binaries of this build tree; nothing is
#                         installed or built
#   ACTION_RUN_API_PORT, ACTION_RUN_RPC_PORT, ACTION_RUN_DB_PORT
#                         ports instead of the example files' ones (the
#                         configurations are then copied into the state
#                         folder with those ports)
#   ACTION_RUN_ETCD_PORT, ACTION_RUN_ETCD_PEER_PORT
#                         etcd's client and peer ports with --instances
#                         (default 2379 and 2380)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

api_example=cmd/action/api/etc/action-api.yaml
rpc_example=cmd/action/rpc/server/etc/action-rpc.yaml
schema=model/schema/action.sql

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: scripts/run.sh [--instances N]   (N from 1 to 8)" >&2
  exit 2
}
instances=0 # 0: one action-rpc at the example's fixed address, no etcd
set_instances() {
  [[ $1 =~ ^[1-8]$ ]] || fail "--instances takes a number from 1 to 8, not \"$1\""
  instances=$1
}
while [ $# -gt 0 ]; do
  case $1 in
    --instances)
      [ $# -ge 2 ] || usage
      set_instances "$2"
      shift 2
      ;;
    --instances=*)
      set_instances "${1#*=}"
      shift
      ;;
    -h | --help) usage ;;
    *)
      echo "run.sh: unknown argument $1" >&2
      usage
      ;;
  esac
done
etcd_key=action.rpc
etcd_port=${ACTION_RUN_ETCD_PORT:-2379}
etcd_peer_port=${ACTION_RUN_ETCD_PEER_PORT:-2380}

# --- Build ---------------------------------------------------------------
if [ -n "${ACTION_RUN_BUILD_DIR:-}" ]; then
  build=$ACTION_RUN_BUILD_DIR
else
  ./scripts/install-deps.sh
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  cmake --preset release >/dev/null
  cmake --build --preset release --target action-api action-rpc mariadb_launcher
  build=$root/build/release
fi
api_bin=$build/cmd/action/api/action-api
rpc_bin=$build/cmd/action/rpc/server/action-rpc
launcher_bin=$build/tests/support/mariadb_launcher
for b in "$api_bin" "$rpc_bin" "$launcher_bin"; do
  [ -x "$b" ] || fail "missing program $b"
done

# --- What the example files say ------------------------------------------
# The files are ours and simple; a test loads them through the real loaders
# and checks that they agree with each other in the ways read here.
for f in "$api_example" "$rpc_example" "$schema"; do
  [ -r "$f" ] || fail "missing $f"
done
value_of() { # FILE KEY: the first "KEY: value" line's value, comment dropped
  sed -n -E "s/^[[:space:]]*$2:[[:space:]]*([^#[:space:]]+).*/\1/p" "$1" | head -n 1
}
api_port=$(value_of "$api_example" Port)
dsn=$(value_of "$api_example" DataSource)
rpc_listen=$(value_of "$rpc_example" ListenOn)
rpc_dsn=$(value_of "$rpc_example" DataSource)
[ -n "$api_port" ] || fail "no Port in $api_example"
# Both reach the same database; their parameters may differ.
[ "${dsn%%\?*}" = "${rpc_dsn%%\?*}" ] ||
  fail "Mysql.DataSource names another database in $api_example than in $rpc_example"
# user:password@tcp(127.0.0.1:port)/database?params
dsn_re='^([^:@]+):([^@]*)@tcp\(127\.0\.0\.1:([0-9]+)\)/([^?]+)(\?.*)?$'
[[ $dsn =~ $dsn_re ]] || fail "Mysql.DataSource in $api_example is not user:password@tcp(127.0.0.1:port)/database"
db_user=${BASH_REMATCH[1]} db_password=${BASH_REMATCH[2]} db_port=${BASH_REMATCH[3]}
db_name=${BASH_REMATCH[4]} dsn_params=${BASH_REMATCH[5]}
[ "$db_user" = action ] && [ "$db_name" = action ] ||
  fail "the launcher creates user and database \"action\"; $api_example names $db_user and $db_name"
rpc_port=${rpc_listen##*:}
[[ $rpc_port =~ ^[0-9]+$ ]] || fail "ListenOn in $rpc_example has no port"
grep -q -E "^[[:space:]]*-[[:space:]]*127\.0\.0\.1:$rpc_port([[:space:]]|$)" "$api_example" ||
  fail "ActionRpc.Endpoints in $api_example does not name 127.0.0.1:$rpc_port"

# --- State folder and configurations --------------------------------------
state=${ACTION_RUN_STATE:-$root/.state}
mkdir -p "$state"
state=$(cd "$state" && pwd)
# The database password is made on the first start and kept in the state
# folder, readable by us only. It reaches MariaDB through a file and the
# services through their configuration copies below: never a command line.
# (The example files' password is only what those copies replace.)
password_file=$state/db-password
if [ ! -s "$password_file" ]; then
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$password_file.new" &&
    mv "$password_file.new" "$password_file")
fi
chmod 600 "$password_file"
run_password=$(cat "$password_file")
[[ $run_password =~ ^[A-Za-z0-9]{8,}$ ]] ||
  fail "$password_file does not hold a generated password; delete it and start again"

# The configurations the services run with: copies of the example files with
# this run's password and ports (ACTION_RUN_*_PORT), readable by us only.
new_api=${ACTION_RUN_API_PORT:-$api_port}
new_rpc=${ACTION_RUN_RPC_PORT:-$rpc_port}
new_db=${ACTION_RUN_DB_PORT:-$db_port}
mkdir -p "$state/etc"
chmod 700 "$state/etc"
(
  umask 077
  sed -E -e "s/^(Port:[[:space:]]*)$api_port\b/\1$new_api/" \
    -e "s/127\.0\.0\.1:$rpc_port\b/127.0.0.1:$new_rpc/" \
    -e "s/127\.0\.0\.1:$db_port\)/127.0.0.1:$new_db)/" \
    -e "s/\b$db_user:$db_password@tcp/$db_user:$run_password@tcp/" "$api_example" >"$state/etc/action-api.yaml"
  sed -E -e "s/127\.0\.0\.1:$rpc_port\b/127.0.0.1:$new_rpc/" \
    -e "s/127\.0\.0\.1:$db_port\)/127.0.0.1:$new_db)/" \
    -e "s/\b$db_user:$db_password@tcp/$db_user:$run_password@tcp/" "$rpc_example" >"$state/etc/action-rpc.yaml"
)
api_config=$state/etc/action-api.yaml
rpc_config=$state/etc/action-rpc.yaml
api_port=$new_api rpc_port=$new_rpc db_port=$new_db
db_password=$run_password
dsn="$db_user:$db_password@tcp(127.0.0.1:$db_port)/$db_name$dsn_params"

# With --instances: action-rpc i (from 0) on rpc_port + i, registering in
# etcd, and the API with an etcd target instead of the fixed endpoint.
rpc_ports=("$rpc_port")
rpc_configs=("$rpc_config")
if [ "$instances" != 0 ]; then
  mkdir -p "$state/etc"
  rpc_ports=() rpc_configs=()
  for ((i = 0; i < instances; i++)); do
    p=$((rpc_port + i))
    c=$state/etc/action-rpc-$((i + 1)).yaml
    (umask 077 && : >"$c")
    sed -E "s/^(ListenOn:[[:space:]]*)127\.0\.0\.1:$rpc_port\b/\1127.0.0.1:$p/" "$rpc_config" >"$c"
    printf 'Etcd:\n  Hosts:\n    - 127.0.0.1:%s\n  Key: %s\n' "$etcd_port" "$etcd_key" >>"$c"
    rpc_ports+=("$p")
    rpc_configs+=("$c")
  done
  # The fixed endpoint would win over etcd: the Etcd section replaces it.
  (umask 077 && : >"$state/etc/action-api-instances.yaml")
  awk -v host="127.0.0.1:$etcd_port" -v key="$etcd_key" '
    /^ActionRpc:/ { print; print "  Etcd:\n    Hosts:\n      - " host "\n    Key: " key; rpc = 1; next }
    rpc && /^  Endpoints:/ { skip = 1; next }
    skip && /^    - / { next }
    { skip = 0; if ($0 ~ /^[^ #]/) rpc = 0; print }
  ' "$api_config" >"$state/etc/action-api-instances.yaml"
  api_config=$state/etc/action-api-instances.yaml
fi

listening() { # PORT: something accepts connections on 127.0.0.1:PORT
  (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
wanted_ports=("$db_port" "${rpc_ports[@]}" "$api_port")
[ "$instances" = 0 ] || wanted_ports+=("$etcd_port" "$etcd_peer_port")
for p in "${wanted_ports[@]}"; do
  if listening "$p"; then
    {
      echo "run.sh: port $p on 127.0.0.1 is taken; stop what uses it, or choose other ports"
      echo "for this run (nothing tracked needs editing), for example:"
      echo "  ACTION_RUN_API_PORT=18888 ACTION_RUN_RPC_PORT=18080 ACTION_RUN_DB_PORT=13306 \\"
      echo "  ACTION_RUN_ETCD_PORT=12379 ACTION_RUN_ETCD_PEER_PORT=12380 ./scripts/run.sh"
      echo "(the etcd ports matter only with --instances)"
    } >&2
    exit 1
  fi
done

# --- Start and stop ---------------------------------------------------------
# Each program is told to stop when this script dies, even by SIGKILL.
orphan_guard=(setpriv --pdeathsig TERM --)
pids=() # in start order; stopped in reverse
stop_all() {
  trap '' INT TERM
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    # The API drains for up to 5.5 s; MariaDB flushes its data.
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
on_signal() {
  echo "stopping..."
  stop_all
  echo "stopped"
  exit 0
}
trap on_signal INT TERM
trap stop_all EXIT

# wait_for WHAT PID SECONDS TEST...: polls TEST until it succeeds; fails when
# the process ended or the time ran out.
wait_for() {
  local what=$1 pid=$2 seconds=$3
  shift 3
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "$what ended before it was ready"
    ((SECONDS < deadline)) || fail "$what was not ready after ${seconds}s"
    sleep 0.1
  done
}

mkdir -p "$state/mariadb"
launcher_out=$state/mariadb-launcher.out
# It receives the data source text, password included: readable by us only.
(umask 077 && : >"$launcher_out")
"${orphan_guard[@]}" "$launcher_bin" --schema "$root/$schema" --migrations "$root/model/schema/migrations" \
  --datadir "$state/mariadb" --port "$db_port" \
  --password-file "$password_file" >"$launcher_out" &
pids+=($!)
has_line() { [ -s "$1" ] && grep -q . "$1"; }
wait_for "MariaDB" "${pids[-1]}" 180 has_line "$launcher_out"
started_dsn=$(head -n 1 "$launcher_out")
[ "$started_dsn$dsn_params" = "${dsn/127.0.0.1:*)/127.0.0.1:$db_port)}" ] ||
  fail "MariaDB was started as $started_dsn, not as the configuration says"
echo "MariaDB listens on 127.0.0.1:$db_port (data in $state/mariadb)"

if [ "$instances" != 0 ]; then
  mkdir -p "$state/etcd"
  "${orphan_guard[@]}" etcd --name action --data-dir "$state/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer_port" \
    --initial-cluster "action=http://127.0.0.1:$etcd_peer_port" \
    --logger zap --log-outputs "$state/etcd/etcd.log" &
  pids+=($!)
  etcd_serves() { grep -q "serving client traffic" "$state/etcd/etcd.log" 2>/dev/null; }
  wait_for "etcd" "${pids[-1]}" 60 etcd_serves
  echo "etcd listens on 127.0.0.1:$etcd_port (data in $state/etcd)"
fi

rpc_pids=()
for i in "${!rpc_ports[@]}"; do
  "${orphan_guard[@]}" "$rpc_bin" -f "${rpc_configs[i]}" &
  pids+=($!)
  rpc_pids+=($!)
  wait_for "action-rpc" "${pids[-1]}" 30 listening "${rpc_ports[i]}"
done
if [ "$instances" = 0 ]; then
  echo "action-rpc listens on 127.0.0.1:$rpc_port"
else
  registered() {
    [ "$(ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$etcd_port" get "$etcd_key/" --prefix \
      --keys-only 2>/dev/null | grep -c .)" -ge "$instances" ]
  }
  wait_for "action-rpc registration" "${pids[-1]}" 30 registered
  echo "action-rpc instances, registered in etcd under $etcd_key/:"
  for i in "${!rpc_ports[@]}"; do
    echo "  $((i + 1))  127.0.0.1:${rpc_ports[i]}  pid ${rpc_pids[i]}"
  done
  echo "Stop one by hand (kill PID): the API moves its calls to the others."
fi

"${orphan_guard[@]}" "$api_bin" -f "$api_config" &
pids+=($!)
wait_for "action-api" "${pids[-1]}" 30 listening "$api_port"

id="demo-$(date +%s)"
cat <<EOF

action-api listens on http://127.0.0.1:$api_port

Add an action:
  curl -s -X POST http://127.0.0.1:$api_port/add-actions -H 'Content-Type: application/json' \\
    -d '{"id":"$id","subjectId":"u1","subjectName":"alice","subjectDescription":"","subjectType":"user","subjectAction":"login","objectId":"o1","objectName":"console","objectDescription":"","ip":"127.0.0.1","requestUrl":"/login","executeDate":"2024-06-30 10:00:00","data":"{}"}'
List the actions:
  curl -s http://127.0.0.1:$api_port/get-actions

Ctrl-C stops everything.
EOF

# Any process that ends on its own ends the run; with --instances an
# action-rpc may be stopped by hand while another one stays.
set +e
while true; do
  wait -n "${pids[@]}"
  status=$?
  [ "$instances" != 0 ] || break
  live=() rpc_alive=0 other_ended=0
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      live+=("$pid")
      [[ " ${rpc_pids[*]} " == *" $pid "* ]] && rpc_alive=$((rpc_alive + 1))
    elif [[ " ${rpc_pids[*]} " != *" $pid "* ]]; then
      other_ended=1
    fi
  done
  [ "$other_ended" = 0 ] && [ "$rpc_alive" -gt 0 ] || break
  echo "run.sh: an action-rpc instance ended; $rpc_alive still serve"
  pids=("${live[@]}")
done
set -e
echo "run.sh: a process ended (status $status); stopping the rest" >&2
stop_all
exit 1
