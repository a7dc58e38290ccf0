# The demos' geolocation follows the tunnel, so the disconnected picture shows the user's own place
# and the connected one the VPN server's. Sourced by scripts/demo and scripts/demo-windows.
#
#   demo_geolocation_follows_core WORLD_DIR CORE_PATTERN &
#
# While a process whose command line matches CORE_PATTERN (pgrep -f) runs, the world's geolocation
# answers as the VPN server in Germany (in English, as the real service does without a language,
# and a little slowly so that connecting can be seen). Otherwise the rules file holds no rule for
# it and the world gives its own direct answer: the user's place in Russia. The stand-in core
# reaches the world's direct port as the system route does, so without this switch both answers
# would be the same. The core starts before connect's route check asks, so the check sees Germany.

demo_geolocation_poll=0.05

demo_write_geolocation() { # WORLD_DIR tunnel|own
    local world=$1
    if [ "$2" = tunnel ]; then
        cat >"$world/behaviour.json.tmp" <<'JSON'
{"rules": [{"host": "ipwho.is", "path": "/", "delay_ms": 1200,
            "json": {"ip": "203.0.113.40", "success": true, "country": "Germany", "country_code": "DE",
                     "city": "Frankfurt am Main"}}]}
JSON
    else
        printf '{"rules": []}\n' >"$world/behaviour.json.tmp"
    fi
    mv "$world/behaviour.json.tmp" "$world/behaviour.json"
}

demo_geolocation_follows_core() { # WORLD_DIR CORE_PATTERN
    local world=$1 pattern=$2 shown="" now
    while :; do
        now=own
        if pgrep -f -- "$pattern" >/dev/null 2>&1; then now=tunnel; fi
        if [ "$now" != "$shown" ]; then
            demo_write_geolocation "$world" "$now"
            shown=$now
        fi
        sleep "$demo_geolocation_poll"
    done
}
