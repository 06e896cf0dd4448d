/*
 * Provides the station's browser pages and writes them into a web folder. The live-view page, the
 * recordings page, their stylesheets and their scripts are held as embedded text.
 * writeMissingWebPages writes each page when the file is absent, or when the file there is a plain
 * file whose FNV-1a hash is one of the page's listed earlier hashes; any other existing file is
 * left untouched. It also writes a drawn placeholder JPEG as logo.jpg when that file is missing.
 * The scripts reach the station through the status.json, command, whep/, live/, api/ and records/
 * addresses they request.
 */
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

// Live page. The cameras section starts empty and vantry.js fills it with cards. Each button's
// data-command value is the same string as a name in the remote command table and is posted as the
// command field. The camera select posts 0..3 as the channel, while the cards are numbered from 1.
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
  <nav><a href="Index.html" aria-current="page">Live</a><a href="Footage.html">Recordings</a></nav>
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

// Shared stylesheet: Footage.html links it before footage.css, so both pages use these colour
// variables. The script toggles .wide (card spans the whole grid row), .rec.on and .det.on badges,
// .way.webrtc or .way.mjpeg, .panel.off and .reply.good or .reply.bad. Below 860px the panel drops
// under the cameras; below 520px the cameras stay two to a row.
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
header nav { margin-left: auto; display: flex; gap: 6px; }
header nav a { color: var(--muted); text-decoration: none; padding: 6px 12px; border-radius: 7px; border: 1px solid var(--line); }
header nav a[aria-current] { color: var(--text); background: var(--card); }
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
  header nav a { padding: 5px 8px; font-size: 13px; }
}
)CSS";

// Each card's data-way moves through stills, connecting, webrtc or mjpeg. In stills mode a JPEG is
// reloaded one second after each load or error. startWebRtc waits up to 2 s for ICE gathering,
// posts the offer to whep/camN (or camNsub), and needs status 201. It falls back to MJPEG on
// failure or after 15 s without pictures; a session that had played is retried 3 times, 3 s apart.
// Comparing entry.rtc with rtc drops callbacks from replaced sessions. status.json is polled every
// 2 s, and cameras not served are removed.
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

// Recordings page whose element ids footage.js looks up. The record and day buttons start disabled
// until something is chosen. The speed buttons carry data-rate 1, 2, 4 and 8, with aria-pressed
// marking the current one. The timeline stacks hour labels, a lane of record bars and event marks,
// and a playhead.
constexpr std::string_view kFootageHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Recordings - Vantry</title>
<link rel="stylesheet" href="vantry.css">
<link rel="stylesheet" href="footage.css">
</head>
<body class="footage">
<header>
  <img class="logo" src="logo.jpg" alt="">
  <div class="title">
    <h1 id="site">Recordings</h1>
    <p id="clock">Recordings of the station's cameras</p>
  </div>
  <nav><a href="Index.html">Live</a><a href="Footage.html" aria-current="page">Recordings</a></nav>
</header>
<main class="footage-main">
  <section class="viewer" aria-label="Playback">
    <div class="choose">
      <label>Camera <select id="camera"></select></label>
      <label>Day <select id="day"></select></label>
    </div>
    <div class="screen"><video id="player" controls playsinline muted preload="metadata"></video></div>
    <div class="tools">
      <span class="rates" role="group" aria-label="Speed">
        <button type="button" data-rate="1" aria-pressed="true">1x</button><button type="button" data-rate="2">2x</button><button type="button" data-rate="4">4x</button><button type="button" data-rate="8">8x</button>
      </span>
      <span id="now-playing" class="playing">Choose an event or a moment of the day.</span>
      <span class="actions">
        <button type="button" id="download-record" class="secondary" disabled>Download record</button>
        <button type="button" id="delete-record" class="danger" disabled>Delete record</button>
        <button type="button" id="delete-day" class="danger" disabled>Delete day</button>
      </span>
    </div>
    <p id="footage-state" class="reply" role="status" aria-live="polite">Loading the recordings...</p>
    <div class="timeline-head"><span id="span-text"></span><button type="button" id="zoom" class="zoom">Whole day</button></div>
    <div id="timeline" class="timeline" aria-label="The day's records and events"><div class="hours"></div><div class="lane"></div><div id="playhead" class="playhead" hidden></div></div>
  </section>
  <section class="panel events-panel" aria-label="Events">
    <h2>Events <span id="event-count" class="count"></span></h2>
    <ul id="events" class="events"></ul>
  </section>
</main>
<script src="footage.js"></script>
</body>
</html>
)HTML";

