#!/usr/bin/env bash
# A TLS server that is never the bottleneck, for the transport benches and the HTTP/2 tests:
# Debian's nginx on 127.0.0.1, the test fabric's certificate (ECDSA P-256, signed by the test
# CA), every POST answered 200 with a small JSON body, one access-log line per request
# (method, path, status, connection serial, request number on it, protocol).
#   PORT     HTTP/1.1 only
#   PORT+1   HTTP/2 offered through ALPN (and HTTP/1.1)
# On both, paths under /delay/ are answered after 100 ms (a fabric far away), and paths under
# /busy/ get 503. MIRVO_BENCH_KEEPALIVE_REQUESTS: requests per connection before nginx closes it
# (over HTTP/2 a GOAWAY; default 10,000,000).
#   bench/nginx.sh start DIR PORT    (DIR/certs must hold the fabric's good.pem/good.key)
#   bench/nginx.sh stop DIR
set -euo pipefail
. "$(dirname "$0")/../tools/common.sh"

cmd=${1:?usage: nginx.sh start DIR PORT | stop DIR}
dir=${2:?usage: nginx.sh start DIR PORT | stop DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case "$cmd" in
start)
    port=${3:?usage: nginx.sh start DIR PORT}
    echo_module=/usr/share/nginx/modules/ngx_http_echo_module.so
    if [ ! -x /usr/sbin/nginx ] || [ ! -f "$echo_module" ]; then
        log "installing nginx-light and its echo module"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx-light libnginx-mod-http-echo >/dev/null \
            || { as_root apt-get update -q >/dev/null && as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx-light libnginx-mod-http-echo >/dev/null; }
    fi
    certs=${MIRVO_BENCH_CERTS:-$MIRVO_FABRIC_DIR/certs}
    [ -f "$certs/good.pem" ] || { echo "no certificates in $certs (start the test fabric once)" >&2; exit 1; }
    mkdir -p "$dir/tmp"
    locations='
        location / {
            default_type application/json;
            return 200 '"'"'{"status":"accepted"}'"'"';
        }
        location /delay/ {
            default_type application/json;
            echo_read_request_body;
            echo_sleep 0.1;
            echo '"'"'{"status":"accepted"}'"'"';
        }
        location /busy/ {
            return 503;
        }'
    cat >"$dir/nginx.conf" <<CONF
load_module $echo_module;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    log_format bench '\$request_method \$uri \$status \$connection \$connection_requests \$server_protocol';
    access_log $dir/access.log bench buffer=256k flush=1s;
    client_body_temp_path $dir/tmp;
    proxy_temp_path $dir/tmp;
    fastcgi_temp_path $dir/tmp;
    uwsgi_temp_path $dir/tmp;
    scgi_temp_path $dir/tmp;
    keepalive_requests ${MIRVO_BENCH_KEEPALIVE_REQUESTS:-10000000};
    keepalive_timeout 120s;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $certs/good.pem;
        ssl_certificate_key $certs/good.key;
        ssl_protocols TLSv1.2 TLSv1.3;
$locations
    }
    server {
        listen 127.0.0.1:$((port + 1)) ssl http2;
        ssl_certificate $certs/good.pem;
        ssl_certificate_key $certs/good.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        http2_max_concurrent_streams 256;
$locations
    }
}
CONF
    : >"$dir/access.log"
    /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log"
    # Up to 30 s: a busy machine may take seconds to start it.
    for _ in $(seq 300); do
        curl -sk -o /dev/null "https://127.0.0.1:$port/" && { log "nginx on 127.0.0.1:$port (pid $(cat "$dir/nginx.pid"))"; exit 0; }
        sleep 0.1
    done
    echo "nginx did not answer on $port (see $dir/error.log)" >&2
    exit 1
    ;;
stop)
    if [ -f "$dir/nginx.pid" ]; then
        pid=$(cat "$dir/nginx.pid")
        if grep -q nginx "/proc/$pid/cmdline" 2>/dev/null; then
            kill -QUIT "$pid"
            # It writes out its buffered access log as it ends: wait for that (up to 30 s).
            for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        fi
        rm -f "$dir/nginx.pid"
    fi
    ;;
*) echo "usage: nginx.sh start DIR PORT | stop DIR" >&2; exit 2 ;;
esac
