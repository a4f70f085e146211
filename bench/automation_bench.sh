#!/usr/bin/env bash
# Benchmark of the automation door: GetVersion through the in-process dispatch core against
# the same call over the session bus to the agent (the bus's share of a call), and the calls
# per second of 1 and 4 clients, each its own process and connection.
# Usage: bench/automation_bench.sh [calls-per-client]   (build first; writes build/bench-work/)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CALLS=${1:-20000}
BIN=$ROOT/build/app/orvadesk
BENCH=$ROOT/build/bench/automation_bench
[ -x "$BIN" ] && [ -x "$BENCH" ] || { echo "build first: orvadesk and automation_bench" >&2; exit 1; }
WORK=$ROOT/build/bench-work/automation
rm -rf "$WORK"; mkdir -p "$WORK/machine" "$WORK/user"
printf '{"SOFTWARE\\\\ORVA\\\\OrvaDesk":{"ServicePort":26371,"LogEnabled":0}}\n' > "$WORK/machine/settings.json"

echo "== in-process dispatch core"
"$BENCH" --benchmark_min_time=1

export WORK BIN BENCH CALLS
dbus-run-session -- bash -c '
  set -euo pipefail
  DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM= ORVADESK_MACHINE_DIR=$WORK/machine ORVADESK_USER_DIR=$WORK/user \
    "$BIN" > "$WORK/agent.out" 2>&1 &
  AGENT=$!
  trap "kill $AGENT 2>/dev/null || true; wait $AGENT 2>/dev/null || true" EXIT
  for _ in $(seq 1 100); do
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
      org.orva.OrvaDesk 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  echo "== over the bus, 1 client ($CALLS calls)"
  "$BENCH" --bus-client "$CALLS"
  echo "== over the bus, 4 clients at once ($CALLS calls each)"
  PIDS=()
  for i in 1 2 3 4; do "$BENCH" --bus-client "$CALLS" > "$WORK/client$i.out" & PIDS+=($!); done
  START=$(date +%s.%N)
  for p in "${PIDS[@]}"; do wait "$p"; done
  END=$(date +%s.%N)
  cat "$WORK"/client*.out
  awk -v s="$START" -v e="$END" -v n="$CALLS" "BEGIN { printf \"total: %d calls in %.2f s = %.0f calls/s\\n\", 4*n, e-s, 4*n/(e-s) }"
  echo "agent: $(ps -o rss= -p $AGENT) KiB resident"
'
