#include "serving/web_pages.h"

#include "common/jpeg_encoder.h"
#include "common/jpeg_writer.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace vantry::station::detail {

namespace {

constexpr std::string_view kIndexHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantry</title>
<link rel="stylesheet" href="vantry.css">
</head>
<body>
<header>
  <img class="logo" src="logo.jpg" alt="">
  <div class="title">
    <h1 id="site">Vantry</h1>
    <p id="clock">Remote viewing</p>
  </div>
</header>
<main>
  <section id="cameras" class="cameras" aria-label="Cameras"></section>
  <section class="panel" aria-label="Remote commands">
    <h2>Remote commands</h2>
    <label for="password">Password</label>
    <input id="password" type="password" autocomplete="current-password" placeholder="Login password">
    <div class="row">
      <button data-command="Cmd_LogIn" id="login">Log in</button>
      <button data-command="Cmd_LogOut" class="secondary">Log out</button>
    </div>
    <label for="camera">Camera</label>
    <select id="camera">
      <option value="0">Camera 1</option><option value="1">Camera 2</option>
      <option value="2">Camera 3</option><option value="3">Camera 4</option>
    </select>
    <div class="grid">
      <button data-command="Cmd_Record_Start" id="record-start">Start recording</button>
      <button data-command="Cmd_Record_Stop" class="secondary">Stop recording</button>
      <button data-command="Cmd_Detection_Start">Start detection</button>
      <button data-command="Cmd_Detection_Stop" class="secondary">Stop detection</button>
      <button data-command="Cmd_VideoServer_Start">Start video server</button>
      <button data-command="Cmd_VideoServer_Stop" class="secondary">Stop video server</button>
    </div>
    <p id="reply" class="reply" role="status" aria-live="polite">Log in with the station's password to send commands.</p>
  </section>
</main>
<script src="vantry.js"></script>
</body>
</html>
)HTML";

constexpr std::string_view kStyle =
    R"CSS(:root { color-scheme: dark; --bg: #10151c; --card: #1a222d; --line: #2a3646; --text: #e6edf5;
  --muted: #8b9bb0; --accent: #2f81f7; --rec: #e5484d; --det: #f5a524; --ok: #3fb950; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; background: var(--bg); color: var(--text); }
