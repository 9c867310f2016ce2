#!/usr/bin/env bash
# Whole-system load bench: MariaDB, action-rpc and action-api started by
# scripts/run.sh (ACTION_RUN_BUILD_DIR = a release build, a temporary state
# folder, free ports on loopback), driven by wrk with the Lua scripts of
# bench/wrk/. Three phases:
#
#   routes    each route alone, then the mixed scenario: requests/s, p50,
#             p99, non-2xx, envelopes that are not success, and per process
#             (action-api, action-rpc, mariadbd) the CPU per request and
#             the peak RSS of the run
#   overload  the capacity of the mixed scenario with the example
#             configuration (the reference), then with shedding live (Mode
#             pro; see below), once per CpuThreshold: a run at capacity, a
#             surge of three times the reference's rate, and the 1 s slices
#             after it
#   soak      the mixed scenario at a steady paced rate for SOAK_SECONDS,
#             RSS and open descriptors of each process every few seconds
#
#   bench/system.sh
#
# Environment (all optional):
#   SYSTEM_BUILD_DIR     build tree (default build/release); needs action-api,
#                        action-rpc and mariadb_launcher
#   SYSTEM_PHASES        any of routes,overload,soak (default all three)
#   SYSTEM_SECONDS       measured seconds of each route run (15), after 3 s
#                        of warm-up
#   SYSTEM_CONNS         connections of the route runs (32)
#   SYSTEM_THREADS       wrk threads (2)
#   SYSTEM_SEED_ROWS     rows every measured run starts from (20000), spread over
#   SYSTEM_QUERY_IPS     that many addresses 10.1.x.y (2000), which the
#                        queries ask for
#   SYSTEM_MIX           weights of the mixed scenario, e.g.
#                        "add=50,by-ip=20,conditions=10,listing=1,empty=19" (the
#                        default; see bench/wrk/mixed.lua)
#   SURGE_FACTOR         offered load of the surge against capacity (3)
#   SURGE_SECONDS        length of the run at capacity and of the surge (20)
#   RECOVERY_SECONDS     1 s slices measured after the surge (10)
#   SYSTEM_CPU_THRESHOLDS CpuThreshold of each overload run (default
#                        "900 auto"; auto: 80 % of the CPU figure action-api
#                        reached at capacity in the reference)
#   SOAK_SECONDS         length of the soak (600)
#   SOAK_RATE            paced rate of the soak in requests/s (default half
#                        the mixed scenario's rate of the routes phase, or
#                        of the overload reference without it)
#   SOAK_SAMPLE_SECONDS  sampling period of RSS and descriptors (5)
#   SOAK_WARMUP_SECONDS  samples before this are left out of the verdict (60)
#   SYSTEM_KEEP=1        keep the work folder (logs, samples) and print it
#
# The example configuration runs in Mode dev, in which the shedder decides
# but never refuses; the overload runs start the system through the same
# run.sh from a folder that mirrors the tree with a copy of the example in
# which Mode is pro and CpuThreshold is set (see bench/README.md).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/load_lib.sh
. "$ROOT/bench/load_lib.sh"

BUILD=${SYSTEM_BUILD_DIR:-$ROOT/build/release}
PHASES=${SYSTEM_PHASES:-routes,overload,soak}
SECONDS_PER_RUN=${SYSTEM_SECONDS:-15}
CONNS=${SYSTEM_CONNS:-32}
THREADS=${SYSTEM_THREADS:-2}
SEED_ROWS=${SYSTEM_SEED_ROWS:-20000}
QUERY_IPS=${SYSTEM_QUERY_IPS:-2000}
SURGE_FACTOR=${SURGE_FACTOR:-3}
SURGE_SECONDS=${SURGE_SECONDS:-20}
RECOVERY_SECONDS=${RECOVERY_SECONDS:-10}
CPU_THRESHOLDS=${SYSTEM_CPU_THRESHOLDS:-900 auto}
SOAK_SECONDS=${SOAK_SECONDS:-600}
SOAK_SAMPLE=${SOAK_SAMPLE_SECONDS:-5}
SOAK_WARMUP=${SOAK_WARMUP_SECONDS:-60}
WRK_DIR=$ROOT/bench/wrk
NPROC=$(nproc)
PROCS=(action-api action-rpc mariadbd)

