#!/usr/bin/env bash
# Measures the cost of one Negotiate round (bench/negotiate_cost.cpp) on loopback, in a
# private network namespace: a realm of its own (krb5kdc with a database made by
# kdb5_util, the user alice and HTTP/localhost, a keytab from kadmin.local, a ticket from
# kinit into a private cache) and Apache with mod_auth_gssapi serving one file both under
# Negotiate and plainly. Builds the program against the library of BUILD (default
# build/base, built beforehand) and prints its table.
#   bench/negotiate_cost.sh [ROUNDS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/lib.sh"
BUILD=${BUILD:-$ROOT/build/base}

if [ "${1:-}" != "--inside" ]; then
    install_packages g++ libkrb5-dev krb5-kdc krb5-admin-server krb5-user apache2 \
        libapache2-mod-auth-gssapi iproute2 util-linux
    exec bash -c '. "$0/scripts/lib.sh"; in_private_netns "$0/bench/negotiate_cost.sh" --inside "$@"' \
        "$ROOT" "$@"
fi
shift
ROUNDS=${1:-200}
DIR=$(mktemp -d /tmp/qz-negotiate-cost.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$DIR"
}
trap cleanup EXIT

g++ -O2 -std=c++17 "$ROOT/bench/negotiate_cost.cpp" -I"$ROOT/src" -L"$BUILD" -lqzhttp \
    -Wl,-rpath,"$BUILD" -o "$DIR/negotiate_cost"

# The namespace is private: fixed ports are free.
KDC_PORT=8088
WEB_PORT=18080
export KRB5_CONFIG=$DIR/krb5.conf KRB5_KDC_PROFILE=$DIR/kdc.conf KRB5RCACHETYPE=none
export KRB5CCNAME=FILE:$DIR/alice.cc
cat >"$KRB5_CONFIG" <<CONF
[libdefaults]
  default_realm = QZ.TEST
  dns_lookup_kdc = false
  rdns = false
  dns_canonicalize_hostname = false
  udp_preference_limit = 1
[realms]
QZ.TEST = {
  kdc = 127.0.0.1:$KDC_PORT
}
CONF
cat >"$KRB5_KDC_PROFILE" <<CONF
[kdcdefaults]
  kdc_listen = 127.0.0.1:$KDC_PORT
  kdc_tcp_listen = 127.0.0.1:$KDC_PORT
[realms]
QZ.TEST = {
  database_name = $DIR/principal
  key_stash_file = $DIR/stash
  acl_file = $DIR/kadm5.acl
}
[logging]
  kdc = FILE:$DIR/kdc.log
CONF
: >"$DIR/kadm5.acl"
kdb5_util -r QZ.TEST create -s -P qz-master-key >/dev/null
kadmin.local -r QZ.TEST -q "addprinc -pw alice-secret alice" >/dev/null 2>&1
kadmin.local -r QZ.TEST -q "addprinc -randkey HTTP/localhost" >/dev/null 2>&1
kadmin.local -r QZ.TEST -q "ktadd -k $DIR/http.keytab HTTP/localhost" >/dev/null 2>&1
chmod 644 "$DIR/http.keytab"
krb5kdc -n -r QZ.TEST -P "$DIR/kdc.pid" &
PIDS+=($!)

mkdir -p "$DIR/www/private"
head -c 10000 /dev/urandom >"$DIR/www/file.bin"
cp "$DIR/www/file.bin" "$DIR/www/private/file.bin"
MODULES=/usr/lib/apache2/modules
cat >"$DIR/apache.conf" <<CONF
LoadModule mpm_event_module $MODULES/mod_mpm_event.so
LoadModule authn_core_module $MODULES/mod_authn_core.so
LoadModule authz_core_module $MODULES/mod_authz_core.so
LoadModule authz_user_module $MODULES/mod_authz_user.so
LoadModule auth_gssapi_module $MODULES/mod_auth_gssapi.so
ServerRoot "$DIR"
ServerName localhost
DefaultRuntimeDir "$DIR"
Mutex file:$DIR default
PidFile "$DIR/apache.pid"
ErrorLog "$DIR/error.log"
User www-data
Group www-data
DocumentRoot "$DIR/www"
Listen 127.0.0.1:$WEB_PORT
KeepAlive On
MaxKeepAliveRequests 0
<Location "/private/">
AuthType GSSAPI
AuthName "qz negotiate"
GssapiCredStore keytab:$DIR/http.keytab
GssapiAllowedMech krb5
GssapiConnectionBound On
Require valid-user
</Location>
CONF
apache2 -f "$DIR/apache.conf" -DFOREGROUND &
PIDS+=($!)
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$WEB_PORT) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/$KDC_PORT) 2>/dev/null && break
    sleep 0.1
done
echo alice-secret | kinit alice >/dev/null
"$DIR/negotiate_cost" "http://localhost:$WEB_PORT/private/file.bin" \
    "http://localhost:$WEB_PORT/file.bin" "$ROUNDS"