header { display: flex; align-items: center; gap: 14px; padding: 12px 20px; border-bottom: 1px solid var(--line); background: #0c1117; }
header .logo { width: 64px; height: 48px; border-radius: 6px; object-fit: cover; }
h1 { font-size: 20px; margin: 0; }
h2 { font-size: 16px; margin: 0 0 12px; }
#clock { margin: 2px 0 0; color: var(--muted); font-size: 13px; }
main { display: grid; grid-template-columns: minmax(0, 1fr) 300px; gap: 20px; padding: 20px; max-width: 1180px; margin: 0 auto; }
.cameras { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 14px; align-content: start; }
.camera { background: var(--card); border: 1px solid var(--line); border-radius: 10px; overflow: hidden; }
.camera .view { position: relative; background: #000; }
.camera img { display: block; width: 100%; aspect-ratio: 4 / 3; object-fit: cover; background: #000; }
.camera video { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: cover; background: #000; }
.camera .view { cursor: zoom-in; }
.camera.wide { grid-column: 1 / -1; }
.camera.wide .view { cursor: zoom-out; }
.camera.wide video { object-fit: contain; }
.camera .bar { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 8px; padding: 8px 12px; }
.camera .name { font-weight: 600; flex: 1; }
.badge { font-size: 11px; font-weight: 700; letter-spacing: .04em; padding: 2px 7px; border-radius: 999px; border: 1px solid var(--line); color: var(--muted); }
.badge.rec.on { background: var(--rec); border-color: var(--rec); color: #fff; }
.badge.det.on { background: var(--det); border-color: var(--det); color: #1b1300; }
.badge.way.webrtc { color: var(--ok); border-color: #23552f; }
.badge.way.mjpeg { color: var(--det); border-color: #6b4a12; }
.note { margin: 0; padding: 0 12px 10px; font-size: 12px; color: #f0c674; }
.note button { margin-left: 6px; padding: 3px 8px; font-size: 12px; background: #2a3646; }
.live { display: inline-flex; align-items: center; gap: 4px; margin: 0; font-size: 12px; color: var(--muted); cursor: pointer; user-select: none; }
.live input { width: auto; margin: 0; }
.panel { background: var(--card); border: 1px solid var(--line); border-radius: 10px; padding: 16px; align-self: start; position: sticky; top: 20px; }
label { display: block; font-size: 12px; color: var(--muted); margin: 10px 0 4px; }
input, select { width: 100%; padding: 9px 10px; border-radius: 7px; border: 1px solid var(--line); background: #0f141b; color: var(--text); font: inherit; }
.row, .grid { display: grid; grid-template-columns: 1fr 1fr; gap: 8px; margin-top: 10px; }
button { padding: 9px 8px; border: 0; border-radius: 7px; background: var(--accent); color: #fff; font: inherit; font-weight: 600; cursor: pointer; }
button.secondary { background: #2a3646; }
button:disabled { opacity: .5; cursor: wait; }
.panel.off button, .panel.off input, .panel.off select { cursor: not-allowed; }
.reply { margin: 14px 0 0; padding: 10px; border-radius: 7px; background: #0f141b; border: 1px solid var(--line); color: var(--muted); min-height: 2.8em; }
.reply.good { color: var(--ok); border-color: #23552f; }
.reply.bad { color: #ff8a8d; border-color: #5c2427; }
@media (max-width: 860px) {
  main { grid-template-columns: 1fr; padding: 12px; gap: 14px; }
  .panel { position: static; }
  header { padding: 10px 12px; }
}
/* A phone keeps all cameras in view above the panel: two small pictures a row. */
@media (max-width: 520px) {
  main { padding: 8px; gap: 10px; }
  .cameras { gap: 8px; }
  .camera .bar { padding: 6px 8px; gap: 4px 6px; }
  .camera .name { flex-basis: 100%; font-size: 13px; }
  .badge { font-size: 10px; padding: 1px 5px; }
  .note { padding: 0 8px 8px; font-size: 11px; }
  header .logo { width: 48px; height: 36px; }
  h1 { font-size: 17px; }
}
)CSS";

constexpr std::string_view kScript = R"JS('use strict';
// The station writes its state into status.json and each camera's picture into CamNN.jpg;
// commands go to /command as form fields and come back as {"result": R, "reply": "TEXT"}.
// Live video goes over WebRTC: the page posts its offer to whep/camN, plays the answer and
// deletes the session when it leaves. A camera with a substream plays it in the grid (small
// pictures, a fraction of the bytes); a click on a picture shows that camera across the page,
// with its main stream, and a second click goes back. Where that cannot work (no WebRTC in the browser, the
// station refuses, no network path) a camera falls back to the MJPEG stream, and says why.
const grid = document.getElementById('cameras');
const reply = document.getElementById('reply');
const password = document.getElementById('password');
const cameraChoice = document.getElementById('camera');
const cards = new Map();
const firstReply = reply.textContent;
const noPasswordReply = 'Commands need a login password: set one in Preferences on the station, then log in with it here.';
// Live video from the start; "#stills" in the address starts with pictures a second apart,
// "#mjpeg" plays live video as MJPEG without trying WebRTC.
const startStills = location.hash === '#stills';
const mjpegOnly = location.hash === '#mjpeg';
const firstPictureWait = 15000; // ms from the answer to the first WebRTC picture
const reconnects = 3; // tries again after a playing session was lost, before MJPEG
let commandsOn = null;

function pictureName(number) { return 'Cam' + String(number).padStart(2, '0') + '.jpg'; }

function makeCard(number) {
  const card = document.createElement('article');
  card.className = 'camera';
  card.id = 'camera-' + number;
  card.innerHTML = '<div class="view"><img alt=""></div><div class="bar"><span class="name"></span>' +
    '<span class="badge way" hidden></span><span class="badge rec">REC</span><span class="badge det">DETECT</span>' +
    '<label class="live"><input type="checkbox"> Live</label></div>' +
    '<p class="note" hidden><span></span><button type="button">Try WebRTC again</button></p>';
  const img = card.querySelector('img');
  img.alt = 'Camera ' + number;
  card.querySelector('.name').textContent = 'Camera ' + number;
  const entry = {
    number, card, img, view: card.querySelector('.view'), live: card.querySelector('.live input'),
    way: card.querySelector('.way'), note: card.querySelector('.note'), timer: 0, rtc: null, lost: 0, shown: false,
    sub: false, wide: false,
  };
  entry.way.id = 'cam' + number + '-state';
  entry.view.title = 'Click to show this camera across the page';
  entry.live.checked = !startStills;
  // Pictures load one after another, a second apart, so a slow link never piles them up;
  // they go on under the video until it plays.
  const next = () => {
    clearTimeout(entry.timer);
    const way = card.dataset.way;
    if (way === 'mjpeg') {
      entry.timer = setTimeout(() => { if (card.dataset.way === 'mjpeg') img.src = 'live/' + number + '.mjpg?t=' + Date.now(); }, 5000);
      return;
    }
    if (way !== 'stills' && way !== 'connecting') return;
    entry.timer = setTimeout(() => { img.src = pictureName(number) + '?t=' + Date.now(); }, 1000);
  };
  img.addEventListener('load', () => { if (card.dataset.way !== 'mjpeg') next(); });
  img.addEventListener('error', next);
  entry.live.addEventListener('change', () => { entry.lost = 0; if (entry.live.checked) startLive(entry); else showStills(entry); });
  entry.note.querySelector('button').addEventListener('click', () => { entry.lost = 0; startWebRtc(entry); });
  entry.view.addEventListener('click', () => {
    const before = streamOf(entry);
    entry.wide = !entry.wide;
    card.classList.toggle('wide', entry.wide);
    entry.view.title = entry.wide ? 'Click to see all cameras' : 'Click to show this camera across the page';
    if (entry.rtc && streamOf(entry) !== before) { entry.lost = 0; startWebRtc(entry); }
  });
  setWay(entry, 'stills');
  img.src = pictureName(number) + '?t=' + Date.now();
  grid.appendChild(card);
  cards.set(number, entry);
  return entry;
}

// The stream a camera plays over WebRTC: its substream in the grid when it has one.
function streamOf(entry) { return 'cam' + entry.number + (entry.sub && !entry.wide ? 'sub' : ''); }

function setWay(entry, way, note) {
  entry.card.dataset.way = way;
  entry.way.hidden = way === 'stills';
  entry.way.className = 'badge way ' + way;
  entry.way.textContent = way === 'webrtc' ? 'WebRTC' : way === 'mjpeg' ? 'MJPEG' : 'connecting';
  entry.way.title = way === 'webrtc' ? (entry.rtc && entry.rtc.stream.endsWith('sub') ? 'substream' : 'main stream') : '';
  entry.note.hidden = !note;
  entry.note.querySelector('span').textContent = note || '';
}

function stopWebRtc(entry) {
  const rtc = entry.rtc;
  entry.rtc = null;
  if (!rtc) return;
  rtc.closed = true;
  clearTimeout(rtc.timer);
  if (rtc.location) fetch(rtc.location, { method: 'DELETE', keepalive: true }).catch(() => {});
  rtc.pc.close();
  rtc.video.remove();
}

function showStills(entry) {
  stopWebRtc(entry);
  setWay(entry, 'stills');
  entry.img.src = pictureName(entry.number) + '?t=' + Date.now();
}

function showMjpeg(entry, why) {
  stopWebRtc(entry);
  clearTimeout(entry.timer);
  setWay(entry, 'mjpeg', why ? 'WebRTC failed: ' + why + '. Live video comes as MJPEG.' : '');
  entry.img.src = 'live/' + entry.number + '.mjpg';
}

function startLive(entry) {
  if (mjpegOnly) showMjpeg(entry);
  else startWebRtc(entry);
}

// Waits until the offer holds this browser's addresses: the station takes no later ones.
function gathered(pc, limit) {
  return new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') done(); });
    setTimeout(done, limit);
  });
}

async function startWebRtc(entry) {
  stopWebRtc(entry);
  if (!window.RTCPeerConnection) return showMjpeg(entry, 'this browser has no WebRTC');
  setWay(entry, 'connecting');
  entry.img.src = pictureName(entry.number) + '?t=' + Date.now();
  const pc = new RTCPeerConnection();
  const video = document.createElement('video');
  const rtc = { pc, video, location: '', timer: 0, closed: false, playing: false, stream: streamOf(entry) };
  entry.rtc = rtc;
  const fail = (why) => {
    if (entry.rtc !== rtc) return;
    // A session that played and was lost (the station restarted, the network went away for
    // a while) is tried again before the page gives up on WebRTC.
    if (rtc.playing && entry.lost < reconnects) {
      ++entry.lost;
      stopWebRtc(entry);
      setWay(entry, 'connecting', 'WebRTC: ' + why + '; connecting again.');
      setTimeout(() => { if (entry.card.dataset.way === 'connecting' && !entry.rtc && entry.live.checked) startWebRtc(entry); }, 3000);
      return;
    }
    showMjpeg(entry, why);
  };
  try {
    video.id = 'cam' + entry.number;
    video.dataset.stream = rtc.stream;
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    const stream = new MediaStream();
    video.srcObject = stream;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.addEventListener('track', (event) => stream.addTrack(event.track));
    video.addEventListener('playing', () => {
      if (entry.rtc !== rtc) return;
      rtc.playing = true;
      entry.lost = 0;
      clearTimeout(rtc.timer);
      clearTimeout(entry.timer);
      setWay(entry, 'webrtc');
    });
    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState === 'failed')
        fail(rtc.playing ? 'the connection was lost' : 'no network path between this browser and the station');
    });
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc, 2000);
    if (rtc.closed) return;
    const answer = await fetch('whep/' + rtc.stream, {
      method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp,
    });
    const sdp = await answer.text();
    const text = sdp.trim().replace(/\.$/, '');
    if (answer.status !== 201) return fail('the station answered ' + answer.status + (text ? ' (' + text + ')' : ''));
    rtc.location = answer.headers.get('Location') || '';
    if (rtc.closed) {
      if (rtc.location) fetch(rtc.location, { method: 'DELETE', keepalive: true }).catch(() => {});
      return;
    }
    await pc.setRemoteDescription({ type: 'answer', sdp });
    entry.view.appendChild(video);
    rtc.timer = setTimeout(() => { if (!rtc.playing) fail('no pictures arrived'); }, firstPictureWait);
  } catch (error) {
    fail(error && error.message ? error.message : String(error));
  }
}

// The station takes commands only when it has a login password; without one the panel says
// where to set it rather than asking for a password that does not exist.
function showCommands(on) {
  if (on === commandsOn) return;
  commandsOn = on;
  const panel = document.querySelector('.panel');
  panel.classList.toggle('off', !on);
  for (const control of panel.querySelectorAll('button, input, select')) control.disabled = !on;
  if (!on) { reply.textContent = noPasswordReply; reply.className = 'reply'; }
  else if (reply.textContent === noPasswordReply) reply.textContent = firstReply;
}

function showState(state) {
  if (typeof state.commands === 'boolean') showCommands(state.commands);
  if (state.site) { document.getElementById('site').textContent = state.site; document.title = state.site + ' - Vantry'; }
  for (const camera of state.cameras || []) {
    let entry = cards.get(camera.number);
    if (!camera.served) {
      if (entry) { stopWebRtc(entry); entry.card.remove(); cards.delete(camera.number); }
      continue;
    }
    if (!entry) entry = makeCard(camera.number);
    // A substream that comes or goes changes what the grid plays.
    const sub = !!camera.substream;
    if (sub !== entry.sub) {
      entry.sub = sub;
      entry.card.classList.toggle('sub', sub);
      if (entry.rtc && !entry.wide) { entry.lost = 0; startWebRtc(entry); }
    }
    entry.card.querySelector('.rec').classList.toggle('on', !!camera.recording);
    entry.card.querySelector('.det').classList.toggle('on', !!camera.detecting);
    // Live video starts once the station says the camera has pictures to show.
    const shown = camera.video !== false;
    entry.live.disabled = !shown;
    if (shown && !entry.shown && entry.live.checked) startLive(entry);
    if (!shown && entry.shown) showStills(entry);
    entry.shown = shown;
  }
  const ordered = [...cards.values()].sort((a, b) => a.number - b.number);
  for (const entry of ordered) grid.appendChild(entry.card);
}

async function loadState() {
  try {
    const answer = await fetch('status.json', { cache: 'no-store' });
    if (answer.ok) showState(await answer.json());
  } catch (e) { /* the next round tries again */ }
}

async function send(command, button) {
  const body = new URLSearchParams({ channel: cameraChoice.value, command, password: password.value });
  button.disabled = true;
  try {
    const answer = await fetch('command', { method: 'POST', body });
    const result = await answer.json();
    reply.textContent = result.reply;
    reply.className = 'reply ' + (result.result < 0 ? 'bad' : 'good');
  } catch (e) {
    reply.textContent = 'The station did not answer.';
    reply.className = 'reply bad';
  } finally {
    button.disabled = false;
    loadState();
  }
}

for (const button of document.querySelectorAll('button[data-command]'))
  button.addEventListener('click', () => send(button.dataset.command, button));
// A page that goes away ends its sessions at once, rather than when the station notices.
window.addEventListener('pagehide', () => { for (const entry of cards.values()) stopWebRtc(entry); });

function tick() { document.getElementById('clock').textContent = new Date().toLocaleString(); }
if (!cards.size) for (let n = 1; n <= 4; ++n) makeCard(n);
loadState();
tick();
setInterval(tick, 1000);
setInterval(loadState, 2000);
)JS";

bool fileExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

uint64_t fnv1a(std::string_view text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The file's text when it is a plain file of at most `limit` bytes.
std::optional<std::string> smallFile(const std::string& path, size_t limit)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > limit)
        return std::nullopt;
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::nullopt;
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got != text.size())
        return std::nullopt;
    return text;
}

// Hashes of the pages earlier versions of the station wrote. A page that still matches one
// of them was never edited, so it may be brought up to date; any other page is the user's.
struct ShippedPage {
    const char* name;
    std::string_view text;
    std::array<uint64_t, 4> earlier;
};

} // namespace

std::vector<uint8_t> placeholderJpeg(int width, int height)
{
    // A dark slate with a camera drawn in the middle: plainly "no picture here".
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    const double unit = std::min(width, height) / 240.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgr[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
            const double shade = 0.5 + 0.5 * (1.0 - static_cast<double>(y) / height);
            uint8_t b = static_cast<uint8_t>(46 * shade + 10);
            uint8_t g = static_cast<uint8_t>(34 * shade + 8);
            uint8_t r = static_cast<uint8_t>(26 * shade + 6);
            const double dx = (x - cx) / unit;
            const double dy = (y - cy) / unit;
            const bool body = dx > -60 && dx < 40 && dy > -32 && dy < 32;
            const bool lensHood = dx >= 40 && dx < 70 && std::abs(dy) < 12 + (dx - 40) * 0.6;
            const double lens = std::hypot(dx + 10, dy);
            const bool mount = dx > -30 && dx < -10 && dy >= 32 && dy < 60;
            if (body || lensHood || mount) {
                b = 150;
                g = 130;
                r = 115;
            }
            if (lens < 20 && body) {
                b = 60;
                g = 45;
                r = 35;
            }
            if (lens < 9 && body) {
                b = 247;
                g = 129;
                r = 47;
            }
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    }
    std::vector<uint8_t> jpeg;
    common::JpegEncoder encoder;
    const common::PackedView pixels { width, height, bgr, static_cast<size_t>(width) * 3, common::PackedLayout::Bgr24 };
    encoder.encode(pixels, common::kJpegQuality, jpeg);
    return jpeg;
}

int writeMissingWebPages(const std::string& webFolder, std::vector<std::string>* errors)
{
    int written = 0;
    const auto put = [&](const char* name, const void* data, size_t size) {
        const std::string path = webFolder + "/" + name;
        std::string error;
        if (writeFileAtomically(path, data, size, &error))
            ++written;
        else if (errors)
            errors->push_back(error);
    };
    const ShippedPage pages[] = {
        { "Index.html", kIndexHtml, { 0xe46794033efccdc7ULL, 0, 0, 0 } },
        { "vantry.css", kStyle, { 0xdfa2fc1533c464b1ULL, 0x7052eb84c68adab0ULL, 0x1426c7431ec43a1eULL, 0xf22721a3b8af5d25ULL } },
        { "vantry.js", kScript, { 0x6f189b3c4f7cd1adULL, 0x11784d2c8ea02735ULL, 0xd06c088abd121f27ULL, 0 } },
    };
    for (const ShippedPage& page : pages) {
        const std::string path = webFolder + "/" + page.name;
        if (fileExists(path)) {
            // Present, also as a link or something odd: it is the user's unless it is, byte for
            // byte, a page an earlier station wrote.
            const auto text = smallFile(path, 256 * 1024);
            if (!text || *text == page.text)
                continue;
            const uint64_t hash = fnv1a(*text);
            if (std::find(page.earlier.begin(), page.earlier.end(), hash) == page.earlier.end() || hash == 0)
                continue;
        }
        put(page.name, page.text.data(), page.text.size());
    }
    if (!fileExists(webFolder + "/logo.jpg")) {
        const std::vector<uint8_t> logo = placeholderJpeg(320, 240);
        put("logo.jpg", logo.data(), logo.size());
    }
    return written;
}

} // namespace vantry::station::detail