fail() {
  echo "system.sh: $*" >&2
  exit 1
}
has_phase() { [[ ",$PHASES," == *",$1,"* ]]; }

# --- What it needs -----------------------------------------------------------
for b in cmd/action/api/action-api cmd/action/rpc/server/action-rpc tests/support/mariadb_launcher; do
  [ -x "$BUILD/$b" ] || fail "missing $BUILD/$b; build it first:
  cmake --preset release && cmake --build --preset release --target action-api action-rpc mariadb_launcher
(or name another build tree with SYSTEM_BUILD_DIR)"
done
for tool in wrk curl mariadb setpriv; do
  command -v "$tool" >/dev/null || fail "missing $tool (scripts/install-deps.sh installs it)"
done

WORK=$(mktemp -d /tmp/system-bench.XXXXXX)
STATE=$WORK/state
REPORT=$WORK/report.txt
RUN_PID=       # scripts/run.sh of the system that is up
CHILD_PIDS=()  # samplers running in the background
cleanup() {
  local p
  trap '' INT TERM
  for p in "${CHILD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${CHILD_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  stop_system
  if [ -n "${SYSTEM_KEEP:-}" ]; then
    echo "system.sh: work folder kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { echo "$*" | tee -a "$REPORT"; }
# Stops the background helper started last.
stop_last_child() {
  local p=${CHILD_PIDS[-1]}
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset 'CHILD_PIDS[-1]'
}
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

# --- Ports: free ones on loopback ---------------------------------------------
taken() { (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() { # a port nothing listens on and not picked before
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    taken "$p" || [[ " ${PICKED[*]:-} " == *" $p "* ]] || break
  done
  echo "$p"
}
PICKED=()
API_PORT=$(pick_port)
PICKED+=("$API_PORT")
RPC_PORT=$(pick_port)
PICKED+=("$RPC_PORT")
DB_PORT=$(pick_port)
URL=http://127.0.0.1:$API_PORT

# --- Starting and stopping the system ------------------------------------------
# Each start keeps STATE (the database) of the one before.

# mirror_tree DIR API_CONF: DIR looks like the tree to scripts/run.sh (its
# script, the model folder, the action service's example) except for the
# API's example, which is API_CONF.
mirror_tree() {
  local dir=$1 conf=$2
  mkdir -p "$dir/scripts" "$dir/cmd/action/api/etc" "$dir/cmd/action/rpc/server/etc"
  ln -sfn "$ROOT/scripts/run.sh" "$dir/scripts/run.sh"
  ln -sfn "$ROOT/model" "$dir/model"
  ln -sfn "$ROOT/cmd/action/rpc/server/etc/action-rpc.yaml" "$dir/cmd/action/rpc/server/etc/action-rpc.yaml"
  cp "$conf" "$dir/cmd/action/api/etc/action-api.yaml"
}

# pid_of COMM: the process named COMM among the descendants of run.sh.
pid_of() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$RUN_PID" -v want="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in name) {
        if (name[p] != want) continue
        for (q = parent[p]; q > 1; q = parent[q]) if (q == root) { print p; exit }
      }
    }'
}

# start_system NAME [API_CONF]: run.sh with the example files, or with
# API_CONF in place of the API's example. Sets PID[action-api] and so on.
declare -A PID
start_system() {
  local name=$1 conf=${2:-} script=$ROOT/scripts/run.sh p
  if [ -n "$conf" ]; then
    mirror_tree "$WORK/tree-$name" "$conf"
    script=$WORK/tree-$name/scripts/run.sh
  fi
  LOG=$WORK/run-$name.log
  ACTION_RUN_STATE=$STATE ACTION_RUN_BUILD_DIR=$BUILD ACTION_RUN_API_PORT=$API_PORT \
    ACTION_RUN_RPC_PORT=$RPC_PORT ACTION_RUN_DB_PORT=$DB_PORT \
    "$script" >"$LOG" 2>&1 &
  RUN_PID=$!
  local deadline=$((SECONDS + 240))
  until grep -q "^action-api listens on" "$LOG" 2>/dev/null; do
    kill -0 "$RUN_PID" 2>/dev/null || { tail -n 20 "$LOG" >&2; RUN_PID=; fail "run.sh ended before the system was up"; }
    ((SECONDS < deadline)) || { tail -n 20 "$LOG" >&2; fail "the system was not up after 240 s"; }
    sleep 0.2
  done
  wait_port "$API_PORT"
  for p in "${PROCS[@]}"; do
    PID[$p]=$(pid_of "$p")
    [ -n "${PID[$p]}" ] || fail "no $p process under run.sh"
  done
  say "system \"$name\" up: action-api ${PID[action-api]}, action-rpc ${PID[action-rpc]}, mariadbd ${PID[mariadbd]}; load $(load_now)"
}

