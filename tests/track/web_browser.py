#!/usr/bin/env python3
"""Looks at the page of tervald-track serve in headless Chromium, as a person
would, through the DevTools protocol: the markers and their labels twice,
two seconds apart, the trail colours, and the profile of one flight. Writes
what it saw as one JSON document to standard output and screenshots to
OUTDIR. It judges nothing: the test does.

usage: web_browser.py URL OUTDIR PLANE   (PLANE: the flight to choose)
"""
import base64
import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


class WebSocket:
    """The little of RFC 6455 that the DevTools protocol needs."""

    def __init__(self, url):
        assert url.startswith("ws://")
        hostport, path = url[5:].split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(head.decode(errors="replace"))

    def send(self, text):
        data = text.encode()
        header = bytearray([0x81])
        n = len(data)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header.append(0x80 | 126)
            header += n.to_bytes(2, "big")
        else:
            header.append(0x80 | 127)
            header += n.to_bytes(8, "big")
        mask = os.urandom(4)
        self.sock.sendall(bytes(header) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exact(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            out += chunk
        return bytes(out)

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self._exact(8), "big")
            payload = self._exact(n)
            opcode = b0 & 0x0F
            if opcode in (0x9, 0xA):  # ping, pong
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def wait(self, seconds):
        # Events keep arriving while we wait; a cheap call collects them.
        end = time.time() + seconds
        while time.time() < end:
            time.sleep(0.1)
            self.call("Runtime.evaluate", expression="0")

    def screenshot(self, path):
        r = self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))


SNAPSHOT = """(() => {
  const markers = [...document.querySelectorAll('.ac')].map((e) => {
    const box = e.getBoundingClientRect();
    return { plane: e.dataset.plane, stale: e.classList.contains('stale'),
             x: box.left + box.width / 2, y: box.top + box.height / 2 };
  });
  const labels = [...document.querySelectorAll('.ac-label')].map((e) => ({
    plane: e.dataset.plane, title: e.querySelector('b').textContent, text: e.textContent,
    elements: e.querySelectorAll('*').length }));
  const trails = [...document.querySelectorAll('path.trail')].map((p) => ({
    plane: p.dataset.plane, colour: p.getAttribute('stroke') }));
  const rows = [...document.querySelectorAll('#live-table tbody tr')].map((r) => r.firstChild.textContent);
  const tiles = [...document.querySelectorAll('img.leaflet-tile-loaded')].length;
  return { markers, labels, trails, rows, tiles };
})()"""


@contextlib.contextmanager
def headless_page(domains=("Network", "Runtime", "Log", "Page")):
    """A headless Chromium with one page, its DevTools domains enabled; every
    host but 127.0.0.1 resolves to nothing. Ended and its profile removed
    on the way out."""
    profile = tempfile.mkdtemp(prefix="tervald-chromium-")
    browser = subprocess.Popen(
        [shutil.which("chromium") or "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
         "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-extensions",
         "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
         "--window-size=1400,900", "--hide-scrollbars", f"--user-data-dir={profile}",
         "--remote-debugging-port=0", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().count("\n") >= 1:
                break
            time.sleep(0.1)
        port = int(open(port_file).read().split("\n")[0])
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
        page_target = next(t for t in targets if t["type"] == "page")
        page = Page(WebSocket(page_target["webSocketDebuggerUrl"]))
        for domain in domains:
            page.call(f"{domain}.enable")
        yield page
    finally:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    url, outdir, plane = sys.argv[1:4]
    with headless_page() as page:
        page.call("Page.navigate", url=url)
        page.wait(4)
        first = page.evaluate(SNAPSHOT)
        page.wait(2)
        second = page.evaluate(SNAPSHOT)
        page.screenshot(os.path.join(outdir, "serve-live.png"))

        page.evaluate("document.getElementById('tab-flights').click()")
        page.wait(2)
        chosen = page.evaluate(f"""(() => {{
          const row = [...document.querySelectorAll('#flights-table tbody tr')]
            .find((r) => r.children[1].textContent === {json.dumps(plane)});
          if (!row) return null;
          row.click();
          return row.dataset.flight;
        }})()""")
        page.wait(2)
        page.evaluate("""(() => { const s = document.getElementById('replay');
          s.value = String(Math.floor(Number(s.max) / 2)); s.dispatchEvent(new Event('input')); })()""")
        page.wait(1)
        flight = page.evaluate("""(() => ({
          points: Number(document.getElementById('profile').dataset.points || 0),
          title: document.getElementById('flight-title').textContent,
          downloads: [...document.querySelectorAll('#downloads a')].map((a) => a.getAttribute('href')),
          replay: document.getElementById('replay-time').textContent }))()""")
        page.screenshot(os.path.join(outdir, "serve-flight.png"))

        requests = [e["params"]["request"]["url"] for e in page.events
                    if e["method"] == "Network.requestWillBeSent"]
        errors = []
        for e in page.events:
            p = e["params"]
            if e["method"] == "Runtime.exceptionThrown":
                errors.append(json.dumps(p["exceptionDetails"])[:500])
            elif e["method"] == "Runtime.consoleAPICalled" and p["type"] in ("error", "assert"):
                errors.append(json.dumps(p["args"])[:500])
            elif e["method"] == "Log.entryAdded" and p["entry"]["level"] == "error":
                errors.append(p["entry"].get("text", "")[:500] + " " + p["entry"].get("url", ""))
        print(json.dumps({"first": first, "second": second, "flight": flight, "chosen": chosen,
                          "requests": requests, "errors": errors}))


if __name__ == "__main__":
    main()
