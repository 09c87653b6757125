"""The test-page server. One listening socket on 127.0.0.1 serves:

- direct requests ("GET /path", host from the Host header), as a plain http origin;
- proxy requests for http names ("GET http://name/path"), so any http host name is served here;
- CONNECT tunnels for https names: TLS is terminated with a certificate for the name, signed by
  the run's throwaway authority, and the requests inside are served here too.

So with http_proxy/https_proxy pointing at it, every origin a page uses is this server, and what a
request gets is decided by the test from scheme, host and path. Pages report back by POSTing JSON
to "/__report" on their own origin (see REPORT_JS)."""

import http.server
import json
import os
import socket
import ssl
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from .ca import TestAuthority

REPORT_PATH = "/__report"

# A page script that defines report(name, value). The report goes to the page's own origin, so
# it takes the same road (direct, proxied or tunnelled) as the page itself.
REPORT_JS = """
window.__e2eReport = function (name, value) {
  var body = JSON.stringify({name: name, value: value === undefined ? null : value,
                             href: String(location.href), top: window === window.top});
  return fetch('%s', {method: 'POST', body: body, keepalive: true,
                      headers: {'Content-Type': 'text/plain'}});
};
""" % REPORT_PATH


def page(body_html="", script="", head=""):
    """A small HTML document whose first script defines __e2eReport and then runs `script`."""
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><script>" + REPORT_JS + script +
            "</script>" + head + "</head><body>" + body_html + "</body></html>")


@dataclass
class Request:
    method: str
    scheme: str  # "http" or "https"
    host: str  # lower case, without port
    port: int
    path: str
    query: str
    headers: dict
    body: bytes
    via: str  # "direct", "proxy" (absolute-form http) or "tunnel" (https through CONNECT)

    @property
    def origin(self):
        default = 443 if self.scheme == "https" else 80
        port = "" if self.port == default else f":{self.port}"
        return f"{self.scheme}://{self.host}{port}"

    @property
    def url(self):
        return self.origin + self.path + ("?" + self.query if self.query else "")


@dataclass
class Response:
    body: bytes = b""
    status: int = 200
    content_type: str = "text/html; charset=utf-8"
    headers: dict = field(default_factory=dict)
    # Sends only this many bytes of the body and then closes the connection: a transfer broken
    # off half way, its length still announced in full.
    cut: int | None = None
    # With `cut`: a threading.Event to wait for before breaking off, so that the transfer stays
    # open, half done, as long as a test needs.
    hold: object = None


@dataclass
class Report:
    name: str
    value: object
    data: dict
    request: Request