// Loaded after vantry.css: it reuses its variables and replaces main's side column with a 340px
// one. A record still being recorded gets a striped bar. Event marks and the playhead ignore the
// pointer, so clicks land on record bars or the timeline underneath.
constexpr std::string_view kFootageStyle = R"CSS(.footage-main { grid-template-columns: minmax(0, 1fr) 340px; }
.viewer { min-width: 0; }
.choose { display: flex; gap: 12px; margin-bottom: 10px; }
.choose label { margin: 0; flex: 1; }
.choose select { margin-top: 4px; }
.screen { background: #000; border: 1px solid var(--line); border-radius: 10px; overflow: hidden; }
.screen video { display: block; width: 100%; aspect-ratio: 4 / 3; max-height: 56vh; background: #000; }
.tools { display: flex; flex-wrap: wrap; align-items: center; gap: 8px 12px; margin-top: 10px; }
.rates { display: inline-flex; border: 1px solid var(--line); border-radius: 7px; overflow: hidden; }
.rates button { border-radius: 0; background: #0f141b; color: var(--muted); padding: 7px 11px; }
.rates button[aria-pressed="true"] { background: var(--accent); color: #fff; }
.playing { flex: 1; min-width: 160px; color: var(--muted); font-size: 13px; }
.actions { display: inline-flex; gap: 6px; flex-wrap: wrap; }
.actions button { padding: 7px 10px; font-size: 13px; }
button.danger { background: #5c2427; }
.footage .reply { margin: 10px 0; min-height: 0; }
.zoom { margin-left: auto; padding: 4px 10px; font-size: 12px; background: #2a3646; }
.timeline-head { display: flex; align-items: center; gap: 8px; margin: 4px 0 6px; font-size: 12px; color: var(--muted); }
.timeline { position: relative; height: 74px; background: var(--card); border: 1px solid var(--line); border-radius: 10px; cursor: pointer; user-select: none; }
.timeline .hours { position: absolute; inset: 0 8px; }
.timeline .hours span { position: absolute; top: 4px; font-size: 10px; color: var(--muted); transform: translateX(-50%); }
.timeline .hours i { position: absolute; top: 18px; bottom: 6px; width: 1px; background: var(--line); }
.timeline .lane { position: absolute; left: 8px; right: 8px; top: 24px; bottom: 10px; }
.timeline .record { position: absolute; top: 10px; height: 22px; min-width: 2px; background: #23486f; border: 0; padding: 0; border-radius: 2px; }
.timeline .record.event { background: #2f81f7; }
.timeline .record.recording { background: repeating-linear-gradient(45deg, #2f81f7 0 4px, #23486f 4px 8px); }
.timeline .mark { position: absolute; top: 0; height: 8px; min-width: 3px; border-radius: 2px; background: var(--det); pointer-events: none; }
.timeline .mark.manual { background: var(--rec); }
.timeline .playhead { position: absolute; top: 18px; bottom: 4px; width: 2px; background: #fff; pointer-events: none; }
.events-panel h2 .count { color: var(--muted); font-weight: 400; font-size: 13px; }
.events { list-style: none; margin: 0; padding: 0; max-height: 70vh; overflow-y: auto; }
.events li { display: grid; grid-template-columns: 96px 1fr auto; gap: 10px; align-items: center; padding: 8px; border-radius: 8px; cursor: pointer; }
.events li:hover, .events li.current { background: #0f141b; }
.events img { width: 96px; aspect-ratio: 4 / 3; object-fit: cover; background: #000; border-radius: 5px; display: block; }
.events .when { font-weight: 600; }
.events .what { font-size: 12px; color: var(--muted); }
.events .kind { font-size: 10px; font-weight: 700; padding: 1px 6px; border-radius: 999px; margin-right: 4px; background: var(--det); color: #1b1300; }
.events .kind.manual { background: var(--rec); color: #fff; }
.events .kind.recorded { background: #2a3646; color: var(--text); }
.events button { padding: 6px 8px; font-size: 12px; background: #2a3646; }
.events .empty { display: block; color: var(--muted); cursor: default; }
@media (max-width: 860px) {
  .footage-main { grid-template-columns: 1fr; }
  .events { max-height: none; }
}
@media (max-width: 520px) {
  .timeline { height: 64px; }
  .timeline .hours span:nth-of-type(odd) { display: none; }
  .events li { grid-template-columns: 80px 1fr auto; gap: 8px; }
  .events img { width: 80px; }
  .playing { flex-basis: 100%; order: 3; }
}
)CSS";

// All page state lives in view. play() takes a fresh ticket so an older, still-awaiting call
// returns without showing anything. For a VX01 record more than one second in, it asks
// api/playback and, unless the video is done, requests one starting at floor(offset). Thumbnails
// load one at a time, retrying 202 or 503 up to 20 times a second apart. fitTimeline example:
// records spanning 3300 s get step 600 (3300/300 is 11, above 6), so 08:10 to 09:05 shows 08:10 to
// 09:10.
constexpr std::string_view kFootageScript = R"JS('use strict';
// The station's recordings: api/days, api/records and api/events list them; records/ID.mp4
// plays a record (made for the browser while it plays; api/playback says where the making
// stands; ?from=S makes a VX01 record from S seconds in), records/ID.jpg?t=S is its picture S
// seconds in, records/download.mp4 (and .sha256 beside it) a record or a span as one file, and
// DELETE records/ID or records/day removes them (the remote password only).
// "#camera=N&day=YYYY-MM-DD" in the address picks what shows.
const $ = (id) => document.getElementById(id);
const video = $('player');
const cameraChoice = $('camera');
const dayChoice = $('day');
const stateLine = $('footage-state');
const timeline = $('timeline');
const lane = timeline.querySelector('.lane');
const eventList = $('events');
// base: the second of the record at which the video in the player begins (0 but for a VX01
// record started at a moment its encode had not reached); making: where the making of that
// video stood when last asked.
const view = { camera: 1, day: '', begin: 0, end: 86400, dayBegin: 0, dayEnd: 86400, wholeDay: false, records: [], events: [], current: -1, rate: 1, offset: 0, watch: 0, seekTo: null, base: 0, making: '', ticket: 0, jump: 0 };
const thumbnails = [];
let thumbnailsRunning = 0;

function say(text, tone) { stateLine.textContent = text; stateLine.className = 'reply' + (tone ? ' ' + tone : ''); }
function clockText(t) { return new Date(t * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' }); }
function lengthText(seconds) {
  seconds = Math.max(0, Math.round(seconds));
  return seconds < 60 ? seconds + ' s' : Math.floor(seconds / 60) + ' min ' + String(seconds % 60).padStart(2, '0') + ' s';
}
function hashField(name) { return new URLSearchParams(location.hash.slice(1)).get(name); }

async function reason(answer) {
  const text = (await answer.text()).trim();
  try { return JSON.parse(text).error || text; } catch (e) { return text || 'the station answered ' + answer.status; }
}
async function getJson(url) {
  const answer = await fetch(url, { cache: 'no-store' });
  if (!answer.ok) throw new Error(await reason(answer));
  return answer.json();
}

async function loadCameras() {
  let numbers = [1, 2, 3, 4];
  try {
    const status = await getJson('status.json');
    if (status.site) { document.title = status.site + ' - Recordings'; $('site').textContent = status.site; }
    if (Array.isArray(status.cameras) && status.cameras.length) numbers = status.cameras.map((c) => c.number);
  } catch (e) { /* the four cameras */ }
  cameraChoice.replaceChildren(...numbers.map((n) => new Option('Camera ' + n, String(n))));
  const asked = Number(hashField('camera'));
  view.camera = numbers.includes(asked) ? asked : numbers[0];
  cameraChoice.value = String(view.camera);
}

async function loadDays() {
  dayChoice.replaceChildren();
  let days = [];
  try { days = (await getJson('api/days?camera=' + view.camera)).days; } catch (e) { say('The days cannot be listed: ' + e.message, 'bad'); return; }
  if (!days.length) { showDay(null); say('Camera ' + view.camera + ' has no records.'); return; }
  dayChoice.replaceChildren(...days.map((d) => new Option(d.day + ' (' + d.records + ')', d.day)));
  const asked = hashField('day');
  dayChoice.value = days.some((d) => d.day === asked) ? asked : days[0].day;
  await loadDay(dayChoice.value);
}

async function loadDay(day) {
  try {
    const listed = await getJson('api/records?camera=' + view.camera + '&day=' + day);
    const events = await getJson('api/events?camera=' + view.camera + '&from=' + day + '&to=' + day + 'T23:59:59');
    view.day = day;
    view.dayBegin = listed.begin;
    view.dayEnd = listed.end;
    view.records = listed.records;
    const eventRecords = new Set(listed.records.filter((r) => r.kind === 'event').map((r) => r.id));
    // A record of round-the-clock recording is no event; an event record without periods is.
    view.events = events.events.filter((e) => e.kind !== 'recorded' || eventRecords.has(e.record));
    history.replaceState(null, '', '#camera=' + view.camera + '&day=' + day);
    showDay(day);
    const count = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');
    say(count(view.records.length, 'record') + ', ' + count(view.events.length, 'event') + ' on ' + day + '.');
  } catch (e) { say('The day cannot be shown: ' + e.message, 'bad'); }
}

// The timeline shows the stretch of the day that has records, on a scale that fits it, or
// the whole day.
const steps = [60, 300, 600, 900, 1800, 3600, 7200, 10800];
function fitTimeline() {
  let begin = view.dayBegin;
  let end = view.dayEnd;
  if (!view.wholeDay && view.records.length) {
    const first = view.records[0].start;
    const last = view.records[view.records.length - 1].end;
    const step = steps.find((s) => (last - first) / s <= 6) || 10800;
    begin = Math.max(view.dayBegin, view.dayBegin + Math.floor((first - view.dayBegin) / step) * step);
    end = Math.min(view.dayEnd, view.dayBegin + Math.ceil((last - view.dayBegin) / step + 0.001) * step);
  }
  view.begin = begin;
  view.end = Math.max(end, begin + 60);
  $('zoom').textContent = view.wholeDay ? 'Fit records' : 'Whole day';
  $('span-text').textContent = view.day ? clockText(view.begin).slice(0, 5) + ' - ' + (view.end >= view.dayEnd ? '24:00' : clockText(view.end).slice(0, 5)) : '';
}

function place(t) { return Math.min(100, Math.max(0, (t - view.begin) * 100 / (view.end - view.begin))); }

function showDay(day) {
  lane.replaceChildren();
  eventList.replaceChildren();
  video.removeAttribute('poster');
  thumbnails.length = 0;
  $('delete-day').disabled = !day;
  fitTimeline();
  const hours = timeline.querySelector('.hours');
  hours.replaceChildren();
  const step = steps.find((s) => (view.end - view.begin) / s <= 8) || 10800;
  for (let t = view.begin; t <= view.end; t += step) {
    const label = document.createElement('span');
    label.textContent = t >= view.dayEnd ? '24:00' : clockText(t).slice(0, 5);
    label.style.left = place(t) + '%';
    const line = document.createElement('i');
    line.style.left = label.style.left;
    hours.append(label, line);
  }
  if (!day) return;
  view.records.forEach((record, index) => {
    const bar = document.createElement('button');
    bar.type = 'button';
    bar.className = 'record' + (record.kind === 'event' ? ' event' : '') + (record.recording ? ' recording' : '');
    bar.dataset.id = record.id;
    bar.style.left = place(record.start) + '%';
    bar.style.width = Math.max(0, place(record.end) - place(record.start)) + '%';
    bar.title = clockText(record.start) + ' - ' + clockText(record.end) + (record.recording ? ' (being recorded)' : '');
    bar.addEventListener('click', (event) => {
      event.stopPropagation();
      const box = bar.getBoundingClientRect();
      const share = box.width > 4 ? (event.clientX - box.left) / box.width : 0;
      play(index, Math.max(0, share * (record.end - record.start)));
    });
    lane.appendChild(bar);
  });
  for (const event of view.events) {
    for (const period of event.periods) {
      const mark = document.createElement('div');
      mark.className = 'mark ' + event.kind;
      mark.style.left = place(period.start) + '%';
      mark.style.width = Math.max(0, place(period.end) - place(period.start)) + '%';
      lane.appendChild(mark);
    }
  }
  $('event-count').textContent = view.events.length ? '(' + view.events.length + ')' : '';
  if (!view.events.length) {
    const none = document.createElement('li');
    none.className = 'empty';
    none.textContent = 'No events this day.';
    eventList.appendChild(none);
  }
  for (const event of view.events) eventList.appendChild(eventItem(event));
  moreThumbnails();
}

function recordIndexOf(id) { return view.records.findIndex((r) => r.id === id); }

function eventItem(event) {
  const item = document.createElement('li');
  item.dataset.start = String(event.start);
  item.dataset.end = String(Math.max(event.end, event.start + 1));
  item.dataset.record = event.record;
  const index = recordIndexOf(event.record);
  const record = view.records[index];
  const offset = record ? Math.max(0, event.start - record.start) : 0;
  const picture = document.createElement('img');
  picture.alt = '';
  const text = document.createElement('div');
  const when = document.createElement('div');
  when.className = 'when';
  when.textContent = clockText(event.start);
  const what = document.createElement('div');
  what.className = 'what';
  const kind = document.createElement('span');
  kind.className = 'kind ' + event.kind;
  kind.textContent = event.kind === 'manual' ? 'MANUAL' : event.kind === 'motion' ? 'MOTION' : 'EVENT';
  what.append(kind, lengthText(event.end - event.start));
  text.append(when, what);
  const save = document.createElement('button');
  save.type = 'button';
  save.textContent = 'Download';
  save.title = 'The event as MP4, with its SHA-256 sum';
  save.addEventListener('click', (click) => {
    click.stopPropagation();
    download('records/download.mp4?camera=' + view.camera + '&from=' + event.start + '&to=' + item.dataset.end, save);
  });
  item.append(picture, text, save);
  item.addEventListener('click', () => {
    const at = recordIndexOf(event.record);
    if (at >= 0) play(at, Math.max(0, event.start - view.records[at].start));
  });
  if (record) thumbnails.push({ picture, url: 'records/' + record.id + '.jpg?t=' + offset + (record.recording ? '&v=' + record.bytes : '') });
  return item;
}

// Pictures are made one at a time, so that a long list neither fills the station's line nor
// takes the connections the video needs.
function moreThumbnails() {
  while (thumbnailsRunning < 1 && thumbnails.length) {
    const next = thumbnails.shift();
    ++thumbnailsRunning;
    loadThumbnail(next, 0).finally(() => { --thumbnailsRunning; moreThumbnails(); });
  }
}

async function loadThumbnail(job, tries) {
  try {
    const answer = await fetch(job.url);
    if (answer.status === 200) {
      job.picture.src = URL.createObjectURL(await answer.blob());
      // Until something plays, the newest event's picture stands in the player.
      if (view.current < 0 && !video.poster) video.poster = job.picture.src;
      return;
    }
    if ((answer.status === 202 || answer.status === 503) && tries < 20) {
      await new Promise((done) => setTimeout(done, 1000));
      return loadThumbnail(job, tries + 1);
    }
  } catch (e) { /* left without a picture */ }
}

// The address of a record's video, and of where its making stands; from: seconds into a VX01
// record at which the video begins.
function recordQuery(record, from) {
  const fields = [];
  if (record.recording) fields.push('v=' + record.bytes);
  if (from > 0) fields.push('from=' + from);
  return fields.join('&');
}
function videoUrl(record, from) { const q = recordQuery(record, from); return 'records/' + record.id + '.mp4' + (q ? '?' + q : ''); }
function statusUrl(record, from) { const q = recordQuery(record, from); return 'api/playback?id=' + record.id + (q ? '&' + q : ''); }

async function play(index, offset) {
  const record = view.records[index];
  if (!record) return;
  const ticket = ++view.ticket;
  view.current = index;
  view.offset = offset;
  view.seekTo = null;
  clearTimeout(view.jump);
  for (const item of eventList.children) item.classList.toggle('current', item.dataset.record === record.id);
  $('download-record').disabled = false;
  $('delete-record').disabled = record.recording;
  $('now-playing').textContent = 'Camera ' + view.camera + ', ' + clockText(record.start + offset) + ' (record of ' + clockText(record.start) + ')';
  // A VX01 record is encoded for the browser from its start on. A moment further in, unless
  // the whole video is made already, gets a video of its own that begins there, so that it
  // shows at once instead of after the encode of everything before it.
  let from = 0;
  view.making = '';
  if (record.video === 'vx01' && offset >= 1) {
    try {
      view.making = (await getJson(statusUrl(record, 0))).state;
    } catch (e) { /* asked again below, for the video that is shown */ }
    if (ticket !== view.ticket) return;
    if (view.making !== 'done') from = Math.floor(offset);
  }
  show(record, from);
}

function show(record, from) {
  view.base = from;
  video.dataset.base = String(from);
  video.src = videoUrl(record, from);
  video.playbackRate = view.rate;
  video.play().catch(() => {});
  watchMaking(record, from);
}

// While a record's video is made, the page says where it stands: in line behind other
// videos, being made (how far), or why it cannot be played.
function watchMaking(record, from) {
  clearTimeout(view.watch);
  const id = record.id;
  const query = statusUrl(record, from);
  const look = async () => {
    if (view.current < 0 || view.records[view.current].id !== id || view.base !== from) return;
    let status = null;
    try { status = await getJson(query); } catch (e) { say('This record cannot be played: ' + e.message, 'bad'); return; }
    if (view.current < 0 || view.records[view.current].id !== id || view.base !== from) return;
    view.making = status.state;
    const made = status.percent ? ': ' + status.percent + ' % made' : '';
    if (status.state === 'queued') {
      say('Waiting in line: the station makes 2 videos at a time for browsers. This one is number ' + status.position + ' in line.');
    } else if (status.state === 'failed') {
      say('This record cannot be played: ' + (status.error || 'its video could not be made'), 'bad');
      return;
    } else if (status.state === 'running' && view.seekTo !== null) {
      say('Going to ' + clockText(record.start + from + view.seekTo) + ' once the video is ready' + made + '.');
    } else if (status.state === 'running' && video.readyState < 2) {
      say(status.encode ? 'Preparing the video for the browser' + (from > 0 ? ' from ' + clockText(record.start + from) : '') + made + '...' : 'Loading...');
    } else if (video.readyState >= 2) {
      say('Playing ' + clockText(record.start) + ' - ' + clockText(record.end) + (status.state === 'done' ? '.' : ' (the rest follows while it plays' + made + ').'));
    }
    // A seek past what has arrived in a carried-over H.264 video waits for the whole video
    // (made quickly), which can then be sought in.
    if (status.state === 'done' && view.seekTo !== null) {
      const at = view.seekTo;
      view.seekTo = null;
      view.offset = from + at;
      video.src = video.src.split('#')[0];
      video.play().catch(() => {});
    }
    if (status.state !== 'done' || video.readyState < 2) view.watch = setTimeout(look, 700);
  };
  view.watch = setTimeout(look, 300);
}

function buffered(t) {
  for (let i = 0; i < video.buffered.length; ++i)
    if (t >= video.buffered.start(i) && t <= video.buffered.end(i) + 0.5) return true;
  return false;
}

video.addEventListener('loadedmetadata', () => {
  video.playbackRate = view.rate;
  const at = view.offset - view.base;
  if (at > 0) video.currentTime = Math.min(at, Math.max(0, (video.duration || at) - 0.1));
  view.offset = 0;
});
video.addEventListener('seeking', () => {
  const record = view.records[view.current];
  if (!record || buffered(video.currentTime)) return;
  if (record.video === 'vx01' && view.making !== 'done') {
    // Not made yet: a video from the sought second on, once the seeking has settled (a drag
    // of the bar seeks many times).
    const at = view.base + video.currentTime;
    const index = view.current;
    clearTimeout(view.jump);
    view.jump = setTimeout(() => {
      if (view.current === index && Math.floor(at) !== view.base) {
        view.offset = at;
        view.seekTo = null;
        show(record, Math.floor(at));
      }
    }, 300);
    return;
  }
  view.seekTo = video.currentTime;
});
video.addEventListener('timeupdate', () => {
  const record = view.records[view.current];
  const head = $('playhead');
  if (!record) { head.hidden = true; return; }
  head.hidden = false;
  head.style.left = 'calc(8px + (100% - 16px) * ' + (place(record.start + view.base + video.currentTime) / 100) + ')';
});
// Playing runs on into the day's next record.
video.addEventListener('ended', () => { if (view.current + 1 < view.records.length) play(view.current + 1, 0); });
video.addEventListener('ratechange', () => { if (video.playbackRate !== view.rate && video.playbackRate > 0) setRate(video.playbackRate); });

function setRate(rate) {
  view.rate = rate;
  video.playbackRate = rate;
  for (const button of document.querySelectorAll('[data-rate]')) button.setAttribute('aria-pressed', String(Number(button.dataset.rate) === rate));
}
for (const button of document.querySelectorAll('[data-rate]')) button.addEventListener('click', () => setRate(Number(button.dataset.rate)));

timeline.addEventListener('click', (event) => {
  if (!view.records.length) return;
  const box = lane.getBoundingClientRect();
  const t = view.begin + (event.clientX - box.left) / box.width * (view.end - view.begin);
  let index = view.records.findIndex((r) => r.start <= t && t < r.end);
  if (index >= 0) return play(index, t - view.records[index].start);
  index = view.records.findIndex((r) => r.start > t);
  if (index >= 0) play(index, 0);
});

// A download is made first (an encode may wait in line); the page asks until it is ready,
// then the browser saves the file, and its SHA-256 sum beside it is shown.
async function download(url, button) {
  button.disabled = true;
  try {
    for (;;) {
      const sum = await fetch(url.replace('download.mp4?', 'download.mp4.sha256?'), { cache: 'no-store' });
      if (sum.status === 200) {
        const text = (await sum.text()).trim();
        const link = document.createElement('a');
        link.href = url;
        link.download = '';
        document.body.appendChild(link);
        link.click();
        link.remove();
        say('Downloading. SHA-256: ' + text.split(/\s+/)[0], 'good');
        return;
      }
      if (sum.status !== 202) { say('The download cannot be made: ' + await reason(sum), 'bad'); return; }
      const status = await sum.json();
      say(status.state === 'queued' ? 'Waiting in line for the download: number ' + status.position + '.'
        : 'Preparing the download' + (status.percent ? ' (' + status.percent + ' %)' : '') + '...');
      await new Promise((done) => setTimeout(done, 500));
    }
  } catch (e) {
    say('The download failed: ' + e.message, 'bad');
  } finally {
    button.disabled = false;
  }
}

$('download-record').addEventListener('click', () => {
  const record = view.records[view.current];
  if (record) download('records/download.mp4?id=' + record.id, $('download-record'));
});

async function remove(url, what) {
  if (!confirm('Delete ' + what + '? This cannot be undone.')) return;
  let answer = null;
  try {
    answer = await fetch(url, { method: 'DELETE' });
  } catch (e) {
    say('Not deleted: the station cannot be reached (' + e.message + ').', 'bad');
    return;
  }
  if (answer.status === 200) {
    clearTimeout(view.watch);
    clearTimeout(view.jump);
    video.removeAttribute('src');
    video.load();
    view.current = -1;
    $('download-record').disabled = true;
    $('delete-record').disabled = true;
    $('now-playing').textContent = 'Choose an event or a moment of the day.';
    // The lists as they are now; the line says what went, and what is left.
    await loadDays();
    say('Deleted ' + what + '. ' + stateLine.textContent, 'good');
    return;
  }
  say(answer.status === 403 ? 'Not deleted: ' + (await answer.text()).replace(/^Not allowed: /, '').trim()
    : 'Not deleted: ' + await reason(answer), 'bad');
}
$('delete-record').addEventListener('click', () => {
  const record = view.records[view.current];
  if (record) remove('records/' + record.id, 'the record of ' + clockText(record.start));
});
$('delete-day').addEventListener('click', () => {
  if (view.day) remove('records/day?camera=' + view.camera + '&day=' + view.day, 'every record of camera ' + view.camera + ' on ' + view.day);
});

cameraChoice.addEventListener('change', () => {
  view.camera = Number(cameraChoice.value);
  history.replaceState(null, '', '#camera=' + view.camera);
  loadDays();
});
dayChoice.addEventListener('change', () => loadDay(dayChoice.value));
$('zoom').addEventListener('click', () => { view.wholeDay = !view.wholeDay; if (view.day) showDay(view.day); });

function tick() { $('clock').textContent = new Date().toLocaleString(); }
tick();
setInterval(tick, 1000);
loadCameras().then(loadDays);
)JS";

// Uses lstat, so a symbolic link counts as present even when its target is missing. Any lstat
// failure, not only absence, reads as missing.
bool fileExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// 64-bit FNV-1a: start from the standard offset basis, then for each byte xor it in and multiply
// by the FNV prime, wrapping modulo 2^64.
uint64_t fnv1a(std::string_view text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // The cast keeps bytes above 127 from sign-extending where char is signed; otherwise the
        // xor would flip the upper 56 bits and give a different hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The file's text when it is a plain file of at most `limit` bytes.
std::optional<std::string> smallFile(const std::string& path, size_t limit)
{
    // lstat rather than stat, so links, directories, devices and FIFOs are refused before anything
    // is opened. The size check bounds the allocation below.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > limit)
        return std::nullopt;
    // O_NOFOLLOW makes the open fail if the path was swapped for a link after the lstat; O_CLOEXEC
    // keeps the descriptor out of child processes.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::nullopt;
    // The buffer is sized from the lstat size, so bytes added to the file since then are never
    // read.
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        // A read interrupted by a signal is retried. End of file (0) or any other error ends the
        // loop with got short.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // A file that shrank between lstat and read comes back short and is refused, so a partial text
    // never reaches the comparisons.
    if (got != text.size())
        return std::nullopt;
    return text;
}

// Hashes of the pages earlier versions of the station wrote. A page that still matches one
// of them was never edited, so it may be brought up to date; any other page is the user's.
struct ShippedPage {
    // File name inside the web folder, joined with "/".
    const char* name;
    // The text this station writes for the page now.
    std::string_view text;
    // Up to four hashes. Zero marks an unused slot and never matches, because a zero hash is
    // rejected where the slots are searched.
    std::array<uint64_t, 4> earlier;
};

} // namespace

// Fills a packed BGR24 buffer row by row, then JPEG-encodes it. Shapes are placed in units of
// min(width, height)/240 around the centre, so the drawing scales with the size; at 320x240 the
// unit is 1 and the centre is (160, 120).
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
            // Shade runs from 1.0 on the top row toward 0.5 on the bottom. At y=0 the background
            // is b=56, g=42, r=32; near the bottom it falls to about 33, 25, 19.
            const double shade = 0.5 + 0.5 * (1.0 - static_cast<double>(y) / height);
            uint8_t b = static_cast<uint8_t>(46 * shade + 10);
            uint8_t g = static_cast<uint8_t>(34 * shade + 8);
            uint8_t r = static_cast<uint8_t>(26 * shade + 6);
            const double dx = (x - cx) / unit;
            const double dy = (y - cy) / unit;
            // Camera body: a rectangle 100 units wide and 64 tall, shifted 10 units left of
            // centre.
            const bool body = dx > -60 && dx < 40 && dy > -32 && dy < 32;
            // Lens hood to the right of the body: a trapezoid whose half-height grows from 12 at
            // dx=40 to 30 at dx=70.
            const bool lensHood = dx >= 40 && dx < 70 && std::abs(dy) < 12 + (dx - 40) * 0.6;
            // Distance from the lens centre, 10 units left of the picture centre, used for the two
            // rings below.
            const double lens = std::hypot(dx + 10, dy);
            // Mount: a 20-unit strip hanging from the underside of the body down to dy=60.
            const bool mount = dx > -30 && dx < -10 && dy >= 32 && dy < 60;
            if (body || lensHood || mount) {
                b = 150;
                g = 130;
                r = 115;
            }
            // Later tests overwrite earlier colours, so the dark ring (radius under 20) paints
            // over the body and the inner disc (radius under 9) over the ring. At 320x240, pixel
            // (160,120) has lens 10 and falls in the ring; pixel (150,120) has lens 0 and falls in
            // the disc.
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
            // Written blue, green, red to match the Bgr24 layout declared for the encoder.
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    }
    std::vector<uint8_t> jpeg;
    common::JpegEncoder encoder;
    // Row stride is width*3 because rows are packed without padding.
    const common::PackedView pixels { width, height, bgr, static_cast<size_t>(width) * 3, common::PackedLayout::Bgr24 };
    encoder.encode(pixels, common::kJpegQuality, jpeg);
    return jpeg;
}

// Returns how many files were written. A failed write is not counted and adds its error text to
// errors when errors is non-null. Pages that are identical, kept, or already present are not
// counted either.
int writeMissingWebPages(const std::string& webFolder, std::vector<std::string>* errors)
{
    int written = 0;
    // Shared by the pages and the logo so that every write is counted and reported the same way.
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
        { "Footage.html", kFootageHtml, { 0, 0, 0, 0 } },
        { "footage.css", kFootageStyle, { 0, 0, 0, 0 } },
        { "footage.js", kFootageScript, { 0xc773696cb91cdfbbULL, 0, 0, 0 } },
    };
    for (const ShippedPage& page : pages) {
        const std::string path = webFolder + "/" + page.name;
        // An existing path is rewritten only when it reads as a plain file of at most 256 KiB
        // whose hash is a listed earlier one; every other case continues to the next page.
        if (fileExists(path)) {
            // Present, also as a link or something odd: it is the user's unless it is, byte for
            // byte, a page an earlier station wrote.
            const auto text = smallFile(path, 256 * 1024);
            // Unreadable, oversized, linked or non-regular files are kept. A file that already
            // equals the current text is skipped without a rewrite, so it is not counted.
            if (!text || *text == page.text)
                continue;
            const uint64_t hash = fnv1a(*text);
            // Footage.html and footage.css list only zeros, so an existing copy of either is never
            // replaced.
            if (std::find(page.earlier.begin(), page.earlier.end(), hash) == page.earlier.end() || hash == 0)
                continue;
        }
        // Reached when the file is absent or matched an earlier hash.
        put(page.name, page.text.data(), page.text.size());
    }
    // The logo is only ever created, never replaced; like the pages, a link at that path counts as
    // present.
    if (!fileExists(webFolder + "/logo.jpg")) {
        // 320x240 gives a drawing unit of exactly 1.
        const std::vector<uint8_t> logo = placeholderJpeg(320, 240);
        put("logo.jpg", logo.data(), logo.size());
    }
    return written;
}

} // namespace vantry::station::detail
