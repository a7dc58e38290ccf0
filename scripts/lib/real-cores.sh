# The real programs of the tunnel tests, pinned in this one place: the sing-box core (the newest
# stable release the Go module proxy serves, and the oldest release we support) and the
# independent VLESS server (Xray-core). scripts/setup builds them with `go install` into
# build/real-core; CMake reads the same pins (cmake/real_core.cmake).
#
# Xray's release tags (v26.x) do not match its module path's major version, so its release is
# named by the module version the proxy lists for it: v1.260327.0 is Xray 26.3.27.

SING_BOX_NEWEST=1.14.1
SING_BOX_OLDEST=1.12.25
XRAY_MODULE_VERSION=v1.260327.0
XRAY_RELEASE=26.3.27

# The tags of the core's own release builds; Windows adds purego, as its release does.
SING_BOX_TAGS=with_gvisor,with_quic,with_utls,with_clash_api,badlinkname,tfogo_checklinkname0
SING_BOX_WINDOWS_TAGS=$SING_BOX_TAGS,with_purego

# build/real-core/<name>/<program>, one folder a build.
real_core_dir() { echo "$1/build/real-core"; }
sing_box_linux() { echo "$(real_core_dir "$1")/sing-box-$2-linux/sing-box"; }
sing_box_windows() { echo "$(real_core_dir "$1")/sing-box-$2-windows/sing-box.exe"; }
xray_linux() { echo "$(real_core_dir "$1")/xray-$XRAY_RELEASE-linux/xray"; }
