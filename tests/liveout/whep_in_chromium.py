#!/usr/bin/env python3
# Opens a page in headless Chromium and reports what its <video> elements decoded: the page
# (served by the test) plays cameras over WebRTC with WHEP. Chromium is driven through its
# DevTools protocol over a pipe, so that nothing listens on a port.
#
# Usage: whep_in_chromium.py URL [SCREENSHOT.png] [--size WIDTHxHEIGHT] [--videos N] [--expect mjpeg]
#                             [--enlarge N]
# Prints one JSON object. Exits 0 when every video on the page showed pictures (a picture size
# and a rising count of decoded pictures; at least N videos), 1 when one did not, 77 when there
# is no Chromium. With --expect mjpeg: 0 when every camera card playing live video shows the
# MJPEG stream (a picture) with a visible note saying why WebRTC failed. With --enlarge N, once
# the videos play, camera N's picture is clicked (shown across the page) and the videos must
# play again, camera N's from another stream than before.
import argparse
import base64
import fcntl
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

STATE = """(() => JSON.stringify({
  videos: Array.from(document.querySelectorAll('video')).map(video => ({
    id: video.id, stream: video.dataset.stream || '', width: video.videoWidth, height: video.videoHeight,
    decoded: video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality().totalVideoFrames : -1,
    state: (document.getElementById(video.id + '-state') || {}).textContent || '',
  })),
  notes: window.notes || [],
  cards: Array.from(document.querySelectorAll('article.camera')).map(card => ({
    id: card.id, way: card.dataset.way || '',
    note: (card.querySelector('.note:not([hidden])') || {}).textContent || '',
    picture: (card.querySelector('img') || {}).naturalWidth || 0,
  })),
}))()"""


class DevTools:
    """The DevTools protocol over Chromium's pipe: JSON messages ended by a NUL byte."""

    def __init__(self, to_browser, from_browser):
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError(f"{method}: {answer['error']}")
                    return answer.get("result", {})
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed the pipe")
            self.buffer += chunk
        raise RuntimeError(f"{method}: no answer")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("screenshot", nargs="?")
    parser.add_argument("--size", default="900x640")
    parser.add_argument("--videos", type=int, default=1)
    parser.add_argument("--expect", choices=("webrtc", "mjpeg"), default="webrtc")
    parser.add_argument("--enlarge", type=int, default=0)
    options = parser.parse_args()
    url = options.url
    # Every name but the page's own host leads nowhere (the rule would catch plain addresses too).
    host = urllib.parse.urlsplit(url).hostname or ""
    screenshot = pathlib.Path(options.screenshot).resolve() if options.screenshot else None
    width, height = (int(n) for n in options.size.split("x"))
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("whep_in_chromium: chromium is missing", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="vantry-whep.") as work:
        to_browser_read, to_browser = os.pipe()
        from_browser, from_browser_write = os.pipe()
        to_browser_read_high = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD_CLOEXEC, 10)
        from_browser_write_high = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_browser_read)
        os.close(from_browser_write)
        # The browser reaches nothing but the test's page: no updates, sync, cast discovery or
        # name lookups; its host candidates are plain addresses (no mDNS names, which nobody
        # in the test's network would answer).
        command = [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--hide-scrollbars", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                   f"--user-data-dir={work}/profile",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--no-pings", "--disable-domain-reliability",
                   "--disable-features=MediaRouter,DialMediaRouteProvider,OptimizationHints,"
                   "WebRtcHideLocalIpsWithMdns",
                   f"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE {host}",
                   f"--window-size={width},{height}", "--remote-debugging-pipe", "about:blank"]

        def child_pipes():
            os.dup2(to_browser_read_high, 3)
            os.dup2(from_browser_write_high, 4)

        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(pathlib.Path(work) / "chromium.log", "wb"),
                                   pass_fds=(3, 4), preexec_fn=child_pipes)
        os.close(to_browser_read_high)
        os.close(from_browser_write_high)
        result = {"url": url}
        try:
            tools = DevTools(to_browser, from_browser)
            target = tools.call("Target.createTarget", {"url": url})["targetId"]
            session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

            def sample():
                # Until the page has loaded there is no context to evaluate in; that is a
                # "not yet", not a failure.
                try:
                    answer = tools.call("Runtime.evaluate", {"expression": STATE, "returnByValue": True}, session)
                except RuntimeError as error:
                    if "execution context" in str(error):
                        return None
                    raise
                if "exceptionDetails" in answer or "value" not in answer.get("result", {}):
                    return None
                return json.loads(answer["result"]["value"])

            def playing(now):
                return (now and len(now["videos"]) >= options.videos
                        and all(v["width"] > 0 and v["decoded"] > 0 for v in now["videos"]))

            def falling_back(now):
                live = [card for card in (now or {}).get("cards", []) if card["way"] != "stills"]
                return bool(live) and all(
                    card["way"] == "mjpeg" and card["picture"] > 0 and card["note"] for card in live)

            first = None
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline:
                now = sample()
                if (falling_back(now) if options.expect == "mjpeg" else playing(now)):
                    first = now
                    break
                time.sleep(0.25)
            if first and options.enlarge:
                video = f"cam{options.enlarge}"
                before = next((v["stream"] for v in first["videos"] if v["id"] == video), None)
                result["before"] = before
                tools.call("Runtime.evaluate", {"expression": f"document.querySelector('#camera-{options.enlarge} .view').click()"},
                           session)
                first = None
                deadline = time.monotonic() + 40
                while time.monotonic() < deadline:
                    now = sample()
                    if playing(now) and any(v["id"] == video and v["stream"] != before for v in now["videos"]):
                        first = now
                        break
                    time.sleep(0.25)
            if first:
                time.sleep(2.0)
            last = sample() or {"videos": [], "notes": [], "cards": []}
            result.update(last)
            if options.expect == "mjpeg":
                result["rising"] = bool(first) and falling_back(last)
            else:
                result["rising"] = bool(first) and len(first["videos"]) == len(last["videos"]) and all(
                    after["decoded"] > before["decoded"] for before, after in zip(first["videos"], last["videos"]))
            if screenshot:
                shot = tools.call("Page.captureScreenshot", {"format": "png"}, session)
                screenshot.parent.mkdir(parents=True, exist_ok=True)
                screenshot.write_bytes(base64.b64decode(shot["data"]))
                result["screenshot"] = str(screenshot)
        except (RuntimeError, OSError, KeyError, ValueError) as error:
            result["failure"] = str(error)
            log = (pathlib.Path(work) / "chromium.log").read_text(errors="replace")[-2000:]
            print(f"whep_in_chromium: {error}\n{log}", file=sys.stderr)
        finally:
            try:
                DevTools(to_browser, from_browser).call("Browser.close", timeout=5)
            except (RuntimeError, OSError, ValueError):
                pass
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            os.close(to_browser)
            os.close(from_browser)
    print(json.dumps(result))
    return 0 if result.get("rising") else 1


if __name__ == "__main__":
    sys.exit(main())
