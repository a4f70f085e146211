#!/usr/bin/env bash
# Benchmark of the loopback service against nginx and openssl s_server on this machine:
#   1. wrk over HTTPS keep-alive POSTing {"msgType":"get_version"} at 10, 64 and 256
#      connections, agent vs nginx (1 worker) answering the same bytes over TLS;
#   2. resident memory of the agent with 1,000 idle keep-alive connections;
#   3. a bystander's get_version (new connection, and on a kept one) while 1,000 idle
#      WebSockets and 300 silent TCP peers are held;
#   4. full TLS handshakes per second, agent vs openssl s_server with the same key.
# Usage: bench/service_bench.sh [seconds-per-run] [server CPU]   (build first; writes
# build/bench-work/). With a server CPU the agent, nginx and s_server all run on that CPU and
# the clients on the others. Each server then has a CPU of its own, which it leaves idle
# whenever it waits: the run also shows what waking from idle costs it (on a virtual machine,
# tens of microseconds), and no run depends on which of two unequal CPUs a server got.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECS=${1:-10}
SERVER_ON=(); CLIENT_ON=()
if [ -n "${2:-}" ]; then
  others=$(seq 0 $(($(nproc) - 1)) | grep -vx "$2" | paste -sd, -)
  SERVER_ON=(taskset -c "$2"); CLIENT_ON=(taskset -c "${others:-$2}")
fi
BIN=$ROOT/build/app/orvadesk
[ -x "$BIN" ] || { echo "build first: $BIN is missing" >&2; exit 1; }
WORK=$ROOT/build/bench-work
rm -rf "$WORK"; mkdir -p "$WORK/machine" "$WORK/user" "$WORK/nginx"
PY=/usr/bin/python3
AGENT_PORT=26368; NGINX_PORT=26369; SSERVER_PORT=26370
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 never opened" >&2; exit 1
}

printf '{"SOFTWARE\\\\ORVA\\\\OrvaDesk":{"ServicePort":%d,"LogEnabled":0}}\n' $AGENT_PORT \
  > "$WORK/machine/settings.json"
ORVADESK_MACHINE_DIR=$WORK/machine ORVADESK_USER_DIR=$WORK/user "${SERVER_ON[@]}" "$BIN" > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!; PIDS+=($AGENT_PID)
wait_port $AGENT_PORT

# The agent's own pair, in PEM for nginx and s_server.
base64 -d "$WORK/user/tls/service.crt.b64" | openssl x509 -inform DER -out "$WORK/service.pem"
base64 -d "$WORK/user/tls/service.key.b64" | openssl pkey -inform DER -out "$WORK/service.key"
REPLY=$(ORVADESK_MACHINE_DIR=$WORK/machine ORVADESK_USER_DIR=$WORK/user \
  "$ROOT/build/app/orvactl" '{"msgType":"get_version"}')
NGINX_BODY=$(printf '%s' "$REPLY" | sed 's/\\/\\\\/g; s/"/\\"/g')

cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
user root;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $WORK/service.pem;
    ssl_certificate_key $WORK/service.key;
    location / {
      default_type application/json;
      return 200 "$NGINX_BODY\n";
    }
  }
}
CONF
"${SERVER_ON[@]}" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port $NGINX_PORT

cat > "$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"msgType":"get_version"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Host"] = "orvadesk.localhost"
LUA
# The same request with every reply checked (slower: the body goes through Lua).
cat > "$WORK/check.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"msgType":"get_version"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Host"] = "orvadesk.localhost"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; good = 0 end
function response(status, headers, body)
  if status == 200 and body == expected then good = good + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("checked replies: %d good, %d bad\n", g, b))
end
LUA
printf '%s\n' "$REPLY" > "$WORK/expected.json"
sed -i "1i local f = io.open('$WORK/expected.json', 'rb'); expected = f:read('*a'); f:close()" "$WORK/check.lua"

# CPU time (user + system, clock ticks) of a process, all its threads.
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
NGINX_WORKER=""
server_pid() {  # port -> the process that serves it (nginx: its one worker)
  if [ "$1" = "$AGENT_PORT" ]; then echo "$AGENT_PID"; return; fi
  [ -n "$NGINX_WORKER" ] || NGINX_WORKER=$(pgrep -P "$(cat "$WORK/nginx/nginx.pid")" | head -n 1)
  echo "$NGINX_WORKER"
}

