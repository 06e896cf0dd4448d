#!/bin/sh
# Builds the package from the build folder, unpacks it into a private root and runs what a
# user would: the decoder found in the plug-in folder the package fills (and nowhere else),
# and the headless demo station started from the unpacked programs.
# Usage: package_smoke.sh SOURCE_DIR BUILD_DIR
set -eu
source_dir=$1
build_dir=$2
for tool in dpkg-deb dpkg-shlibdeps gst-inspect-1.0; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
work=$(mktemp -d)
station=
cleanup() {
  [ -n "$station" ] && kill -KILL "$station" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
deb=$("$source_dir/scripts/package" "$build_dir" "$work/out" 2>"$work/package.log") || { cat "$work/package.log"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -f "$deb" Depends | grep -q libgstreamer1.0-0 || { echo "no runtime dependencies declared"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
plugins=$work/root/usr/lib/$multiarch/gstreamer-1.0
for f in lib/systemd/system/vantry.service usr/share/applications/vantry.desktop usr/lib/sysusers.d/vantry.conf; do
  [ -f "$work/root/$f" ] || { echo "missing $f"; exit 1; }
done
# Only the unpacked system folder and a fresh registry: no build folder, no GST_PLUGIN_PATH.
unset GST_PLUGIN_PATH
export GST_REGISTRY="$work/registry.bin"
GST_PLUGIN_SYSTEM_PATH="$plugins:/usr/lib/$multiarch/gstreamer-1.0" gst-inspect-1.0 vxdec >"$work/inspect.log" 2>&1 \
  || { cat "$work/inspect.log"; echo "gst-inspect-1.0 does not find vxdec"; exit 1; }
# The station from the unpacked files, as "vantry" in /usr/bin resolves it.
export VANTRY_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GST_PLUGIN_SYSTEM_PATH="$plugins:/usr/lib/$multiarch/gstreamer-1.0"
"$work/root/usr/bin/vantry" --headless --demo >"$work/station.log" 2>&1 &
station=$!
i=0
until grep -q "Vantry starts." "$work/station.log" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 300 ] || ! kill -0 "$station" 2>/dev/null; then
    cat "$work/station.log"
    echo "the packaged station did not start"
    exit 1
  fi
  sleep 0.1
done
kill -TERM "$station"
wait "$station" || { cat "$work/station.log"; echo "the packaged station did not stop cleanly"; exit 1; }
station=
echo "package works from its files"
