#!/usr/bin/env bash
# The station's H.264 recording against Motion's (Debian package motion), side by side in the
# same run: four cameras of 640x480 at 30 pictures a second, recording round the clock with
# motion detection on, no sound.
#
# The station records its four demo cameras; Motion records the same pictures (the demo
# cameras' pattern and colours rendered once to JPEG pictures, kept as an MJPEG file per camera)
# through netcam_url file:// at 30 pictures a second, without its time-stamp overlay. Both run
# at the same time, so that the machine's other load weighs on both alike.
#
# Per run and x264 setting (VANTRY_TEST_X264_PRESET / VANTRY_TEST_X264_THREADS):
#   - processor time per recorded picture of each program (its processor share over the
#     measured seconds from /proc/PID/stat, divided by the pictures per second its files hold),
#     and the station's as a ratio of Motion's;
#   - bytes per recorded picture of each.
# Then, once per setting, picture quality at equal footing: Motion's recording of camera 1 is
# decoded, each of its pictures matched to the rendered picture it shows, and its luma PSNR
# taken; the same picture sequence goes through the station's own encoder set-up (storage_bench
# --encode) at a range of quantizers, and the station's bytes at Motion's PSNR are read off.
#
# Motion is a peer for measurement only: installed from Debian here when missing (never by
# scripts/setup-deps), its own service kept off, run with its own configuration in a
# temporary folder with its stream and control ports off.
#
# Usage: [QPS="8 10 12 14 16"] bench/station_recording/h264_vs_peer.sh [BUILD] [SECONDS] [RUNS] [SETTING...]
#   QPS: the quantizers tried for the station at Motion's picture quality (its PSNR must lie between two).
#   SETTING: PRESET or PRESET/THREADS (THREADS 0: x264's own choice); default: the build's own
#   setting. Example: h264_vs_peer.sh build 20 3 veryfast superfast ultrafast superfast/1
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=${1:-build}
seconds=${2:-20}
runs=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(default)
bin=$(realpath "$build")/bin
[ -x "$bin/vantry" ] && [ -x "$bin/storage_bench" ] || { echo "h264_vs_peer: build vantry and storage_bench first" >&2; exit 1; }
for tool in ffmpeg ffprobe gst-launch-1.0; do
  command -v "$tool" >/dev/null || { echo "h264_vs_peer: $tool is missing" >&2; exit 1; }
done

