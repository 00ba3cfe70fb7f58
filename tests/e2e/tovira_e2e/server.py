"""The web servers of the world: HTTP on port 80 and HTTPS on port 443 on loopback.

Both serve the same site (scenario pages given by the test) and record every request,
so that a test can assert what the program asked for and what it never asked for.
Pages post their results to /__report, which a test waits on.
"""

import dataclasses
import json
import mimetypes
import os
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .wait import wait_until

REPORT_PATH = "/__report"

DEFAULT_PAGE = """<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>Page de test</title></head>
<body><h1>Page de test</h1></body></html>
"""


@dataclasses.dataclass
class Request:
    scheme: str
    method: str
    host: str          # the Host header without its port, lower case
    path: str          # path and query, as sent
    headers: dict      # lower-case name -> first value
    body: bytes
    time: float

    @property
    def url_path(self):
        return urllib.parse.urlsplit(self.path).path

    def __str__(self):
        return f"{self.method} {self.scheme}://{self.host}{self.path}"


@dataclasses.dataclass
class Response:
    body: bytes | str = b""
    status: int = 200
    content_type: str | None = None
    headers: dict = dataclasses.field(default_factory=dict)

    def encoded(self):
        body = self.body.encode() if isinstance(self.body, str) else self.body
        return body


class Site:
    """Routes shared by both servers.

    A route key is a path ("/page.html", matched on any host) or a host followed by a
    path ("foreign.test/page.html"). A value is text, bytes, a Response, or a callable
    taking the Request and returning one of those.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._routes = {"/": DEFAULT_PAGE}
        self._folders = []

    def add(self, key, value):
        with self._lock:
            self._routes[key] = value

    def update(self, routes):
        with self._lock:
            self._routes.update(routes)

    def add_folder(self, folder, prefix="/"):
        with self._lock:
            self._folders.append((prefix, os.path.abspath(folder)))

    def resolve(self, request):
        path = request.url_path
        with self._lock:
            value = self._routes.get(request.host + path, self._routes.get(path))
            folders = list(self._folders)
        if value is None:
            value = self._from_folders(folders, path)
        if value is None:
            return Response("not found\n", status=404, content_type="text/plain; charset=utf-8")
        if callable(value):
            value = value(request)
        if not isinstance(value, Response):
            value = Response(value)
        if value.content_type is None:
            guessed = mimetypes.guess_type(path if not path.endswith("/") else "index.html")[0]
            value.content_type = guessed or "text/html"
            if value.content_type.startswith("text/"):
                value.content_type += "; charset=utf-8"
        return value

    @staticmethod
    def _from_folders(folders, path):
        for prefix, folder in folders:
            if not path.startswith(prefix):
                continue
            relative = urllib.parse.unquote(path[len(prefix):]) or "index.html"
            candidate = os.path.realpath(os.path.join(folder, relative))
            if candidate.startswith(folder + os.sep) and os.path.isfile(candidate):
                with open(candidate, "rb") as f:
                    return f.read()
        return None


class RequestLog:
    def __init__(self):
        self._cond = threading.Condition()
        self._requests = []
        self._reports = []
        self._tls_errors = []
        self._turned_away = 0

    def add(self, request):
        with self._cond:
            if request.url_path == REPORT_PATH and request.method in ("POST", "GET"):
                self._reports.append(request)
            else:
                self._requests.append(request)
            self._cond.notify_all()

    def add_tls_error(self, text):
        with self._cond:
            self._tls_errors.append(text)

    def add_turned_away(self):
        with self._cond:
            self._turned_away += 1
            self._cond.notify_all()

    def turned_away(self):
        """How many connections the servers closed unanswered while turning away."""
        with self._cond:
            return self._turned_away

    def wait_turned_away(self, count=1, timeout=15.0):
        """Waits until at least count connections were turned away."""
        return wait_until(lambda: self.turned_away() >= count, timeout,
                          message=lambda: f"{count} connection(s) turned away, "
                                          f"{self.turned_away()} so far; log: {self.summary()}")

    def requests(self, host=None, path=None, method=None, scheme=None):
        """The recorded requests (reports left out), filtered by the given fields."""
        with self._cond:
            found = list(self._requests)
        return [r for r in found
                if (host is None or r.host == host)
                and (path is None or r.url_path == path)
                and (method is None or r.method == method)
                and (scheme is None or r.scheme == scheme)]

    def reports(self):
        """Bodies posted to /__report, decoded from JSON when they are JSON."""
        with self._cond:
            found = list(self._reports)
        return [_decode_report(r) for r in found]

    def clear_reports(self):
        """Forgets the reports so far, so that a later wait sees only new ones."""
        with self._cond:
            self._reports.clear()

    def tls_errors(self):
        with self._cond:
            return list(self._tls_errors)

    def wait_requests(self, count=1, timeout=15.0, **filters):
        """Waits until at least count requests match filters; returns them."""
        def enough():
            found = self.requests(**filters)
            return found if len(found) >= count else None
        return wait_until(enough, timeout,
                          message=lambda: f"{count} request(s) matching {filters}; "
                                          f"log: {self.summary()}")

    def wait_report(self, predicate=None, timeout=15.0):
        """Waits for a report for which predicate holds (any report when None)."""
        def found():
            for report in self.reports():
                if predicate is None or predicate(report):
                    return (report,)
            return None
        return wait_until(found, timeout,
                          message=lambda: f"a report; reports so far: {self.reports()!r}; "
                                          f"log: {self.summary()}")[0]

    def summary(self):
        lines = [str(r) for r in self.requests()]
        errors = self.tls_errors()
        if errors:
            lines.append(f"TLS handshake failures: {errors}")
        if self.turned_away():
            lines.append(f"connections turned away: {self.turned_away()}")
        return "; ".join(lines) or "no request"


def _decode_report(request):
    body = request.body
    if request.method == "GET":
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query)
        body = query.get("data", [""])[0].encode()
    text = body.decode("utf-8", "replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


def _handler_class(site, log, scheme):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "TestServer"

        def log_message(self, format, *args):  # noqa: A002 - the base class's name
            pass

        def _record(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            headers = {}
            for name, value in self.headers.items():
                headers.setdefault(name.lower(), value)
            host = headers.get("host", "").lower()
            if host.startswith("["):
                host = host[:host.find("]") + 1]
            else:
                host = host.rsplit(":", 1)[0] if ":" in host else host
            request = Request(scheme, self.command, host, self.path, headers, body, time.time())
            log.add(request)
            return request

        def _cors(self):
            origin = self.headers.get("Origin")
            self.send_header("Access-Control-Allow-Origin", origin or "*")
            self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
            self.send_header("Access-Control-Allow-Headers",
                             self.headers.get("Access-Control-Request-Headers") or "*")
            self.send_header("Access-Control-Allow-Private-Network", "true")
            self.send_header("Vary", "Origin")

        def _send(self, response):
            body = response.encoded()
            self.send_response(response.status)
            self.send_header("Content-Type", response.content_type or "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in response.headers.items():
                self.send_header(name, value)
            if self.path.startswith(REPORT_PATH):
                self._cors()
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def _serve(self):
            request = self._record()
            if request.url_path == REPORT_PATH:
                if request.method == "OPTIONS":
                    self._send(Response(b"", status=204))
                else:
                    self._send(Response("ok\n", content_type="text/plain"))
                return
            self._send(site.resolve(request))

        do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = _serve

    return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None
    log = None
    # Shared by the servers of one WebServers: a list so that one flip reaches all.
    turning_away = (False,)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._connections_lock = threading.Lock()
        self._connections = set()

    def _track(self, connection, old=None):
        with self._connections_lock:
            self._connections.discard(old)
            if connection is not None:
                self._connections.add(connection)

    def drop_connections(self):
        """Ends every open connection, kept-alive ones included, as a server that
        goes away does."""
        with self._connections_lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def finish_request(self, request, client_address):
        if self.turning_away[0]:
            # Closed before a byte is read, as by a server that is going down.
            self.log.add_turned_away()
            return
        self._track(request)
        try:
            self._finish_request(request, client_address)
        finally:
            self._track(None, request)

    def _finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a stalled client
        # cannot hold up the accept loop.
        if self.tls_context is None:
            super().finish_request(request, client_address)
            return
        raw = request
        try:
            request = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.log.add_tls_error(str(error))
            return
        self._track(request, raw)
        try:
            super().finish_request(request, client_address)
            # End the session with close_notify, as TLS clients expect of a server.
            try:
                request.settimeout(1)
                request.unwrap()
            except (ssl.SSLError, OSError):
                pass
        finally:
            self._track(None, request)

    def handle_error(self, request, client_address):
        pass


class WebServers:
    """HTTP on port 80 and HTTPS on port 443, all addresses of the namespace.

    stop() closes both listening sockets, so that a connection is refused as by a
    server that is down; start() listens again on the same ports, with the same site
    and log. turn_away() keeps them listening but closes every connection unanswered
    (counted in log.turned_away()); serve() answers again. Both stop() and turn_away()
    end the connections that are open, so nothing is served on a kept-alive one.
    """

    def __init__(self, cert_file, key_file, http_port=80, https_port=443):
        self.site = Site()
        self.log = RequestLog()
        self._ports = (("http", http_port), ("https", https_port))
        self._tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls_context.load_cert_chain(cert_file, key_file)
        self._servers = []
        self._turning_away = [False]
        self.start()

    @property
    def running(self):
        return bool(self._servers)

    def start(self):
        if self._servers:
            return
        for scheme, port in self._ports:
            server = _Server(("0.0.0.0", port), _handler_class(self.site, self.log, scheme))
            server.log = self.log
            server.turning_away = self._turning_away
            if scheme == "https":
                server.tls_context = self._tls_context
            self._servers.append(server)
        for server in self._servers:
            threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                             daemon=True).start()

    def stop(self):
        servers, self._servers = self._servers, []
        for server in servers:
            server.shutdown()
            server.server_close()
            server.drop_connections()

    def turn_away(self):
        self._turning_away[0] = True
        for server in self._servers:
            server.drop_connections()

    def serve(self):
        self._turning_away[0] = False

    def close(self):
        self.stop()