stop_system() {
  [ -n "$RUN_PID" ] || return 0
  kill -TERM "$RUN_PID" 2>/dev/null || true
  # run.sh stops the API (drains up to 5.5 s), the action service, MariaDB.
  local i
  for i in $(seq 600); do
    kill -0 "$RUN_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$RUN_PID" 2>/dev/null || true
  wait "$RUN_PID" 2>/dev/null || true
  RUN_PID=
}

# --- The database, through the client ---------------------------------------------
db_conf() {
  (
    umask 077
    printf '[client]\nhost=127.0.0.1\nport=%s\nuser=action\npassword=%s\ndatabase=action\n' \
      "$DB_PORT" "$(cat "$STATE/db-password")" >"$WORK/client.cnf"
  )
}
sql() { mariadb --defaults-extra-file="$WORK/client.cnf" -N -B -e "$1"; }
rows() { sql "SELECT COUNT(*) FROM action"; }

# The table as every measured run starts with it: SEED_ROWS actions on
# QUERY_IPS addresses 10.1.x.y, as many on each (the queries of bench/wrk/
# ask for these addresses only). Every listing scans the whole table, so
# runs are comparable only from the same table; TRUNCATE leaves InnoDB no
# purge work that a DELETE would leave to run during the next measurement.
reset_table() {
  sql "TRUNCATE TABLE action"
  sql "INSERT INTO action (id, subject_id, subject_name, subject_description, subject_type, ip,
         subject_action, object_id, object_name, object_description, request_url, execute_date, data)
       SELECT CONCAT('seed-', seq), CONCAT('u', seq % 1000), CONCAT('user-', seq % 1000), '', 'user',
         CONCAT('10.1.', (seq % $QUERY_IPS) DIV 256, '.', (seq % $QUERY_IPS) % 256),
         ELT((seq DIV $QUERY_IPS) % 4 + 1, 'login', 'logout', 'update', 'delete'),
         CONCAT('o', seq % 500), 'console', '', '/login', '2024-06-30 10:00:00', '{}'
       FROM seq_0_to_$((SEED_ROWS - 1))"
}