run_wrk() {  # port conns -> "rps p99ms cpu-us-per-request errors"
  local out pid t0 t1
  pid=$(server_pid "$1")
  t0=$(cpu_ticks "$pid")
  out=$("${CLIENT_ON[@]}" wrk -t2 -c"$2" -d"${SECS}s" --latency -s "$WORK/post.lua" "https://127.0.0.1:$1/" 2>&1)
  t1=$(cpu_ticks "$pid")
  echo "$out" > "$WORK/wrk-$1-$2.txt"
  local rps p99 errs n cpu
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  # Server CPU per request: less sensitive to other load on the machine than throughput.
  cpu=$(awk -v d=$((t1 - t0)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", d * 1e6 / hz / n}')
  errs=$(echo "$out" | grep -E "Socket errors|Non-2xx" | tr '\n' ' ')
  echo "$rps $p99 $cpu ${errs:-none}"
}

echo "== wrk, ${SECS}s per run, 2 threads; load average: $(cut -d' ' -f1-3 /proc/loadavg)${2:+; servers on CPU $2} =="
for c in 10 64 256; do
  a=$(run_wrk $AGENT_PORT $c); n=$(run_wrk $NGINX_PORT $c)
  ar=$(echo "$a" | cut -d' ' -f1); nr=$(echo "$n" | cut -d' ' -f1)
  ratio=$(awk -v a="$ar" -v n="$nr" 'BEGIN{printf "%.2f", a/n}')
  echo "c=$c agent: $ar req/s p99 $(echo "$a" | cut -d' ' -f2) cpu $(echo "$a" | cut -d' ' -f3) us/req errors: $(echo "$a" | cut -d' ' -f4-)"
  echo "c=$c nginx: $nr req/s p99 $(echo "$n" | cut -d' ' -f2) cpu $(echo "$n" | cut -d' ' -f3) us/req errors: $(echo "$n" | cut -d' ' -f4-)"
  echo "c=$c ratio agent/nginx: $ratio"
done
echo "== reply check (agent, 3 s, 10 connections) =="
wrk -t2 -c10 -d3s -s "$WORK/check.lua" "https://127.0.0.1:$AGENT_PORT/" | grep -E "checked|Non-2xx|errors" || true

# Room for the held connections of the helpers below (one descriptor each).
ulimit -n 8192
HOLD=$ROOT/bench/service_hold.py
rss() { awk '/VmRSS/ {print $2}' /proc/"$1"/status; }
threads() { awk '/Threads/ {print $2}' /proc/"$1"/status; }
start_hold() {  # kind count -> pid of the helper once it holds them all
  local out=$WORK/hold-$1-$RANDOM.out
  $PY "$HOLD" "$AGENT_PORT" "$1" "$2" > "$out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q "^ready" "$out" 2>/dev/null && { echo $pid; return 0; }
    kill -0 $pid 2>/dev/null || { echo "helper $1 failed: $(cat "$out")" >&2; exit 1; }
    sleep 0.1
  done
  echo "helper $1 $2 never got ready" >&2; exit 1
}

echo "== resident memory with 1,000 idle keep-alive connections =="
echo "agent RSS before: $(rss $AGENT_PID) kB"
H1=$(start_hold keepalive 1000); PIDS+=($H1)
sleep 1
r=$(rss $AGENT_PID)
echo "agent RSS with 1,000 idle keep-alive connections: $r kB ($(awk -v r="$r" 'BEGIN{printf "%.1f", r/1024}') MB), threads $(threads $AGENT_PID)"
kill $H1; wait $H1 2>/dev/null || true
sleep 1

echo "== a bystander while 1,000 idle WebSockets and 300 silent TCP peers are held =="
HOLDERS=()
for _ in 1 2 3 4; do h=$(start_hold ws 250); HOLDERS+=($h); PIDS+=($h); done
h=$(start_hold silent 300); HOLDERS+=($h); PIDS+=($h)
sleep 1
r=$(rss $AGENT_PID)
echo "agent RSS while held: $r kB ($(awk -v r="$r" 'BEGIN{printf "%.1f", r/1024}') MB), threads $(threads $AGENT_PID)"
$PY - "$AGENT_PORT" <<'PYEOF'
import socket, ssl, sys, time, statistics
port = int(sys.argv[1])
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
body = b'{"msgType":"get_version"}'
req = (b"POST / HTTP/1.1\r\nHost: orvadesk.localhost\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
def ask(s):
    s.sendall(req)
    data = b""
    while not data.endswith(b"}\n"):
        chunk = s.recv(4096)
        if not chunk: raise OSError("closed")
        data += chunk
    assert b'"res":0' in data, data
fresh, kept = [], []
k = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="orvadesk.localhost")
for i in range(50):
    t0 = time.perf_counter()
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="orvadesk.localhost")
    ask(s)
    fresh.append((time.perf_counter() - t0) * 1000)
    s.close()
    t0 = time.perf_counter()
    ask(k)
    kept.append((time.perf_counter() - t0) * 1000)
    time.sleep(0.05)
for name, v in (("new connection (TCP+TLS+request)", fresh), ("kept connection", kept)):
    print("bystander get_version, %s: median %.2f ms, max %.2f ms (50 tries)" % (name, statistics.median(v), max(v)))
PYEOF
for h in "${HOLDERS[@]}"; do kill "$h" 2>/dev/null || true; done
wait "${HOLDERS[@]}" 2>/dev/null || true
sleep 1

echo "== full TLS handshakes per second (${SECS}s each) =="
"${SERVER_ON[@]}" openssl s_server -accept $SSERVER_PORT -cert "$WORK/service.pem" -key "$WORK/service.key" \
  -quiet -naccept 100000000 > /dev/null 2>&1 < /dev/null &
PIDS+=($!)
wait_port $SSERVER_PORT
hs() {  # port -> handshakes per real second
  "${CLIENT_ON[@]}" openssl s_time -connect "127.0.0.1:$1" -new -time "$SECS" 2>&1 | tee "$WORK/s_time-$1.txt" | \
    awk '/connections in [0-9]+ real seconds/ {printf "%.0f", $1 / $4; exit}'
}
ha=$(hs $AGENT_PORT); hsv=$(hs $SSERVER_PORT)
echo "agent:    $ha handshakes/s"
echo "s_server: $hsv handshakes/s"
echo "ratio agent/s_server: $(awk -v a="$ha" -v s="$hsv" 'BEGIN{printf "%.2f", a/s}')"
