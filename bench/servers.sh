# Loopback servers of the benchmark (sourced by scripts/bench and bench/profile).
# bench_servers_start BENCH_BINARY WORKDIR: writes the bodies into WORKDIR/www,
# makes a throw-away CA and a server certificate for 127.0.0.1 in WORKDIR/tls, starts
# nginx (origin, http and https), squid (HTTP proxy) and the benchmark's own slow origin
# (`BENCH trickle PORT`: a byte every 250 ms to each of up to 10 000 connections) on free
# loopback ports, and sets ORIGIN_PORT, TLS_PORT, PROXY_PORT, TRICKLE_PORT, CA_FILE,
# NGINX_PID, SQUID_PID and TRICKLE_PID. The origin takes uploads (PUT) under /upload/.
# bench_servers_stop stops them by PID and waits for them. All run as children of the
# calling shell.

bench_wait_port() {  # port: waits up to 10 s for a listener on 127.0.0.1:port
    local i
    for i in $(seq 1 200); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "nothing listens on 127.0.0.1:$1" >&2
    return 1
}

bench_tls_files() {  # dir: dir/tls/ca.pem, and server.pem + server.key signed by it
    local t=$1/tls
    mkdir -p "$t"
    # ECDSA P-256 keys, as many public sites use; one day is enough for one run.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
        -subj "/CN=qzhttp bench CA" -keyout "$t/ca.key" -out "$t/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$t/server.key" -out "$t/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' \
        >"$t/server.ext"
    openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" \
        -CAcreateserial -days 1 -extfile "$t/server.ext" -out "$t/server.pem" 2>/dev/null
}

bench_nginx_conf() {  # dir port tls_port closed_port (where nothing listens)
    cat <<EOF
worker_processes 1;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $1/nginx/body;
    proxy_temp_path $1/nginx/proxy;
    fastcgi_temp_path $1/nginx/fastcgi;
    uwsgi_temp_path $1/nginx/uwsgi;
    scgi_temp_path $1/nginx/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$2;
        root $1/www;
        # An (empty) addition after the body drops the length, so nginx sends the file
        # with the chunked coding; read through 32 KiB buffers, it comes in 32 KiB chunks.
        location /chunked/ {
            alias $1/www/;
            addition_types *;
            add_after_body /empty;
            sendfile off;
            output_buffers 2 32k;
        }
        # Uploads of any size: nginx reads the whole body into one buffer in memory
        # before it passes the request on, here to a port where nothing listens; the
        # refused connection becomes a 200 whose body is the length of the request read.
        location /upload/ {
            client_max_body_size 0;
            client_body_buffer_size 256m;
            client_body_in_single_buffer on;
            proxy_pass http://127.0.0.1:$4;
            error_page 502 = @uploaded;
            error_log $1/nginx/upload.log crit;
        }
        location @uploaded {
            default_type text/plain;
            return 200 "\$request_length\n";
        }
    }
    server {
        listen 127.0.0.1:$3 ssl;
        root $1/www;
        ssl_certificate $1/tls/server.pem;
        ssl_certificate_key $1/tls/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
    }
}
EOF
}

bench_squid_conf() {  # dir port
    cat <<EOF
http_port 127.0.0.1:$2
http_access allow all
cache deny all
cache_mem 0 MB
icp_port 0
htcp_port 0
pinger_enable off
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
pid_filename $1/squid/squid.pid
cache_log $1/squid/cache.log
access_log none
coredump_dir $1/squid
EOF
    # Started as root, squid drops to this user, which must own its log directory.
    if [ "$(id -u)" = 0 ]; then echo "cache_effective_user proxy"; fi
}

bench_servers_start() {  # bench_binary workdir
    local bin=$1 dir=$2
    mkdir -p "$dir/www" "$dir/nginx" "$dir/squid"
    "$bin" make-files "$dir/www"
    : >"$dir/www/empty"
    chmod -R a+rX "$dir"
    if [ "$(id -u)" = 0 ]; then chown proxy "$dir/squid"; fi
    bench_tls_files "$dir"
    CA_FILE=$dir/tls/ca.pem
    ORIGIN_PORT=$("$bin" free-port)
    TLS_PORT=$("$bin" free-port)
    # Free now, and left unbound: the upload location proxies to it.
    local closed_port
    closed_port=$("$bin" free-port)
    bench_nginx_conf "$dir" "$ORIGIN_PORT" "$TLS_PORT" "$closed_port" >"$dir/nginx/nginx.conf"
    # The buffer of a 256 MiB upload comes from the heap and stays there for the next
    # one (no mmap, no trim): a fresh mapping's page faults each time made nginx, not
    # the client, set the pace, at less than half the speed.
    GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967296 \
        nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" \
        -g 'daemon off;' </dev/null >"$dir/nginx/stdout.log" 2>&1 &
    NGINX_PID=$!
    PROXY_PORT=$("$bin" free-port)
    bench_squid_conf "$dir" "$PROXY_PORT" >"$dir/squid/squid.conf"
    squid -N -f "$dir/squid/squid.conf" -n "qzbench$$" </dev/null >"$dir/squid/stdout.log" 2>&1 &
    SQUID_PID=$!
    # 10 000 connections to the slow origin at once: a deeper accept queue than the
    # default 4096 keeps the kernel from dropping SYNs (each would cost a 1 s retransmit).
    # The limit is read at listen(), and belongs to this network namespace alone.
    if [ "$(sysctl -n net.core.somaxconn)" -lt 16384 ]; then
        sysctl -qw net.core.somaxconn=16384 2>/dev/null || true
    fi
    TRICKLE_PORT=$("$bin" free-port)
    "$bin" trickle "$TRICKLE_PORT" </dev/null >"$dir/trickle.log" 2>&1 &
    TRICKLE_PID=$!
    bench_wait_port "$ORIGIN_PORT" && bench_wait_port "$TLS_PORT" &&
        bench_wait_port "$PROXY_PORT" && bench_wait_port "$TRICKLE_PORT"
}

bench_servers_stop() {
    local pid
    for pid in ${NGINX_PID:-} ${SQUID_PID:-} ${TRICKLE_PID:-}; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in ${NGINX_PID:-} ${SQUID_PID:-} ${TRICKLE_PID:-}; do
        wait "$pid" 2>/dev/null || true
    done
    NGINX_PID=
    SQUID_PID=
    TRICKLE_PID=
}
