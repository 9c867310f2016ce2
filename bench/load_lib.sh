# shellcheck shell=bash
# Shell helpers shared by the load bench scripts (http.sh, http_cpu.sh,
# http_insn.sh through http_conf.sh, and system.sh). Sourced, not run.

# Waits until something answers HTTP on 127.0.0.1:PORT (GET /from/me, any
# status): at most TRIES times 50 ms (default 200, 10 s).
wait_port() {
  local port=$1 tries=${2:-200} _
  for _ in $(seq 1 "$tries"); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/from/me"; then return 0; fi
    sleep 0.05
  done
  echo "nothing answers on port $port" >&2
  return 1
}

# CPU time of a process so far, user plus system, in clock ticks (every
# thread, the ended ones included): fields 14 and 15 of /proc/PID/stat.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Microseconds per clock tick of cpu_ticks.
# shellcheck disable=SC2034
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# One figure of a wrk run's output (with --latency for p50 and p99):
#   wrk_figure OUTPUT requests|rps|p50|p99|non2xx
# Latencies are wrk's text (850.00us, 1.23ms, 1.20s); non2xx is 0 when wrk
# printed no count.
wrk_figure() {
  case $2 in
    requests) awk '/ requests in / {print $1}' <<<"$1" ;;
    rps) awk '/^Requests\/sec:/ {print $2}' <<<"$1" ;;
    p50) awk '$1 == "50%" {print $2}' <<<"$1" ;;
    p99) awk '$1 == "99%" {print $2}' <<<"$1" ;;
    non2xx) awk '/Non-2xx or 3xx responses:/ {n = $NF} END {print n + 0}' <<<"$1" ;;
    *) echo "wrk_figure: unknown figure $2" >&2; return 2 ;;
  esac
}

# wrk's latency text in milliseconds: 850.00us -> 0.85, 1.20s -> 1200.
wrk_ms() {
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) v = t / 1000; else if (t ~ /ms$/) v = t + 0
    else if (t ~ /m$/) v = t * 60000; else if (t ~ /s$/) v = t * 1000; else v = t + 0
    printf "%.2f\n", v }'
}
