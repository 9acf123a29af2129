#!/usr/bin/env bash
# Load on the collaboration socket: starts `tql run` on a scratch directory, raises the open
# file limit, runs bench_ws_load (fan-out, hot document, idle capacity) against it and stops it.
# Usage: bench/ws_load.sh BUILD [bench_ws_load options, e.g. --full or --scenario fanout]
set -euo pipefail
source "$(dirname "$0")/../scripts/start-tql"
build=${1:-build-bench}
shift || true
tql="$build/tql"
tool="$build/bench_ws_load"
[ -x "$tql" ] && [ -x "$tool" ] || { echo "no $tql or $tool"; exit 1; }

# 10,000 sockets on each side, plus the server's own files.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d)
cleanup() {
  [ -n "${server_pid:-}" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Every client comes from 127.0.0.1: the per-address cap is off for the run.
cat >"$dir/config.toml" <<CONF
[server]
max_ws_connections_per_ip = 0
CONF

start_tql "$tql" "$dir"

status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/ws" || true)
if [ "$status" = 404 ]; then
  echo "/ws is not served by this build; skipping"
  exit 0
fi

echo "-- $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run"
"$tool" --port "$port" --dir "$dir" --pid "$server_pid" "$@"
grep -E "ERROR|panic" "$dir/err" | head -5 || true