# --- Per-process figures ------------------------------------------------------------
declare -A TICKS_BEFORE
cpu_mark() {
  local p
  for p in "${PROCS[@]}"; do
    TICKS_BEFORE[$p]=$(cpu_ticks "${PID[$p]}")
    # Resets VmHWM to the RSS now: VmHWM then is the peak of the run.
    echo 5 >"/proc/${PID[$p]}/clear_refs"
  done
  MARK_TIME=$(date +%s.%N)
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# cpu_report REQUESTS: sets CPU_LINE to, per process, µs of CPU per request
# and peak RSS (MB) since cpu_mark, and API_SHARE to action-api's CPU
# figure over the interval (thousandths of all processors, as its shedder
# counts).
cpu_report() {
  local requests=$1 p ticks now
  now=$(date +%s.%N)
  CPU_LINE=
  for p in "${PROCS[@]}"; do
    ticks=$(($(cpu_ticks "${PID[$p]}") - TICKS_BEFORE[$p]))
    CPU_LINE+=$(awk -v t="$ticks" -v us="$TICK_US" -v r="$requests" -v hwm="$(status_kb "${PID[$p]}" VmHWM)" \
      'BEGIN { printf " %7.1f %6.1f", (r > 0 ? t * us / r : 0), hwm / 1024 }')
    if [ "$p" = action-api ]; then
      API_SHARE=$(awk -v t="$ticks" -v us="$TICK_US" -v a="$MARK_TIME" -v b="$now" -v n="$NPROC" \
        'BEGIN { printf "%d", t * us / 1e6 / ((b - a) * n) * 1000 }')
    fi
  done
}

# --- wrk ---------------------------------------------------------------------------
# bench_wrk SCRIPT CONNS SECONDS [VAR=VALUE...]: one wrk run with --latency;
# prints its output. Each run names its added actions apart (BENCH_RUN): an
# id taken by other content is refused.
bench_wrk() {
  local script=$1 conns=$2 seconds=$3
  shift 3
  env BENCH_RUN="r$(date +%s%N)" BENCH_QUERY_IPS="$QUERY_IPS" BENCH_THREADS="$THREADS" \
    ${SYSTEM_MIX:+BENCH_MIX="$SYSTEM_MIX"} "$@" \
    wrk -t"$THREADS" -c"$conns" -d"${seconds}s" --timeout 10s --latency -s "$WRK_DIR/$script.lua" "$URL"
}
bench_line() { awk -v k="$2" '$1 == "BENCH" && $2 == k { $1 = ""; $2 = ""; sub(/^  /, ""); print }' <<<"$1"; }
status_count() { bench_line "$1" status | awk -v c="$2" '$1 == c {n += $2} END {print n + 0}'; }
lat_of() { bench_line "$1" lat | awk -v c="$2" -v f="$3" '$1 == c { print $f; found = 1 } END { if (!found) print "-" }'; }

ROUTE_HEADER=$(printf '%-11s %5s %9s %8s %8s %7s %6s | %-22s | %-22s | %-22s | %s' route conns "req/s" p50 p99 non2xx envfail \
  "action-api us/req MB" "action-rpc us/req MB" "mariadbd us/req MB" "rows  load")

# measure NAME SCRIPT CONNS SECONDS: the seeded table, a 3 s warm-up, then
# the measured run; prints one line of the route table. Sets RPS, REQUESTS,
# P99_MS.
measure() {
  local name=$1 script=$2 conns=$3 seconds=$4 out cpu
  reset_table
  bench_wrk "$script" "$conns" 3 >/dev/null
  cpu_mark
  out=$(bench_wrk "$script" "$conns" "$seconds")
  REQUESTS=$(wrk_figure "$out" requests)
  cpu_report "$REQUESTS"
  cpu=$CPU_LINE
  RPS=$(wrk_figure "$out" rps)
  P99_MS=$(wrk_ms "$(wrk_figure "$out" p99)")
  echo "$out" >"$WORK/wrk-$name.out"
  local a
  read -r -a a <<<"$cpu"
  say "$(printf '%-11s %5s %9.0f %8s %8s %7s %6s | %8s us %7s MB | %8s us %7s MB | %8s us %7s MB | %s  %s' \
    "$name" "$conns" "$RPS" "$(wrk_ms "$(wrk_figure "$out" p50)")" "$P99_MS" "$(wrk_figure "$out" non2xx)" \
    "$(bench_line "$out" envelope_failures)" "${a[0]}" "${a[1]}" "${a[2]}" "${a[3]}" "${a[4]}" "${a[5]}" \
    "$(rows)" "$(load_now)")"
}

# --- Log records of a phase ----------------------------------------------------------
log_mark() { LOG_FROM=$(stat -c %s "$LOG"); }
# log_count TEXT: records since log_mark that contain TEXT.
log_count() { tail -c +"$((LOG_FROM + 1))" "$LOG" | grep -c -F -- "$1" || true; }

# --- Phase: each route, then the mix -------------------------------------------------
MIX_RPS=
phase_routes() {
  say ""
  say "== routes: $THREADS wrk threads, $CONNS connections, ${SECONDS_PER_RUN}s each after a 3 s warm-up; $NPROC cores =="
  say "(ms; us/req: user+sys CPU of the process per API request; MB: peak RSS of the run; rows: table after the run)"
  say "$ROUTE_HEADER"
  local r
  log_mark
  for r in empty add by-ip conditions listing mixed; do
    measure "$r" "$r" "$CONNS" "$SECONDS_PER_RUN"
    if [ "$r" = mixed ]; then MIX_RPS=$RPS MIX_SHARE=$API_SHARE; fi
  done
  say "action-api's CPU figure during the mixed run: $MIX_SHARE (thousandths of $NPROC processors)"
  say "records in the routes phase: error level $(log_count '"level":"error"'), slow $(log_count '"level":"slow"'), dropped $(log_count '[http] dropped'), time-outs $(log_count 'context deadline exceeded')"
}

# --- Phase: overload -------------------------------------------------------------------
# rss_sampler FILE: VmRSS of each process every 0.5 s until killed.
rss_sampler() {
  local file=$1 p
  while :; do
    for p in "${PROCS[@]}"; do printf '%s %s\n' "$p" "$(status_kb "${PID[$p]}" VmRSS)"; done >>"$file"
    sleep 0.5
  done
}
rss_max() { awk -v p="$2" '$1 == p && $2 > m { m = $2 } END { printf "%.1f", m / 1024 }' "$1"; }
rss_maxes() { # FILE: "api A, rpc B, db C" (MB)
  echo "api $(rss_max "$1" action-api), rpc $(rss_max "$1" action-rpc), db $(rss_max "$1" mariadbd)"
}

# tracked NAME CONNS SECONDS [VAR=VALUE...]: a run of the mixed scenario with
# latency by status and 1 s slices counted from its start; sets OUT and
# T_END (when it ended).
tracked() {
  local name=$1 conns=$2 seconds=$3 t0
  shift 3
  t0=$(date +%s.%N)
  OUT=$(bench_wrk mixed "$conns" "$seconds" BENCH_TRACK=1 BENCH_T0="$t0" "$@")
  echo "$OUT" >>"$WORK/wrk-$name.out"
  T_END=$(date +%s.%N)
}
# 2xx answers of a wrk run of the bench/wrk scripts.
ok_count() { bench_line "$1" status | awk '$1 ~ /^2/ {n += $2} END {print n + 0}'; }
# slice_column OUT COLUMN SECONDS: that column (2 sent, 3 2xx, 4 503) of the
# slices 0 .. SECONDS-1, space-separated.
slice_column() { bench_line "$1" slice | awk -v c="$2" -v n="$3" '$1 >= 0 && $1 < n { printf "%d ", $c }'; }
# floor_of "N N N...": the 10th percentile, the rate at capacity counted as
# "serving at capacity" (nine in ten seconds at capacity reach it).
floor_of() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.1) + 1; print v[i] + 0 }'; }

