#!/usr/bin/env bash
# GET /api/server/version over TLS keep-alive (wrk, 2 threads, 64 connections,
# 10 s) against korserver, and against nginx serving the same reply bytes with
# the same certificate in the same run. Prints both rates and their ratio.
# Runs inside a private network namespace; builds korserver (release) first.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" != --inside ]]; then
  scripts/install-deps
  scripts/build release >/dev/null
  exec scripts/netns-run "$0" --inside
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
token=$(openssl rand -hex 16)
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

cat >"$work/korserver.conf" <<JSON
{"listen-port": 18443, "db-engine": "sqlite", "db-file": "$work/korsrv.db", "media-dir": "$work/",
 "tls-cert": "$work/cert.pem", "tls-key": "$work/key.pem", "api-token": "$token", "mq-server": "127.0.0.1"}
JSON
build/release/src/main/korserver --config "$work/korserver.conf" >/dev/null 2>&1 &

cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:18444 ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    keepalive_requests 1000000;
    location = /api/server/version {
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Credentials "true" always;
      add_header Access-Control-Allow-Headers "Origin, Content-Type, Accept, token" always;
      add_header Access-Control-Allow-Methods "POST, GET, PUT" always;
      return 200 '{"data":"1.1.1\\\\n","msg":"","status":0}';
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &

for port in 18443 18444; do
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$port/api/server/version" && break
    sleep 0.1
  done
done
a=$(curl -sk -H "token: $token" https://127.0.0.1:18443/api/server/version)
b=$(curl -sk https://127.0.0.1:18444/api/server/version)
[[ "$a" == "$b" ]] || { echo "replies differ: $a vs $b" >&2; exit 1; }

rate() {
  wrk -t2 -c64 -d10s -H "token: $token" "https://127.0.0.1:$1/api/server/version" |
    awk '/Requests\/sec/ {print $2}'
}
kor=$(rate 18443)
ngx=$(rate 18444)
echo "version over TLS keep-alive: korserver $kor req/s, nginx $ngx req/s, ratio $(awk -v a="$kor" -v b="$ngx" 'BEGIN {printf "%.2f", a / b}')"
