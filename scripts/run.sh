#!/usr/bin/env bash
# Installs what is missing, builds the release preset and brings up the whole
# system on loopback, in the foreground:
#   - a MariaDB server whose data lives in .state/mariadb (created with the
#     schema on first start, reused afterwards),
#   - the action service action-rpc with cmd/action/rpc/server/etc/action-rpc.yaml,
#   - the API action-api with cmd/action/api/etc/action-api.yaml.
# Ports, database user and password come from those two files. Ctrl-C or
# SIGTERM stops everything this script started.
#
# Overrides, for a test of this script (none are needed for a local run):
#   ACTION_RUN_STATE      state folder instead of .state
#   ACTION_RUN_BUILD_DIR  use the binaries of this build tree; nothing is
#                         installed or built
#   ACTION_RUN_API_PORT, ACTION_RUN_RPC_PORT, ACTION_RUN_DB_PORT
#                         ports instead of the example files' ones (the
#                         configurations are then copied into the state
#                         folder with those ports)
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
api_config=$root/$api_example
rpc_config=$root/$rpc_example
if [ -n "${ACTION_RUN_API_PORT:-}${ACTION_RUN_RPC_PORT:-}${ACTION_RUN_DB_PORT:-}" ]; then
  new_api=${ACTION_RUN_API_PORT:-$api_port}
  new_rpc=${ACTION_RUN_RPC_PORT:-$rpc_port}
  new_db=${ACTION_RUN_DB_PORT:-$db_port}
  mkdir -p "$state/etc"
  sed -E -e "s/^(Port:[[:space:]]*)$api_port\b/\1$new_api/" \
    -e "s/127\.0\.0\.1:$rpc_port\b/127.0.0.1:$new_rpc/" \
    -e "s/127\.0\.0\.1:$db_port\)/127.0.0.1:$new_db)/" "$api_example" >"$state/etc/action-api.yaml"
  sed -E -e "s/127\.0\.0\.1:$rpc_port\b/127.0.0.1:$new_rpc/" \
    -e "s/127\.0\.0\.1:$db_port\)/127.0.0.1:$new_db)/" "$rpc_example" >"$state/etc/action-rpc.yaml"
  api_config=$state/etc/action-api.yaml
  rpc_config=$state/etc/action-rpc.yaml
  api_port=$new_api rpc_port=$new_rpc db_port=$new_db
fi

listening() { # PORT: something accepts connections on 127.0.0.1:PORT
  (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
for p in "$db_port" "$rpc_port" "$api_port"; do
  listening "$p" && fail "port $p on 127.0.0.1 is taken; stop what uses it or change the example files"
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
"${orphan_guard[@]}" "$launcher_bin" --schema "$root/$schema" --datadir "$state/mariadb" --port "$db_port" \
  --password "$db_password" >"$launcher_out" &
pids+=($!)
has_line() { [ -s "$1" ] && grep -q . "$1"; }
wait_for "MariaDB" "${pids[-1]}" 180 has_line "$launcher_out"
started_dsn=$(head -n 1 "$launcher_out")
[ "$started_dsn$dsn_params" = "${dsn/127.0.0.1:*)/127.0.0.1:$db_port)}" ] ||
  fail "MariaDB was started as $started_dsn, not as the configuration says"
echo "MariaDB listens on 127.0.0.1:$db_port (data in $state/mariadb)"

"${orphan_guard[@]}" "$rpc_bin" -f "$rpc_config" &
pids+=($!)
wait_for "action-rpc" "${pids[-1]}" 30 listening "$rpc_port"
echo "action-rpc listens on 127.0.0.1:$rpc_port"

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

# Any process that ends on its own ends the run.
set +e
wait -n "${pids[@]}"
status=$?
set -e
echo "run.sh: a process ended (status $status); stopping the rest" >&2
stop_all
exit 1
