#!/usr/bin/env python3
"""Keeps the live page of tervald-track serve open in headless Chromium and
samples the server's resident memory once a minute.
    serve_hold.py URL SERVER_PID SECONDS
Prints one line every ten minutes and a summary: the page's live polls and
tile requests in each stretch (so a page that stopped polling shows), the
markers it draws, and the server's memory."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "track"))
from web_browser import headless_page  # noqa: E402


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def main():
    url, pid, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with headless_page(domains=("Network",)) as page:
        page.call("Page.navigate", url=url)
        start = time.time()
        samples = []
        polls = tiles = 0
        minute = 0
        while time.time() - start < seconds:
            page.wait(min(60, seconds - (time.time() - start)))
            minute += 1
            for e in page.events:
                if e["method"] == "Network.requestWillBeSent":
                    u = e["params"]["request"]["url"]
                    polls += "/api/live" in u
                    tiles += "/tiles/" in u
            page.events.clear()
            samples.append(rss_mb(pid))
            if minute % 10 == 0 or time.time() - start >= seconds:
                markers = page.evaluate("document.querySelectorAll('.ac').length")
                print(f"{minute:3d} min: serve {samples[-1]:.1f} MB resident; {polls} live polls and "
                      f"{tiles} tiles in this stretch; {markers} markers on the page", flush=True)
                polls = tiles = 0
        first10 = samples[min(9, len(samples) - 1)]
        print(f"serve resident over {len(samples)} min: after 10 min {first10:.1f} MB, "
              f"at the end {samples[-1]:.1f} MB, highest {max(samples):.1f} MB")


if __name__ == "__main__":
    main()
