#!/usr/bin/env bash
# The demo: builds CORVUS, then inside a private network namespace starts the port
# mapper and the example key-value server, calls the server over UDP and TCP (and UDP
# over IPv6) with the example client, and once more over TLS with certificates it makes
# for the run, lists the port mapper's table, and stops everything it started.
#
#   scripts/demo.sh                   installs what is missing, builds, runs the demo
#   scripts/demo.sh --no-build DIR    runs the demo with the programs already in DIR/bin
#   scripts/demo.sh --help            prints this usage
#
# Nothing leaves the namespace: its only interface is its own loopback, so port 111
# there is free and the machine's real network is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

inside() {
    local bin=$1 uid=$2 gid=$3
    work=$(mktemp -d)
    pids=()
    # Newest first: the server withdraws its mapping from the port mapper as it stops.
    stop_all() {
        local i
        for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
            kill -TERM "${pids[i]}" 2>/dev/null || true
            wait "${pids[i]}" 2>/dev/null || true
        done
        pids=()
    }
    trap 'stop_all; rm -rf "$work"' EXIT
    ip link set lo up

    # Waits up to 5 s for a line in a log.
    wait_for() {
        local file=$1 text=$2 i
        for i in $(seq 50); do
            grep -q "$text" "$file" 2>/dev/null && return 0
            sleep 0.1
        done
        echo "demo: '$text' did not appear in $file:" >&2
        cat "$file" >&2
        return 1
    }

    echo "== making a CA and certificates for the server and the client (openssl req)"
    make_certificates "$work/tls"

    echo "== starting corvus-portmapper (port 111, inside the namespace)"
    "$bin/corvus-portmapper" --verbose >"$work/portmapper.log" 2>&1 &
    pids+=($!)
    wait_for "$work/portmapper.log" "serving program 100000"
    head -n 1 "$work/portmapper.log"

    # TLS is optional on its TCP transports: clients in clear are served too. With
    # --tls-ca a TLS client must show a certificate of that CA.
    echo "== starting kv_server (registers udp, tcp, udp6 and tcp6; offers TLS on tcp, tcp6)"
    "$bin/kv_server" --tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key" \
        --tls-ca "$work/tls/ca.pem" >"$work/server.log" 2>&1 &
    pids+=($!)
    wait_for "$work/server.log" "kv_server: serving program"
    wait_for "$work/server.log" "kv_server: IPv6: "
    head -n 2 "$work/server.log"

    echo "== corvus-info list"
    "$bin/corvus-info" list
    # The client's UNIX credentials carry the uid and gid of the user who ran the demo,
    # as the credential's 16-bit signed integers (65534, nobody, shows as -2).
    echo "== kv_client udp"
    env "UNIX.UID=$uid" "UNIX.GID=$gid" "$bin/kv_client" udp
    echo "== kv_client tcp"
    env "UNIX.UID=$uid" "UNIX.GID=$gid" "$bin/kv_client" tcp
    # Over IPv6: kv_server serves udp6 and tcp6 too, and the port mapper answers on ::1,
    # where the client finds the port with RFC 1833 GETADDR.
    if grep -q "kv_server: IPv6: serving" "$work/server.log"; then
        echo "== kv_client udp6 (::1)"
        env "UNIX.UID=$uid" "UNIX.GID=$gid" "$bin/kv_client" udp6
    else
        echo "== no IPv6 on this host: kv_client udp6 left out"
    fi
    # An id that does not fit 16 bits is sent as nobody (-2), never as its low 16 bits:
    # 65536 would have been root.
    echo "== kv_client udp with UNIX.UID=65536, an id beyond 16 bits"
    env "UNIX.UID=65536" "UNIX.GID=$gid" "$bin/kv_client" udp >/dev/null
    echo "the server saw: $(grep 'KEYS from' "$work/server.log" | tail -n 1)"
    echo "== corvus-info ping udp 127.0.0.1 536871169"
    "$bin/corvus-info" ping udp 127.0.0.1 536871169
    echo "== corvus-info ping tcp 127.0.0.1 536871169 1"
    "$bin/corvus-info" ping tcp 127.0.0.1 536871169 1
    echo "== corvus-info ping --tls-probe tcp 127.0.0.1 536871169 1"
    "$bin/corvus-info" ping --tls-probe tcp 127.0.0.1 536871169 1
    # The server's certificate must chain to the demo's CA and name 127.0.0.1; the
    # client's own certificate is what the server logs beside the UNIX credential.
    echo "== kv_client tcp over TLS (--tls-ca ca.pem --tls-cert client.pem --tls-key client.key)"
    env "UNIX.UID=$uid" "UNIX.GID=$gid" "$bin/kv_client" tcp 127.0.0.1 \
        --tls-ca "$work/tls/ca.pem" --tls-cert "$work/tls/client.pem" \
        --tls-key "$work/tls/client.key"
    echo "the server saw: $(grep 'KEYS from' "$work/server.log" | tail -n 1)"

    echo "== stopping what the demo started"
    stop_all
    echo "== what kv_server printed"
    cat "$work/server.log"
    echo "== what corvus-portmapper logged (caller, procedure, outcome)"
    cat "$work/portmapper.log"
    rm -rf "$work/tls"
    echo "== certificates removed"
    echo "== demo done"
}

