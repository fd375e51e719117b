#!/usr/bin/env bash
# The main job: CamStoreConfig sets up a camera to record onto an encoder's
# iSCSI storage. Builds the tool and the example device (built on the
# library's own server), starts an encoder on 127.0.0.2 and a camera on
# 127.0.0.3 and runs the tool against them twice: once accepted throughout,
# once with the camera refusing the last step.
#   scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# A build of its own without the tests, which need more packages.
readonly build=build/demo
readonly tool=$build/tools/CamStoreConfig/CamStoreConfig
readonly device=$build/examples/zelkit_recording_device
readonly password=demo
readonly span_manager=0x0A360C31

section() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/    /'; }
fail() { echo "demo: $*" >&2; exit 1; }

logs=$(mktemp -d)
device_pids=()
stop_devices() {
  for pid in "${device_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${device_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  device_pids=()
}
trap 'stop_devices; rm -rf "$logs"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

section "Building CamStoreConfig and the example device in $build (the first time takes a while)"
scripts/ensure-packages.sh demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKIT_WERROR=ON -DZELKIT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target CamStoreConfig zelkit_recording_device >/dev/null
echo "done"

# A TCP port that nothing listens on.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_device NAME ADDRESS [OPTION...]: starts it in the background with a
# Zel and an HTTP port, and sets port to the HTTP one.
start_device() {
  local name=$1 address=$2 log=$logs/$1.log zel_port
  shift 2
  zel_port=$(free_port)
  port=$(free_port)
  "$device" "$name" "$address" "$password" --zel "$zel_port" --http "$port" "$@" >"$log" 2>&1 &
  device_pids+=($!)
  local started=
  for _ in $(seq 100); do
    grep -q ' listening on ' "$log" && { started=1; break; }
    kill -0 "${device_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$started" ] || { cat "$log" >&2; fail "the $name did not start"; }
  printf '    %-8s on %s, zel port %s, http port %s, user service, password %s%s\n' \
    "$name" "$address" "$zel_port" "$port" "$password" "${*:+, options: $*}"
}

# run_tool EXPECTED_EXIT_CODE CAMERA_OPTION...: both devices, the tool
# against them, and what each side saw.
run_tool() {
  local expected=$1
  shift
  echo "-- The devices (the example device, built on the library's own server):"
  start_device encoder 127.0.0.2
  local encoder_url=http://service:$password@127.0.0.2:$port
  start_device camera 127.0.0.3 "$@"
  local camera_url=http://service:$password@127.0.0.3:$port
  echo "-- The command (f: format the storage; a port other than 1756 makes the library connect"
  echo "   through the HTTP tunnel):"
  echo "\$ $tool $encoder_url $camera_url f" | indent
  local status=0 output
  output=$("$tool" "$encoder_url" "$camera_url" f) || status=$?
  echo "-- What CamStoreConfig printed (its step names, then its result):"
  printf '%s\n' "$output" | indent
  if [ "$status" -ge 252 ]; then
    echo "   (\"Error on req\" and the step's message are printed without line ends)"
    echo "-- Its exit code: $status, the tool's $((status - 256)) taken modulo 256 by Linux"
  else
    echo "-- Its exit code: $status"
  fi
  stop_devices
  echo "-- What the devices saw (logins, and the requests decoded from their payloads):"
  { grep -hv ' listening on ' "$logs/encoder.log" "$logs/camera.log" || true; } | indent
  [ "$status" -eq "$expected" ] || fail "exit code $status, expected $expected"
}

section "Run 1: encoder and camera accept every request"
run_tool 0
grep -q 'record to 127.0.0.2, format LUN' "$logs/camera.log" || fail "the camera was not told to record"

section "Run 2: the camera refuses the last step, set span mgr, with error 0x41"
run_tool 252 --refuse "$span_manager:0x41"

section "Demo finished: configured in run 1, a refusal reported in run 2"
