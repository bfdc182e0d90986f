"""A Prometheus-like scraper of the service's private listener, for the soak: one GET
/metrics a second on a thread of its own, each answer checked and its time kept."""

import http.client
import threading
import time


class Scraper:
    """Scrapes 127.0.0.1:`port` every `interval` seconds until stop(); a scrape fails
    when it takes longer than `timeout`, is not 200 or holds no login counter."""

    def __init__(self, port, interval=1.0, timeout=2.0):
        self.port = port
        self.interval = interval
        self.timeout = timeout
        self.done = 0
        self.failed = 0
        self.slowest = 0.0
        self.examples = []
        self._started = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _once(self):
        t0 = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            conn.request("GET", "/metrics")
            answer = conn.getresponse()
            body = answer.read()
        finally:
            conn.close()
        took = time.monotonic() - t0
        self.slowest = max(self.slowest, took)
        if answer.status != 200 or b"qiro_login_attempts_total{" not in body:
            raise RuntimeError(f"status_{answer.status}")
        if took > self.timeout:
            raise RuntimeError(f"took_{took:.1f}s")

    def _run(self):
        while not self._stop.is_set():
            started = time.monotonic()
            try:
                self._once()
                self.done += 1
            except Exception as e:  # every way a scrape can fail counts as a failure
                self.failed += 1
                if len(self.examples) < 3:
                    # When it failed, in seconds since the scraper started, so that the
                    # failure can be matched with the check that was running.
                    at = started - self._started
                    self.examples.append(repr(e).replace(" ", "_") + f"@{at:.0f}s")
            self._stop.wait(max(0.0, self.interval - (time.monotonic() - started)))
