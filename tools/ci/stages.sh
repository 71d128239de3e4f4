# shellcheck shell=bash
# tools/ci/stages.sh, sourced by .ci/run: runs CI's stages one by one (or one in the background beside
# the others), each even when an earlier one failed, and ends with a table of every stage's result,
# seconds and key figure. A stage's key figure is what it printed after "figure: " and the tests
# passed of each ctest summary it printed, or else its last line.

ci_logs=$(mktemp -d)
ci_names=()
ci_results=()
ci_seconds=()
ci_figures=()
ci_passed=0
ci_failed=0

# "failed total" of each ctest summary in the log, a line each.
ci_summaries() {
  sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$1"
}

ci_figure() {
  local figure
  figure=$({
    sed -n 's/^figure: //p' "$1"
    ci_summaries "$1" | awk '{ printf "%d of %d tests passed\n", $2 - $1, $2 }'
  } | paste -sd '|' | sed 's/|/; /g')
  echo "${figure:-$(grep -v '^[[:space:]]*$' "$1" | tail -n 1 | cut -c 1-80)}"
}

# Counts every ctest summary of the log into the run's closing line.
ci_count_tests() {
  local counts
  counts=$(ci_summaries "$1" | awk '{ p += $2 - $1; f += $1 } END { print p + 0, f + 0 }')
  ci_passed=$((ci_passed + ${counts% *}))
  ci_failed=$((ci_failed + ${counts#* }))
}

ci_record() { # name result seconds log
  ci_names+=("$1")
  ci_results+=("$2")
  ci_seconds+=("$3")
  ci_figures+=("$(ci_figure "$4")")
  ci_count_tests "$4"
  echo "=== $1: $2 in $3 s"
}

# stage NAME COMMAND...: runs the command, its output to the terminal and to the stage's log.
stage() {
  local name=$1 log="$ci_logs/${#ci_names[@]}.log" t=$SECONDS rc
  shift
  echo "=== $name"
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  ci_record "$name" "$([ "$rc" -eq 0 ] && echo passed || echo "failed ($rc)")" $((SECONDS - t)) "$log"
  return "$rc"
}

# stage_skip NAME WHY: a stage that cannot run because one it needs failed.
stage_skip() {
  local log="$ci_logs/skip.log"
  echo "figure: $2" >"$log"
  ci_record "$1" "not run" 0 "$log"
}

# stage_start NAME COMMAND...: the same in the background, its output kept until stage_wait NAME.
stage_start() {
  local name=$1 base="$ci_logs/bg-$1"
  shift
  (
    t=$SECONDS
    # A process group of its own, so that an interrupted run ends whatever the stage started.
    setsid "$@" >"$base.log" 2>&1 &
    echo $! >"$base.group"
    wait $!
    rc=$?
    echo "$rc $((SECONDS - t))" >"$base.end"
  ) &
  echo $! >"$base.pid"
  echo "=== $name: started in the background"
}

stage_wait() {
  local name=$1 base="$ci_logs/bg-$1" rc seconds
  wait "$(cat "$base.pid")"
  read -r rc seconds <"$base.end" || { rc=1 seconds=0; }
  echo "=== $name"
  cat "$base.log"
  ci_record "$name" "$([ "$rc" -eq 0 ] && echo passed || echo "failed ($rc)")" "$seconds" "$base.log"
  return "$rc"
}

# Ends any background stage still running and drops the logs (the run was interrupted or stopped early).
stage_stop_all() {
  local group
  for group in "$ci_logs"/bg-*.group; do
    [ -f "$group" ] || continue
    kill -- "-$(cat "$group")" 2>/dev/null
  done
  rm -rf "$ci_logs"
  return 0
}

# The table, then one closing line with every stage's tests; non-zero when any stage did not pass.
stage_summary() {
  local i bad=0
  echo
  printf '%-22s %-12s %8s  %s\n' stage result seconds "key figure"
  for i in "${!ci_names[@]}"; do
    printf '%-22s %-12s %8s  %s\n' "${ci_names[$i]}" "${ci_results[$i]}" "${ci_seconds[$i]}" "${ci_figures[$i]}"
    [ "${ci_results[$i]}" = passed ] || bad=$((bad + 1))
  done
  echo "stages: $((${#ci_names[@]} - bad)) of ${#ci_names[@]} passed; the whole run took $SECONDS s"
  rm -rf "$ci_logs"
  echo "tests: $ci_passed passed, $ci_failed failed"
  [ $bad -eq 0 ]
}