class PageServer:
    """Context manager; `env()` gives the proxy variables for a client."""

    def __init__(self, https=True):
        self._dir = tempfile.mkdtemp(prefix="velto-e2e-pages-")
        self.authority = TestAuthority(os.path.join(self._dir, "ca")) if https else None
        # An authority that nobody trusts, for hosts whose certificate must be refused.
        self.stranger = TestAuthority(os.path.join(self._dir, "stranger")) if https else None
        self._refused = set()
        self._dropped = set()
        self._distrusted = set()
        self._cond = threading.Condition()
        self._routes = {}  # (host or None, path) -> handler
        self.requests = []
        self.reports = []
        self.errors = []
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.pages = self
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="e2e-pages", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        import shutil
        shutil.rmtree(self._dir, ignore_errors=True)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def direct_origin(self):
        return f"http://127.0.0.1:{self.port}"

    def env(self):
        """Proxy variables that send every http and https name to this server."""
        proxy = f"http://127.0.0.1:{self.port}"
        return {"http_proxy": proxy, "https_proxy": proxy, "HTTP_PROXY": proxy, "HTTPS_PROXY": proxy}

    # Content -------------------------------------------------------------------------------

    def route(self, path, handler, host=None):
        """Serves `path` (without query) with `handler(request) -> Response | str | bytes`, for
        one host name or, with host None, for any host that has no route of its own."""
        with self._cond:
            self._routes[(host.lower() if host else None, path)] = handler

    def page(self, path, html, host=None, content_type="text/html; charset=utf-8"):
        body = html.encode() if isinstance(html, str) else html
        self.route(path, lambda request: Response(body, content_type=content_type), host=host)

    def refuse(self, host):
        """Makes `host` unreachable: the proxy answers a tunnel to it with 502, as a proxy does
        for a host that refuses connections."""
        with self._cond:
            self._refused.add(host.lower())

    def drop(self, host):
        """Makes `host` unreachable without a word: the proxy closes a tunnel request for it
        unanswered, as when there is no network to reach it by."""
        with self._cond:
            self._dropped.add(host.lower())

    def admit(self, host):
        """Makes a refused or dropped `host` reachable again."""
        with self._cond:
            self._refused.discard(host.lower())
            self._dropped.discard(host.lower())

    def distrust(self, host):
        """Serves `host` with a certificate of an authority that the program does not trust."""
        with self._cond:
            self._distrusted.add(host.lower())

    def reset(self):
        """Forgets routes, requests, reports, errors, refused and distrusted hosts (between tests
        sharing one server)."""
        with self._cond:
            self._refused.clear()
            self._dropped.clear()
            self._distrusted.clear()
            self._routes.clear()
            self.requests.clear()
            self.reports.clear()
            self.errors.clear()

    # Observations --------------------------------------------------------------------------

    def wait_reports(self, name, count=1, timeout=30, where=None):
        """Waits until `count` reports called `name` (and matching `where(report)`) have arrived
        and returns them in arrival order."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self.reports if r.name == name and (where is None or where(r))]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [(r.name, r.value, r.request.origin) for r in self.reports]
                    raise AssertionError(
                        f"timed out after {timeout:g} s waiting for {count} report(s) {name!r}; "
                        f"reports: {seen}; requests: {[r.url for r in self.requests]}; "
                        f"errors: {self.errors}")
                self._cond.wait(left)

    def wait_report(self, name, timeout=30, where=None):
        return self.wait_reports(name, 1, timeout, where)[0]

    def wait_request(self, path, timeout=30, host=None):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.requests:
                    if r.path == path and (host is None or r.host == host):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for a request of {path}; "
                                         f"requests: {[r.url for r in self.requests]}")
                self._cond.wait(left)

    # Serving (called from the handler threads) ---------------------------------------------

    def _record(self, request):
        with self._cond:
            self.requests.append(request)
            self._cond.notify_all()

    def _error(self, text):
        with self._cond:
            self.errors.append(text)
            self._cond.notify_all()

    def _respond(self, request):
        if request.path == REPORT_PATH:
            if request.method == "POST":
                try:
                    data = json.loads(request.body.decode("utf-8"))
                except ValueError as e:
                    self._error(f"bad report {request.body[:200]!r}: {e}")
                    return Response(status=400)
                with self._cond:
                    self.reports.append(Report(str(data.get("name")), data.get("value"), data, request))
                    self._cond.notify_all()
            return Response(status=204, headers={"Access-Control-Allow-Origin": "*",
                                                 "Access-Control-Allow-Headers": "*",
                                                 "Access-Control-Allow-Methods": "POST"})
        with self._cond:
            handler = self._routes.get((request.host, request.path)) or self._routes.get((None, request.path))
        if handler is None:
            return Response(b"not found", status=404, content_type="text/plain")
        result = handler(request)
        if isinstance(result, str):
            result = Response(result.encode())
        elif isinstance(result, bytes):
            result = Response(result)
        return result


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        import traceback
        self.pages._error(traceback.format_exc(limit=3))


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velto-e2e"

    def __init__(self, request, client_address, server, tunnel=None):
        self.tunnel = tunnel  # (host, port) inside a CONNECT tunnel
        super().__init__(request, client_address, server)

    def log_message(self, format, *args):
        pass

    def do_CONNECT(self):
        pages = self.server.pages
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]").lower()
        try:
            port = int(port)
        except ValueError:
            self.send_error(400)
            return
        if pages.authority is None:
            self.send_error(501, "no https on this server")
            return
        with pages._cond:
            refused = host in pages._refused
            dropped = host in pages._dropped
            authority = pages.stranger if host in pages._distrusted else pages.authority
        if dropped:
            self.close_connection = True
            return
        if refused:
            self.send_error(502, "connection refused by " + host)
            self.close_connection = True
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        try:
            tls = authority.server_context(host).wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if authority is pages.authority:  # a refused stranger's certificate is no fault
                pages._error(f"TLS handshake for {host}:{port} failed: {e}")
            self.close_connection = True
            return
        try:
            _Handler(tls, self.client_address, self.server, tunnel=(host, port))
        finally:
            self.close_connection = True
            try:
                tls.close()
            except OSError:
                pass

    def _serve(self):
        pages = self.server.pages
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.tunnel:
            scheme, via = "https", "tunnel"
            host, port = _split_host(self.headers.get("Host"), self.tunnel[1])
            host = host or self.tunnel[0]
            target = self.path
        elif self.path.startswith(("http://", "https://")):
            parts = urllib.parse.urlsplit(self.path)
            scheme, via = parts.scheme, "proxy"
            host, port = (parts.hostname or "").lower(), parts.port or (443 if scheme == "https" else 80)
            target = parts.path or "/"
            if parts.query:
                target += "?" + parts.query
        else:
            scheme, via = "http", "direct"
            host, port = _split_host(self.headers.get("Host"), self.server.server_address[1])
            target = self.path
        path, _, query = target.partition("?")
        request = Request(self.command, scheme, host, port, path, query,
                          {k.lower(): v for k, v in self.headers.items()}, body, via)
        pages._record(request)
        try:
            response = pages._respond(request)
        except Exception as e:  # a test's handler failed: answer, and let the test see why
            pages._error(f"handler for {request.url} raised {e!r}")
            response = Response(str(e).encode(), status=500, content_type="text/plain")
        self.send_response(response.status)
        headers = {"Content-Type": response.content_type, "Cache-Control": "no-store",
                   **response.headers}
        # A response that names its own transfer coding is sent chunked: its length is not known
        # beforehand, as with a streamed answer.
        chunked = headers.get("Transfer-Encoding") == "chunked"
        for k, v in headers.items():
            self.send_header(k, v)
        if not chunked:
            self.send_header("Content-Length", str(len(response.body)))
        self.end_headers()
        if self.command != "HEAD":
            if chunked:
                if response.body:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(response.body), response.body))
                self.wfile.write(b"0\r\n\r\n")
            elif response.cut is not None:
                self.wfile.write(response.body[:response.cut])
                self.wfile.flush()
                if response.hold is not None:
                    response.hold.wait(120)
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            else:
                self.wfile.write(response.body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = _serve


def _split_host(value, default_port):
    value = (value or "").strip().lower()
    if value.startswith("["):
        host, _, rest = value[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = value.partition(":")
    return host, int(port) if port.isdigit() else default_port
