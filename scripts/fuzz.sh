#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) under libFuzzer for a bounded time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET ...]
# Seeds come from fuzz/<target>/corpus and fuzz/<target>/regressions; what the
# fuzzer learns stays in build/fuzz/corpus/<target>, failing inputs land in
# build/fuzz/artifacts/<target>/. Once fixed, copy a failing input into
# fuzz/<target>/regressions so the test suite replays it for good.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
./scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# The preset leaves out clang 14's -fsanitize=function, which cannot compile
# our coroutines ("Cannot represent a difference across sections").
# ccache does not hash the sanitizer ignore list; make it.
export CCACHE_EXTRAFILES="$PWD/fuzz/ubsan.ignore"
cmake --preset fuzz >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Folders that declare a target; others (shared helpers) hold none.
  for dir in fuzz/*/; do
    grep -qs '^action_fuzz_target(' "$dir/CMakeLists.txt" && targets+=("$(basename "$dir")")
  done
fi
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
  bin="build/fuzz/fuzz/$t/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target $t"; exit 2; }
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/artifacts/$t"
  seeds=("fuzz/$t/corpus")
  [ -d "fuzz/$t/regressions" ] && seeds+=("fuzz/$t/regressions")
  echo "== $t: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="build/fuzz/artifacts/$t/" "build/fuzz/corpus/$t" "${seeds[@]}" \
      2> "build/fuzz/artifacts/$t/log.txt"; then
    failed+=("$t")
    tail -40 "build/fuzz/artifacts/$t/log.txt"
  else
    tail -2 "build/fuzz/artifacts/$t/log.txt"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "every target ran ${seconds}s without a failure"
