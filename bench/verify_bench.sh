#!/usr/bin/env bash
# Software "verify_message" over HTTPS on one keep-alive connection against the key's own
# verification time, in one run:
#   1. wrk -c1 POSTing {"msgType":"get_version"}, then "verify_message" of a short text with an
#      RSA-2048 (SHA-256) and an SM2 (SM3, identity 1234567812345678) signature, keyIndex -1;
#   2. `openssl speed` for RSA-2048 and SM2 verification on the same machine;
#   3. the service's cost of one verification: mean time of a verify_message round trip minus
#      that of a get_version round trip, and its ratio to the key's own verification time;
#   4. the same against a second baseline, "refused": a verify_message with the same
#      certificate and signature but an empty text, refused at once (0x8100000E), so it pays
#      the 2 KB body and its JSON and no verification. Both run on the event loop like
#      get_version (a short software verification does, while the loop has time for it);
#   5. a bystander's get_version latency while 8 connections flood SM2 verifications.
# Every reply is checked (a verification that fails would make the figure meaningless).
# With a CPU number as third argument the agent, wrk and `openssl speed` all run on that one
# CPU: on a virtual machine an idle CPU takes tens of microseconds to wake, and a client that
# waits 300 us for an SM2 verification falls idle where one waiting 20 us for get_version does
# not; on one CPU the reply hands over to the waiting client without a wake-up.
# Usage: bench/verify_bench.sh [seconds-per-run] [rounds] [cpu]   (build first; writes build/bench-verify/)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECS=${1:-5}
ROUNDS=${2:-3}
PIN=()
[ -n "${3:-}" ] && PIN=(taskset -c "$3")
BIN=$ROOT/build/app/orvadesk
[ -x "$BIN" ] || { echo "build first: $BIN is missing" >&2; exit 1; }
WORK=$ROOT/build/bench-verify
rm -rf "$WORK"; mkdir -p "$WORK/machine" "$WORK/user"
PORT=26380
AGENT_PID=""
cleanup() { [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 never opened" >&2; exit 1
}

# Signers: an RSA-2048 certificate signed with SHA-256 and an SM2 one signed with SM3.
TEXT="OrvaDesk verification benchmark"
printf '%s' "$TEXT" > "$WORK/text"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/rsa.key" -subj "/CN=bench rsa" -sha256 -days 30 \
  -outform DER -out "$WORK/rsa.der" 2>/dev/null
openssl dgst -sha256 -sign "$WORK/rsa.key" -out "$WORK/rsa.sig" "$WORK/text"
openssl genpkey -algorithm SM2 -out "$WORK/sm2.key" 2>/dev/null
openssl req -x509 -new -key "$WORK/sm2.key" -subj "/CN=bench sm2" -sm3 -sigopt distid:1234567812345678 -days 30 \
  -outform DER -out "$WORK/sm2.der" 2>/dev/null
openssl dgst -sm3 -sign "$WORK/sm2.key" -sigopt distid:1234567812345678 -out "$WORK/sm2.sig" "$WORK/text"

body() {  # cert-file sig-file -> JSON request
  printf '{"msgType":"verify_message","keyIndex":-1,"text":"%s","userId":"1234567812345678","sign":"%s","cert":"%s"}' \
    "$TEXT" "$(base64 -w0 "$2")" "$(base64 -w0 "$1")"
}
lua_for() {  # request-body name [expected-res]
  local want=${3:-0}
  cat > "$WORK/$2.lua" <<LUA
wrk.method = "POST"
wrk.body = '$1'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Host"] = "orvadesk.localhost"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; good = 0 end
function response(status, headers, body)
  if status == 200 and string.find(body, '"res":$want', 1, true) then good = good + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("checked replies: %d good, %d bad\n", g, b))
end
LUA
}
lua_for '{"msgType":"get_version"}' version
lua_for "$(body "$WORK/rsa.der" "$WORK/rsa.sig")" rsa
lua_for "$(body "$WORK/sm2.der" "$WORK/sm2.sig")" sm2
lua_for "$(body "$WORK/rsa.der" "$WORK/rsa.sig" | sed 's/"text":"[^"]*"/"text":""/')" refused -2130706418

printf '{"SOFTWARE\\\\ORVA\\\\OrvaDesk":{"ServicePort":%d,"LogEnabled":0}}\n' $PORT > "$WORK/machine/settings.json"
ORVADESK_MACHINE_DIR=$WORK/machine ORVADESK_USER_DIR=$WORK/user "${PIN[@]}" "$BIN" > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!
wait_port $PORT

mean_us() {  # name -> mean microseconds per request on one connection
  local out rps
  out=$("${PIN[@]}" wrk -t1 -c1 -d"${SECS}s" -s "$WORK/$1.lua" "https://127.0.0.1:$PORT/" 2>&1)
  echo "$out" > "$WORK/wrk-$1.txt"
  if ! echo "$out" | grep -q "checked replies: [1-9][0-9]* good, 0 bad"; then
    echo "$1: replies failed: $(echo "$out" | grep 'checked replies')" >&2; exit 1
  fi
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  awk -v r="$rps" 'BEGIN{printf "%.1f", 1e6 / r}'
}
speed_us() {  # openssl speed argument -> microseconds per verification
  local out
  out=$("${PIN[@]}" openssl speed -seconds "$SECS" "$1" 2>/dev/null)
  echo "$out" > "$WORK/speed-$1.txt"
  case "$1" in
    rsa2048) echo "$out" | awk '/^rsa 2048 bits/ {printf "%.1f", $(NF-2) * 1e6}' ;;
    sm2) echo "$out" | awk '/ SM2 / || /sm2\)/ {v=$(NF)} END {printf "%.1f", 1e6 / v}' ;;
  esac
}

