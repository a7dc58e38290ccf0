# Sourced by the scripts that run the real tunnel core against the loopback world: a real VLESS
# server (the Linux Xray-core of build/real-core) on 127.0.0.1 in front of a running world server.
# Its VLESS REALITY inbound (flow xtls-rprx-vision) borrows the TLS handshake of the world's direct
# port, and its only outbound sends every tunnelled connection to the world's tunnel port, so the
# world answers as the far end of the VPN whatever host the core asked for. The keys, the user id
# and the short id are made for each start; the tests read them, with the port, from vless.json in
# the world's folder.

# The host the core names in its REALITY handshake: one of the world's own hosts, so the borrowed
# handshake is the world's certificate for that name.
xray_loopback_server_name=www.youtube.com
xray_loopback_pid=

# A TCP port on 127.0.0.1 that nothing listens on now.
xray_loopback_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# One value of `xray x25519`'s output, by the label before its colon.
xray_loopback_key() { # <output> <label>
    sed -n "s/^$2: *//p" <<<"$1"
}

# Starts the server: <xray program> <world folder>, the world's ports.json already written. On
# success vless.json in the world folder names {"port","public_key","uuid","short_id",
# "server_name"} and xray_loopback_pid the server; its output goes to xray-output.txt there.
# Fails, saying why, when the program is missing or the server does not listen.
xray_loopback_start() {
    local xray=$1 world=$2
    if [ ! -x "$xray" ]; then
        echo "xray-loopback: no Xray-core at $xray (scripts/build-real-cores builds it)" >&2
        return 1
    fi
    local ports direct tunnel
    ports=$(cat "$world/ports.json")
    direct=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["direct"])' "$ports")
    tunnel=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["tunnel"])' "$ports")
    local keys private_key public_key uuid short_id port
    keys=$("$xray" x25519) || return 1
    private_key=$(xray_loopback_key "$keys" PrivateKey)
    # Older releases label the public half "Public key", newer ones "Password (PublicKey)".
    public_key=$(xray_loopback_key "$keys" 'Password (PublicKey)')
    [ -n "$public_key" ] || public_key=$(xray_loopback_key "$keys" 'Public key')
    if [ -z "$private_key" ] || [ -z "$public_key" ]; then
        echo "xray-loopback: cannot read the keys from \`xray x25519\`: $keys" >&2
        return 1
    fi
    uuid=$("$xray" uuid) || return 1
    short_id=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    port=$(xray_loopback_free_port)
    cat >"$world/xray.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{
    "listen": "127.0.0.1", "port": $port, "protocol": "vless",
    "settings": {"clients": [{"id": "$uuid", "flow": "xtls-rprx-vision"}], "decryption": "none"},
    "streamSettings": {
      "network": "tcp", "security": "reality",
      "realitySettings": {
        "target": "127.0.0.1:$direct", "serverNames": ["$xray_loopback_server_name"],
        "privateKey": "$private_key", "shortIds": ["$short_id"]
      }
    }
  }],
  "outbounds": [{"protocol": "freedom", "settings": {"redirect": "127.0.0.1:$tunnel"}}]
}
EOF
    "$xray" run -c "$world/xray.json" >"$world/xray-output.txt" 2>&1 </dev/null &
    xray_loopback_pid=$!
    local _
    for _ in $(seq 300); do
        kill -0 "$xray_loopback_pid" 2>/dev/null || break
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            cat >"$world/vless.json" <<EOF
{"port": $port, "public_key": "$public_key", "uuid": "$uuid", "short_id": "$short_id", "server_name": "$xray_loopback_server_name"}
EOF
            return 0
        fi
        sleep 0.1
    done
    echo "xray-loopback: Xray-core did not listen on 127.0.0.1:$port: $(cat "$world/xray-output.txt")" >&2
    xray_loopback_stop
    return 1
}

# Ends the server this script started, if any.
xray_loopback_stop() {
    [ -n "$xray_loopback_pid" ] || return 0
    kill "$xray_loopback_pid" 2>/dev/null || true
    wait "$xray_loopback_pid" 2>/dev/null || true
    xray_loopback_pid=
}