# A CA, and certificates it signs for the server (named localhost and 127.0.0.1) and for
# a client, each with a new P-256 key, valid for a day: enough for a run, never for a
# deployment (see corvus-tls(7)). Leaf certificates say CA:FALSE, which openssl req
# -x509 would otherwise not write.
make_certificates() {
    local dir=$1
    local new=(-x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1)
    local leaf=(-CA "$dir/ca.pem" -CAkey "$dir/ca.key" -addext basicConstraints=critical,CA:FALSE)
    mkdir -p "$dir"
    if ! {
        openssl req "${new[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
            -subj "/CN=CORVUS demo CA" -addext basicConstraints=critical,CA:TRUE \
            -addext keyUsage=critical,keyCertSign,cRLSign &&
            openssl req "${new[@]}" "${leaf[@]}" -keyout "$dir/server.key" -out "$dir/server.pem" \
                -subj "/CN=localhost" -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
                -addext extendedKeyUsage=serverAuth &&
            openssl req "${new[@]}" "${leaf[@]}" -keyout "$dir/client.key" -out "$dir/client.pem" \
                -subj "/CN=demo client" -addext extendedKeyUsage=clientAuth
    } 2>"$dir/openssl.log"; then
        echo "demo: openssl could not make the certificates:" >&2
        cat "$dir/openssl.log" >&2
        return 1
    fi
    echo "made in $dir: ca.pem, server.pem (localhost, 127.0.0.1), client.pem, their keys"
}

usage() {
    echo "usage: scripts/demo.sh [--no-build DIR] [--help]"
}

if [ "${1:-}" = --inside ]; then
    inside "$2" "$3" "$4"
    exit 0
fi

case "${1:-}" in
--help | -h)
    usage
    echo
    echo "Builds CORVUS (installing what a fresh Debian machine lacks), then inside a"
    echo "private network namespace runs corvus-portmapper, the example kv_server, the"
    echo "example client over UDP, TCP and TLS (certificates made for the run with"
    echo "openssl req, removed after) and corvus-info, and stops them again."
    echo
    echo "  --no-build DIR   use the programs already built in DIR/bin"
    echo "  --help           this text"
    exit 0
    ;;
--no-build)
    if [ $# -ne 2 ]; then
        echo "demo: --no-build needs the build folder (one holding bin/)" >&2
        usage >&2
        exit 2
    fi
    if [ ! -d "$2/bin" ]; then
        echo "demo: $2/bin is not a folder" >&2
        usage >&2
        exit 2
    fi
    ;;
"") ;;
*)
    echo "demo: unknown argument '$1'" >&2
    usage >&2
    exit 2
    ;;
esac

if [ "${1:-}" = --no-build ]; then
    build=$2
else
    scripts/setup.sh
    cmake --preset default >/dev/null
    cmake --build --preset default --target corvus-portmapper corvus-info kv_server kv_client
    build=build/default
fi
bin=$(cd "$build/bin" && pwd)

# A namespace of its own, also when the caller is already in one: as root a new
# network namespace, otherwise a user namespace with it (unshare -rn).
if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
exec unshare "${flags[@]}" bash "$0" --inside "$bin" "$(id -u)" "$(id -g)"