echo "== one keep-alive connection, ${SECS}s per run, $ROUNDS rounds${3:+, all on CPU $3}; load average: $(cut -d' ' -f1-3 /proc/loadavg) =="
for r in $(seq 1 "$ROUNDS"); do
  v=$(mean_us version); p=$(mean_us refused); ra=$(mean_us rsa); sm=$(mean_us sm2)
  kr=$(speed_us rsa2048); ks=$(speed_us sm2)
  awk -v v="$v" -v p="$p" -v ra="$ra" -v sm="$sm" -v kr="$kr" -v ks="$ks" -v r="$r" 'BEGIN{
    printf "round %d: get_version %.1f us, refused baseline %.1f us\n", r, v, p;
    printf "round %d: verify_message RSA-2048 %.1f us; above get_version %.1f (%.2fx key %.1f us); above refused %.1f (%.2fx)\n",
      r, ra, ra - v, (ra - v) / kr, kr, ra - p, (ra - p) / kr;
    printf "round %d: verify_message SM2 %.1f us; above get_version %.1f (%.2fx key %.1f us); above refused %.1f (%.2fx)\n",
      r, sm, sm - v, (sm - v) / ks, ks, sm - p, (sm - p) / ks }'
done

# The loop runs short verifications itself only within its share of time: a bystander's
# get_version on its own connection while 8 connections send SM2 verifications back to back.
echo "== a bystander while 8 connections verify SM2 signatures, ${SECS}s =="
lat() {  # wrk output -> "p50 p99" of its latency distribution
  awk '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} END {print "p50 " p50 ", p99 " p99}'
}
alone=$(wrk -t1 -c1 -d"${SECS}s" --latency -s "$WORK/version.lua" "https://127.0.0.1:$PORT/" 2>&1)
echo "get_version alone: $(echo "$alone" | lat)"
wrk -t1 -c8 -d"$((SECS + 2))s" -s "$WORK/sm2.lua" "https://127.0.0.1:$PORT/" > "$WORK/wrk-flood.txt" 2>&1 &
FLOOD=$!
sleep 1
during=$(wrk -t1 -c1 -d"${SECS}s" --latency -s "$WORK/version.lua" "https://127.0.0.1:$PORT/" 2>&1)
wait $FLOOD
echo "get_version during the flood: $(echo "$during" | lat)"
echo "flood: $(awk '/Requests\/sec/ {print $2 " verifications/s"}' "$WORK/wrk-flood.txt"), $(grep 'checked replies' "$WORK/wrk-flood.txt")"