# Motion and numpy for this benchmark only.
if ! command -v motion >/dev/null || ! /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
  [ "$(id -u)" = 0 ] || { echo "h264_vs_peer: needs motion and python3-numpy (apt-get install motion python3-numpy)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends motion python3-numpy >/dev/null
fi
# Its system service must not run beside (or after) the benchmark: the package enables it.
if command -v systemctl >/dev/null; then
  if [ -d /run/systemd/system ]; then
    systemctl disable --now motion.service >/dev/null 2>&1 || true
  else
    systemctl disable motion.service >/dev/null 2>&1 || true
  fi
fi

width=640
height=480
fps=30
work=$(mktemp -d /tmp/vantry-peer-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# 1. The demo cameras' pictures (the station's own pattern and colours), ten seconds of each.
colours=(4294967295 4294955008 4282449728 4282433791)
for n in 1 2 3 4; do
  mkdir -p "$work/frames/cam$n"
  gst-launch-1.0 -q videotestsrc num-buffers=$((10 * fps)) pattern=ball motion=wavy foreground-color=${colours[$((n - 1))]} \
    ! clockoverlay time-format="Camera $n  %Y-%m-%d %H:%M:%S" \
    ! video/x-raw,format=I420,width=$width,height=$height,framerate=$fps/1 \
    ! jpegenc quality=95 ! multifilesink location="$work/frames/cam$n/%04d.jpg" >/dev/null
  # Long enough for a whole run; Motion reads it at its own pace.
  ffmpeg -v error -y -stream_loop $(( (seconds + 40) / 10 )) -framerate $fps -i "$work/frames/cam$n/%04d.jpg" -c:v copy "$work/cam$n.mkv"
done
# What the recorders are given, as raw pictures: camera 1's reference for the quality part.
ffmpeg -v error -y -i "$work/frames/cam1/%04d.jpg" -f rawvideo -pix_fmt yuvj420p "$work/reference.yuv"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# Pictures and video bytes of every file under a folder (video stream only).
pictures_in() {
  local total=0 f n
  while IFS= read -r -d '' f; do
    n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f" 2>/dev/null || echo 0)
    total=$((total + ${n:-0}))
  done < <(find "$1" -type f \( -name '*.avi' -o -name '*.mp4' -o -name '*.mkv' \) -print0)
  echo "$total"
}
bytes_in() {
  local total=0 f n
  while IFS= read -r -d '' f; do
    n=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$f" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
    total=$((total + n))
  done < <(find "$1" -type f \( -name '*.avi' -o -name '*.mp4' -o -name '*.mkv' \) -print0)
  echo "$total"
}

# Pictures per second the recordings hold: for every file, its video pictures over its length.
rate_in() {
  local f
  while IFS= read -r -d '' f; do
    ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets:format=duration \
      -of default=nw=1 "$f" 2>/dev/null | awk -F= '/nb_read_packets/ { n = $2 } /duration/ { d = $2 } END { if (d > 0) print n / d }'
  done < <(find "$1" -type f \( -name '*.avi' -o -name '*.mp4' -o -name '*.mkv' \) -print0) | awk '{ s += $1 } END { print s + 0 }'
}

station_ini() {
  for n in 1 2 3 4; do
    printf '[ZtCAP0%s]\nVideoDevice=demo:camera:%s\nFrameRate=%s\nUseFrameRateControl=0\nVCodec=x264enc\n' "$n" "$n" "$fps"
    printf '[VideoSize_ch0%s]\nbiWidth=%s\nbiHeight=%s\n' "$n" "$width" "$height"
    printf '[Preference_ch0%s]\nbRecordAudio=0\nnRecordingType=0\n' "$n"
    printf '[State_ch0%s]\nfEnableMotionDetection=1\nfEnableRecording=1\n' "$n"
    printf '[Storage_ch0%s]\nnMinFreeSpace=1\n' "$n"
  done
}

motion_conf() {
  local dir=$1
  cat <<CONF
daemon off
setup_mode off
log_level 4
log_file $dir/motion.log
target_dir $dir/out
width $width
height $height
framerate $fps
emulate_motion on
movie_output on
movie_codec mkv
movie_max_time 3600
picture_output off
snapshot_interval 0
stream_port 0
webcontrol_port 0
CONF
  for n in 1 2 3 4; do
    printf 'camera %s/cam%s.conf\n' "$dir" "$n"
    printf 'camera_id %s\ncamera_name cam%s\nnetcam_url file://%s/cam%s.mkv\nnetcam_params capture_rate=%s\ntarget_dir %s/out/cam%s\ntext_right\n' \
      "$n" "$n" "$work" "$n" "$fps" "$dir" "$n" > "$dir/cam$n.conf"
  done
}

# One side-by-side run; prints "station_ms motion_ms station_bpp motion_bpp station_% motion_% station_pps motion_pps".
side_by_side() {
  local setting=$1 run=$2 dir preset threads
  dir="$work/run-${setting//\//-}-$run"
  mkdir -p "$dir/data" "$dir/rt" "$dir/out"
  chmod 700 "$dir/rt"
  station_ini > "$dir/data/vantry.ini"
  motion_conf "$dir" > "$dir/motion.conf"
  for n in 1 2 3 4; do mkdir -p "$dir/out/cam$n"; done
  preset=${setting%%/*}
  threads=
  [[ $setting == */* ]] && threads=${setting#*/}
  [ "$preset" = default ] && preset=

  motion -n -c "$dir/motion.conf" >"$dir/motion.stderr" 2>&1 &
  local motion_pid=$!
  VANTRY_TEST_FILE_SECONDS=3600 VANTRY_DATA_DIR="$dir/data" XDG_RUNTIME_DIR="$dir/rt" \
    VANTRY_TEST_X264_PRESET="$preset" VANTRY_TEST_X264_THREADS="$threads" \
    "$bin/vantry" --headless --demo >"$dir/station.stderr" 2>&1 &
  local station_pid=$!
  sleep 8 # both recording
  local sp0 mp0 t0 t1 sp1 mp1
  t0=$(date +%s.%N); sp0=$(ticks "$station_pid"); mp0=$(ticks "$motion_pid")
  sleep "$seconds"
  t1=$(date +%s.%N); sp1=$(ticks "$station_pid"); mp1=$(ticks "$motion_pid")
  kill -TERM "$station_pid" "$motion_pid" 2>/dev/null || true
  wait "$station_pid" "$motion_pid" 2>/dev/null || true
  # Before the figures: the reader of the figures goes on as soon as it has them.
  echo "$dir" > "$work/last-run"
  local sr mr sb mb sn mn
  sr=$(rate_in "$dir/data/records"); mr=$(rate_in "$dir/out")
  sb=$(bytes_in "$dir/data/records"); sn=$(pictures_in "$dir/data/records")
  mb=$(bytes_in "$dir/out"); mn=$(pictures_in "$dir/out")
  awk -v s0="$sp0" -v s1="$sp1" -v m0="$mp0" -v m1="$mp1" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
      -v sr="$sr" -v mr="$mr" -v sb="$sb" -v sn="$sn" -v mb="$mb" -v mn="$mn" 'BEGIN {
    wall = t1 - t0; scpu = (s1 - s0) / hz / wall; mcpu = (m1 - m0) / hz / wall;
    printf "%.3f %.3f %.0f %.0f %.1f %.1f %.1f %.1f\n", (sr > 0 ? 1000 * scpu / sr : 0), (mr > 0 ? 1000 * mcpu / mr : 0),
      (sn > 0 ? sb / sn : 0), (mn > 0 ? mb / mn : 0), 100 * scpu, 100 * mcpu, sr, mr
  }'
}

# Quality at equal footing, from the last run's Motion recording of camera 1.
quality() {
  local setting=$1 dir preset threads
  dir=$(cat "$work/last-run")
  preset=${setting%%/*}
  threads=
  [[ $setting == */* ]] && threads=${setting#*/}
  [ "$preset" = default ] && preset=
  local recording
  recording=$(find "$dir/out/cam1" -type f \( -name '*.mp4' -o -name '*.mkv' \) | head -1)
  [ -n "$recording" ] || { echo "h264_vs_peer: Motion recorded nothing for camera 1 (see $dir/motion.log)" >&2; return 1; }
  # At most 15 s of it is plenty.
  ffmpeg -v error -y -i "$recording" -frames:v 450 -f rawvideo -pix_fmt yuv420p "$dir/motion-decoded.yuv"
  local motion_line motion_psnr motion_pictures motion_bytes
  motion_line=$(/usr/bin/python3 "$source_dir/bench/station_recording/peer_frames.py" match "$work/reference.yuv" \
    "$dir/motion-decoded.yuv" "$width" "$height" "$dir/sequence.yuv")
  motion_pictures=$(awk '{ print $2 }' <<<"$motion_line")
  motion_psnr=$(awk '{ print $4 }' <<<"$motion_line")
  motion_bytes=$(ffprobe -v error -select_streams v:0 -read_intervals "%+#$motion_pictures" -show_entries packet=size -of csv=p=0 "$recording" \
    | head -n "$motion_pictures" | awk '{ s += $1 } END { print s + 0 }')
  echo "  Motion, camera 1: $motion_line, $(awk -v b="$motion_bytes" -v n="$motion_pictures" 'BEGIN { printf "%.0f", b / n }') bytes/picture"
  # The station's encoder set-up on the same sequence, quantizer by quantizer.
  local qp points=""
  for qp in ${QPS:-8 10 12 14 16}; do
    VANTRY_TEST_X264_PRESET="$preset" VANTRY_TEST_X264_THREADS="$threads" \
      "$bin/storage_bench" --encode "${width}x${height}" "$fps" "$qp" "$dir/sequence.yuv" "$dir/station.h264" >"$dir/encode.out" || return 1
    ffmpeg -v error -y -i "$dir/station.h264" -f rawvideo -pix_fmt yuv420p "$dir/station-decoded.yuv"
    local line size
    line=$(/usr/bin/python3 "$source_dir/bench/station_recording/peer_frames.py" psnr "$dir/sequence.yuv" "$dir/station-decoded.yuv" "$width" "$height")
    size=$(stat -c %s "$dir/station.h264")
    points+="$qp $(awk '{ print $4 }' <<<"$line") $size $(awk '{ print $4 }' "$dir/encode.out")"$'\n'
  done
  # Bytes at Motion's PSNR: between the two quantizers around it, log-linear in bytes.
  awk -v target="$motion_psnr" -v mb="$motion_bytes" -v n="$motion_pictures" '
    NF == 4 { qp[NR] = $1; p[NR] = $2; b[NR] = $3; c[NR] = $4; count = NR }
    END {
      found = 0
      for (i = 1; i < count; i++) if (p[i] >= target && p[i + 1] <= target) {
        f = (p[i] == p[i + 1]) ? 0 : (p[i] - target) / (p[i] - p[i + 1])
        bytes = exp(log(b[i]) + f * (log(b[i + 1]) - log(b[i])))
        cpu = c[i] + f * (c[i + 1] - c[i])
        printf "  station at Motion'"'"'s PSNR (%.2f dB, between QP %d and %d): %.0f bytes/picture, %.2fx Motion'"'"'s bytes; encoder alone %.2f ms/picture\n", target, qp[i], qp[i + 1], bytes / n, bytes / mb, 1000 * cpu / n
        found = 1
      }
      if (!found) printf "  Motion'"'"'s PSNR %.2f dB lies outside QP %d..%d\n", target, qp[1], qp[count]
      for (i = 1; i <= count; i++) printf "    QP %d: %.2f dB, %.0f bytes/picture\n", qp[i], p[i], b[i] / n
    }' <<<"$points"
}

echo "h264_vs_peer: 4 cameras ${width}x${height} at $fps pictures/s, $seconds s measured per run, $runs runs per setting"
echo "h264_vs_peer: $(motion -h 2>&1 | head -1 || true); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
for setting in "${settings[@]}"; do
  echo "setting $setting:"
  for run in $(seq 1 "$runs"); do
    read -r scpp mcpp sbpp mbpp sshare mshare srate mrate < <(side_by_side "$setting" "$run")
    awk -v a="$scpp" -v b="$mcpp" -v sb="$sbpp" -v mb="$mbpp" -v ss="$sshare" -v ms="$mshare" -v sr="$srate" -v mr="$mrate" -v r="$run" 'BEGIN {
      printf "  run %d: station %.2f ms/picture (%.0f %% of a core, %d pictures/s), Motion %.2f ms/picture (%.0f %%, %d pictures/s): %.2fx; bytes/picture %.0f vs %.0f: %.2fx\n",
        r, a, ss, sr, b, ms, mr, (b > 0 ? a / b : 0), sb, mb, (mb > 0 ? sb / mb : 0)
    }'
  done
  quality "$setting"
done