# describe_tracked NAME SECONDS: one line of a tracked run; sets OK_RATE,
# P99_OK and P99_REFUSED.
describe_tracked() {
  local name=$1 seconds=$2 ok refused timeout other missed
  ok=$(ok_count "$OUT")
  refused=$(status_count "$OUT" 503)
  timeout=$(status_count "$OUT" 503T)
  other=$(bench_line "$OUT" status | awk '$1 !~ /^2/ && $1 != "503" && $1 != "503T" {n += $2} END {print n + 0}')
  missed=$(bench_line "$OUT" missed)
  OK_RATE=$(awk -v n="$ok" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
  P99_OK=$(lat_of "$OUT" 2xx 4)
  P99_REFUSED=$(lat_of "$OUT" 503 4)
  say "$(printf '%-9s 2xx %7d (%5s/s; p50 %s, p99 %s, max %s ms) | 503 refused %7d (p50 %s, p99 %s, max %s ms) | 503 time-out %d | other %d | envelope failures %s%s' \
    "$name" "$ok" "$OK_RATE" "$(lat_of "$OUT" 2xx 3)" "$P99_OK" "$(lat_of "$OUT" 2xx 5)" \
    "$refused" "$(lat_of "$OUT" 503 3)" "$P99_REFUSED" "$(lat_of "$OUT" 503 5)" \
    "$timeout" "$other" "$(bench_line "$OUT" envelope_failures)" "${missed:+ | slots missed $missed}")"
  say "          2xx per second: $(slice_column "$OUT" 3 "$seconds")"
}

# The reference: the example configuration (Mode dev: the shedder never
# refuses). Sets CAP_RATE (2xx/s at capacity), SAT (connections that reach
# it), REF_P99 (2xx p99 at capacity) and REF_FLOOR (the 1 s rate counted as
# serving at capacity).
overload_reference() {
  say ""
  say "== overload: the reference, example configuration (Mode dev: never refuses) =="
  start_system reference
  reset_table
  bench_wrk mixed "$CONNS" 3 >/dev/null
  # Capacity: the 2xx rate by connections; the saturating count is the
  # smallest that reaches 90 % of the best rate.
  local counts=() rates=() n out best=0 i
  for n in 4 8 16 32 64; do
    out=$(bench_wrk mixed "$n" 5)
    counts+=("$n")
    rates+=("$(awk -v k="$(ok_count "$out")" 'BEGIN { printf "%.0f", k / 5 }')")
    best=$(awk -v a="$best" -v b="${rates[-1]}" 'BEGIN { print (b > a ? b : a) }')
  done
  SAT=
  for i in "${!counts[@]}"; do
    if awk -v r="${rates[i]}" -v b="$best" 'BEGIN { exit !(r >= 0.9 * b) }'; then SAT=${counts[i]}; break; fi
  done
  say "2xx/s by connections (5 s each): $(for i in "${!counts[@]}"; do printf '%s:%s ' "${counts[i]}" "${rates[i]}"; done)-> $SAT connections saturate it; load $(load_now)"
  : >"$WORK/rss-reference"
  rss_sampler "$WORK/rss-reference" &
  CHILD_PIDS+=($!)
  cpu_mark
  tracked reference "$SAT" "$SURGE_SECONDS"
  cpu_report "$(wrk_figure "$OUT" requests)"
  stop_last_child
  describe_tracked "capacity" "$SURGE_SECONDS"
  CAP_RATE=$OK_RATE REF_P99=$P99_OK REF_SHARE=$API_SHARE
  REF_FLOOR=$(floor_of "$(slice_column "$OUT" 3 "$SURGE_SECONDS")")
  say "          CPU us/req and peak RSS MB (api, rpc, db):$CPU_LINE; RSS max sampled: $(rss_maxes "$WORK/rss-reference")"
  say "          action-api's CPU figure $API_SHARE (thousandths of $NPROC processors); at capacity means >= $REF_FLOOR 2xx in a second; load $(load_now)"
  stop_system
}

# overload_run THRESHOLD: Mode pro with CpuThreshold THRESHOLD ("auto": 80 %
# of action-api's CPU figure at capacity in the reference); a run at
# capacity, the surge, the recovery.
overload_run() {
  local threshold=$1 conf=$WORK/action-api-pro.yaml
  if [ "$threshold" = auto ]; then
    threshold=$(awk -v s="$REF_SHARE" 'BEGIN { t = int(s * 0.8); print (t < 1 ? 1 : t) }')
  fi
  # The example with shedding live: Mode pro (dev never refuses) and the
  # threshold of this run.
  sed -E -e 's/^Mode:[[:space:]]*[a-z]+/Mode: pro/' "$ROOT/cmd/action/api/etc/action-api.yaml" >"$conf"
  grep -q '^Mode: pro' "$conf" || fail "no Mode line in the API's example"
  printf 'CpuThreshold: %s\n' "$threshold" >>"$conf"
  say ""
  say "== overload: Mode pro, CpuThreshold $threshold =="
  start_system "pro-$threshold" "$conf"
  reset_table
  bench_wrk mixed "$SAT" 3 >/dev/null

  # At capacity, as in the reference.
  : >"$WORK/rss-capacity-$threshold"
  rss_sampler "$WORK/rss-capacity-$threshold" &
  CHILD_PIDS+=($!)
  cpu_mark
  log_mark
  tracked "capacity-$threshold" "$SAT" "$SURGE_SECONDS"
  cpu_report "$(wrk_figure "$OUT" requests)"
  stop_last_child
  describe_tracked capacity "$SURGE_SECONDS"
  say "          CPU us/req and peak RSS MB (api, rpc, db):$CPU_LINE; RSS max sampled: $(rss_maxes "$WORK/rss-capacity-$threshold")"
  say "          action-api's CPU figure $API_SHARE; records: shedder refusals (dropreq) $(log_count 'dropreq,'), breaker refusals $(log_count 'breaker.cc')"

  # The surge: an open-loop pace of SURGE_FACTOR times the reference's
  # capacity over SURGE_FACTOR times its saturating connections.
  local rate conns
  rate=$((CAP_RATE * SURGE_FACTOR))
  conns=$((SAT * SURGE_FACTOR))
  ((conns >= THREADS)) || conns=$THREADS
  : >"$WORK/rss-surge-$threshold"
  rss_sampler "$WORK/rss-surge-$threshold" &
  CHILD_PIDS+=($!)
  cpu_mark
  log_mark
  tracked "surge-$threshold" "$conns" "$SURGE_SECONDS" BENCH_RATE="$rate"
  local surge_out=$OUT surge_end=$T_END
  # Recovery: at once, the saturating connections again, closed loop.
  tracked "recovery-$threshold" "$SAT" "$RECOVERY_SECONDS" BENCH_T0="$surge_end"
  local recovery_out=$OUT
  cpu_report "$(($(wrk_figure "$surge_out" requests) + $(wrk_figure "$recovery_out" requests)))"
  stop_last_child
  OUT=$surge_out
  say "surge: $conns connections paced at $rate req/s (${SURGE_FACTOR}x the reference's $CAP_RATE 2xx/s) for ${SURGE_SECONDS}s"
  describe_tracked surge "$SURGE_SECONDS"
  local surge_p99=$P99_OK refused_p99=$P99_REFUSED
  say "          sent per second: $(slice_column "$surge_out" 2 "$SURGE_SECONDS")"
  say "          503 per second:  $(slice_column "$surge_out" 4 "$SURGE_SECONDS")"
  say "          records over surge and recovery: shedder refusals (dropreq) $(log_count 'dropreq,'), breaker refusals $(log_count 'breaker.cc'), time-outs $(log_count 'context deadline exceeded')"
  say "          CPU us/req and peak RSS MB over surge and recovery (api, rpc, db):$CPU_LINE; action-api's CPU figure $API_SHARE"
  say "          RSS max sampled in the surge: $(rss_maxes "$WORK/rss-surge-$threshold") (at capacity: $(rss_maxes "$WORK/rss-capacity-$threshold")); load $(load_now)"
  OUT=$recovery_out
  describe_tracked recovery "$RECOVERY_SECONDS"
  local back
  back=$(bench_line "$recovery_out" slice | awk -v f="$REF_FLOOR" -v n="$RECOVERY_SECONDS" '
    $1 >= 0 && $1 < n && $3 >= f { print $1 + 1; found = 1; exit } END { if (!found) print "none" }')
  local grown
  grown=$(for p in "${PROCS[@]}"; do
    awk -v a="$(rss_max "$WORK/rss-capacity-$threshold" "$p")" -v b="$(rss_max "$WORK/rss-surge-$threshold" "$p")" \
      'BEGIN { if (b > a * 1.25 && b > a + 10) print "grows" }'
  done)
  say "goals: refusals' p99 < 5 ms: $(verdict "$refused_p99" '< 5') | accepted p99 $surge_p99 <= 2 x $REF_P99 ms (reference at capacity): $(verdict "$surge_p99" "<= 2 * $REF_P99") | RSS bounded (surge peak within 25 % or 10 MB of the run at capacity): $([ -z "$grown" ] && echo met || echo "not met") | >= $REF_FLOOR 2xx/s within 3 s: $([ "$back" != none ] && [ "$back" -le 3 ] && echo "met (second $back)" || echo "not met (second $back)")"
  stop_system
}
# verdict VALUE CONDITION: met or not met; "no such answers" without a value.
verdict() {
  [ "$1" != - ] || { echo "no such answers"; return; }
  if awk -v v="$1" "BEGIN { exit !(v $2) }"; then echo met; else echo "not met"; fi
}

# --- Phase: soak ---------------------------------------------------------------------
soak_sampler() {
  local file=$1 start=$2 p
  while :; do
    for p in "${PROCS[@]}"; do
      printf '%s %s %s %s\n' "$(($(date +%s) - start))" "$p" "$(status_kb "${PID[$p]}" VmRSS)" \
        "$(ls "/proc/${PID[$p]}/fd" | wc -l)"
    done >>"$file"
    sleep "$SOAK_SAMPLE"
  done
}

phase_soak() {
  local rate=${SOAK_RATE:-}
  if [ -z "$rate" ]; then
    [ -n "${MIX_RPS:-}${CAP_RATE:-}" ] || fail "SOAK_RATE is needed without the routes or overload phase"
    rate=$(awk -v r="${MIX_RPS:-$CAP_RATE}" 'BEGIN { printf "%d", r / 2 }')
  fi
  say ""
  say "== soak: mixed scenario paced at $rate req/s over $CONNS connections for ${SOAK_SECONDS}s (60 s wrk runs back to back), samples every ${SOAK_SAMPLE}s =="
  start_system soak
  reset_table
  local samples=$WORK/soak-samples start left run=0 out
  start=$(date +%s)
  : >"$samples"
  soak_sampler "$samples" "$start" &
  CHILD_PIDS+=($!)
  cpu_mark
  log_mark
  local total=0 rows_before
  rows_before=$(rows)
  say "$(printf '%-5s %9s %8s %8s %7s %6s %8s  %s' minute "req/s" p50 p99 non2xx envfail rows load)"
  while :; do
    left=$((SOAK_SECONDS - ($(date +%s) - start)))
    ((left > 0)) || break
    ((left < 60)) || left=60
    run=$((run + 1))
    out=$(bench_wrk mixed "$CONNS" "$left" BENCH_RATE="$rate")
    echo "$out" >>"$WORK/wrk-soak.out"
    total=$((total + $(wrk_figure "$out" requests)))
    say "$(printf '%-5s %9.0f %8s %8s %7s %6s %8s  %s' "$run" "$(wrk_figure "$out" rps)" \
      "$(wrk_ms "$(wrk_figure "$out" p50)")" "$(wrk_ms "$(wrk_figure "$out" p99)")" "$(wrk_figure "$out" non2xx)" \
      "$(bench_line "$out" envelope_failures)" "$(rows)" "$(load_now)")"
  done
  local cpu
  cpu_report "$total"
  cpu=$CPU_LINE
  stop_last_child
  say "requests $total, rows $rows_before -> $(rows); CPU us/req and peak RSS MB (api, rpc, db):$cpu"
  say "records in the soak: error level $(log_count '"level":"error"'), slow $(log_count '"level":"slow"'), dropped $(log_count '[http] dropped'), time-outs $(log_count 'context deadline exceeded')"
  say "RSS (MB) and open descriptors after the ${SOAK_WARMUP}s warm-up: first 30 s, last 30 s, min, max, slope per minute"
  local p
  for p in "${PROCS[@]}"; do
    say "$(awk -v p="$p" -v w="$SOAK_WARMUP" -v end="$SOAK_SECONDS" '
      $2 == p && $1 >= w {
        n++; t[n] = $1; r[n] = $3 / 1024; f[n] = $4
        if (n == 1 || r[n] < rmin) rmin = r[n]; if (r[n] > rmax) rmax = r[n]
        if (n == 1 || f[n] < fmin) fmin = f[n]; if (f[n] > fmax) fmax = f[n]
      }
      END {
        if (n < 2) { printf "%-10s too few samples\n", p; exit }
        last = t[n]
        for (i = 1; i <= n; i++) {
          if (t[i] < w + 30) { rf += r[i]; ff += f[i]; nf++ }
          if (t[i] > last - 30) { rl += r[i]; fl += f[i]; nl++ }
          sx += t[i]; sy += r[i]; sxx += t[i] * t[i]; sxy += t[i] * r[i]; sfy += t[i] * f[i]; sf += f[i]
        }
        d = n * sxx - sx * sx
        slope = d > 0 ? (n * sxy - sx * sy) / d * 60 : 0
        fslope = d > 0 ? (n * sfy - sx * sf) / d * 60 : 0
        rf /= nf; rl /= nl; ff /= nf; fl /= nl
        flat = (rl - rf <= (rf * 0.05 > 4 ? rf * 0.05 : 4)) ? "flat" : "grows"
        fflat = (fl - ff <= (ff * 0.1 > 4 ? ff * 0.1 : 4)) ? "flat" : "grows"
        printf "%-10s RSS %7.1f -> %7.1f MB (min %.1f, max %.1f, %+.2f MB/min): %s | fds %5.1f -> %5.1f (min %d, max %d, %+.2f/min): %s\n",
          p, rf, rl, rmin, rmax, slope, flat, ff, fl, fmin, fmax, fslope, fflat
      }' "$samples")"
  done
  cp "$samples" "$WORK/soak-samples.txt"
  stop_system
}

# --- The run -------------------------------------------------------------------------
say "system.sh: $(date -u +%FT%TZ), $NPROC cores, build $BUILD, load $(load_now)"
say "ports on 127.0.0.1: API $API_PORT, action-rpc $RPC_PORT, MariaDB $DB_PORT; work folder $WORK"
start_system example
db_conf
reset_table
say "table seeded: $(rows) rows ($QUERY_IPS addresses 10.1.x.y queried, $((SEED_ROWS / QUERY_IPS)) rows each)"
if has_phase routes; then
  phase_routes
fi
stop_system
if has_phase overload; then
  overload_reference
  for t in $CPU_THRESHOLDS; do overload_run "$t"; done
fi
if has_phase soak; then
  phase_soak
fi
say ""
say "done: load $(load_now)"
