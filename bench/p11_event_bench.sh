#!/usr/bin/env bash
# Benchmark of PKCS#11 token events: the agent with one RSA token (SoftHSM2 behind the PKCS#11
# shim, the test PKI's RSA pairs), a python3-websockets peer, and the token pulled out and put
# back ROUNDS times over the shim's control socket; latency from the control line to the
# "device_event_resp" frame, for removal and insertion. Run twice: with the library's blocking
# C_WaitForSlotEvent, and with it answering CKR_FUNCTION_NOT_SUPPORTED (the agent then polls).
# Usage: bench/p11_event_bench.sh [rounds]   (build first; writes build/bench-p11-events/)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ROUNDS=${1:-100}
BIN=$ROOT/build/app/orvadesk
SHIM=$ROOT/build/tools/p11shim/libp11shim.so
PKI=$ROOT/build/testing/pki
[ -x "$BIN" ] && [ -f "$SHIM" ] || { echo "build first: $BIN or $SHIM is missing" >&2; exit 1; }
[ -f "$PKI/.complete" ] || { echo "build first: the test PKI is missing" >&2; exit 1; }
WORK=$ROOT/build/bench-p11-events
rm -rf "$WORK"; mkdir -p "$WORK/hsm/tokens"
PORT=26372
AGENT_PID=
cleanup() { [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT

export SOFTHSM2_CONF=$WORK/hsm/softhsm2.conf
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$WORK/hsm/tokens" > "$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label BenchRSA --so-pin admin1234 --pin demo1234 >/dev/null
softhsm2-util --import "$PKI/keys/rsa-sign.pem" --token BenchRSA --label RSA_CON --id 01 --pin demo1234 >/dev/null
pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label BenchRSA --login --pin demo1234 \
  --write-object "$PKI/certs/rsa-sign.der" --type cert --label RSA_CON --id 01 >/dev/null

run() {
  local mode=$1
  rm -rf "$WORK/machine" "$WORK/user"; mkdir -p "$WORK/machine" "$WORK/user"
  cat > "$WORK/machine/settings.json" <<JSON
{"SOFTWARE\\\\ORVA\\\\OrvaDesk": {"ServicePort": $PORT, "LogEnabled": 0},
 "SOFTWARE\\\\ORVA\\\\OrvaDesk\\\\Bench": {"SDKName": "Bench RSA Kit", "Manufacturer": "OrvaDesk",
   "DefaultSdkType": 2, "CSPName": "Bench CSP", "P11Image": "$SHIM"}}
JSON
  echo "wait $mode" > "$WORK/shim.conf"
  ORVADESK_MACHINE_DIR=$WORK/machine ORVADESK_USER_DIR=$WORK/user P11SHIM_CONTROL=$WORK/ctl.sock \
    P11SHIM_CONFIG=$WORK/shim.conf DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM= "$BIN" > "$WORK/agent-$mode.out" 2>&1 &
  AGENT_PID=$!
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break
    sleep 0.1
  done
  base64 -d "$WORK/user/tls/ca.crt.b64" | openssl x509 -inform DER -out "$WORK/ca.pem"
  echo "== PKCS#11 token event latency ($mode wait), $ROUNDS removals and insertions =="
  /usr/bin/python3 bench/device_event_latency.py $PORT "$WORK/ca.pem" "$WORK/ctl.sock" BenchRSA "$ROUNDS"
  kill "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true
  AGENT_PID=
}
run blocking
run unsupported
