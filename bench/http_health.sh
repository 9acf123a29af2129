#!/usr/bin/env bash
# GET /health on the running server with wrk (64 connections), then an nginx static 200 on
# the same machine for comparison. Installs wrk and nginx through apt when missing.
set -euo pipefail
source "$(dirname "$0")/../scripts/start-tql"
build=${1:-build-bench}
tql="$build/tql"
[ -x "$tql" ] || { echo "no $tql"; exit 1; }
for pkg in wrk nginx; do
  if ! command -v "$pkg" >/dev/null 2>&1 && ! [ -x "/usr/sbin/$pkg" ]; then
    (apt-get install -y "$pkg" >/dev/null 2>&1 || sudo apt-get install -y "$pkg" >/dev/null 2>&1) || echo "could not install $pkg"
  fi
done
command -v wrk >/dev/null 2>&1 || { echo "wrk is not available; skipping"; exit 0; }

dir=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "${server_pid:-}" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

start_tql "$tql" "$dir"
threads=${WRK_THREADS:-4}
run_wrk() {  # label url -> prints wrk's summary, keeps req/s and p99 in $rps and $p99
  echo "-- $1, 64 connections, $threads wrk threads"
  wrk -t"$threads" -c64 -d"${WRK_SECONDS:-10}"s --latency "$2" >"$dir/wrk.out"
  grep -E "Requests/sec|99%|Latency|Socket errors|Non-2xx" "$dir/wrk.out"
  rps=$(awk '/Requests\/sec/ {print $2}' "$dir/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$dir/wrk.out")
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_wrk "tql GET /health" "http://127.0.0.1:$port/health"
tql_rps=$rps tql_p99=$p99
nginx_rps="-" nginx_p99="-"

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ -x "$nginx_bin" ]; then
  mkdir -p "$dir/nginx/logs"
  cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  server { listen 127.0.0.1:18765; location / { return 200 '{"status":"ok"}'; } }
}
CONF
  "$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
  nginx_pid=$!
  sleep 0.5
  run_wrk "nginx static 200" "http://127.0.0.1:18765/"
  nginx_rps=$rps nginx_p99=$p99
else
  echo "nginx is not available; no comparison"
fi
printf '\n%-24s %14s %10s\n' "GET, 64 connections" "requests/s" "p99"
printf '%-24s %14s %10s\n' "tql /health" "$tql_rps" "$tql_p99" "nginx static 200" "$nginx_rps" "$nginx_p99"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
