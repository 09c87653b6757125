"""Serves the benchmark's panel over https, with a delay on every round trip. Run by panel.py in a process
of its own, so that serving and the benchmark's screen polling do not share an interpreter.

The end-to-end tests' page server is the origin (a CONNECT proxy that ends TLS with certificates of a
throwaway authority); in front of it a relay holds every chunk of data for half the round trip in each
direction, so each round trip (TCP, CONNECT, TLS, request) takes the added time, as over a real network.

    panel_server.py E2E_DIR HOST RTT_MS
prints one line of JSON (relay port, CA certificate, CA bundle, panel address) and serves until its
standard input closes.
"""

import asyncio
import collections
import json
import os
import sys
import threading
import time

import panel_fixture


class DelayRelay:
    def __init__(self, target_port, one_way):
        self.target_port = target_port
        self.one_way = one_way
        self.connections = []

    async def pipe(self, reader, writer):
        queue = asyncio.Queue()

        async def send():
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    break
                writer.write(data)
                await writer.drain()
            try:
                writer.write_eof()
            except (OSError, RuntimeError):
                pass

        sender = asyncio.ensure_future(send())
        try:
            while True:
                data = await reader.read(65536)
                await queue.put((time.monotonic() + self.one_way, data or None))
                if not data:
                    break
        except (ConnectionError, OSError):
            await queue.put((time.monotonic(), None))
        try:
            await sender
        except (ConnectionError, OSError):
            pass

    async def handle(self, client_reader, client_writer):
        self.connections.append(time.monotonic())
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(self.pipe(client_reader, server_writer), self.pipe(server_reader, client_writer))
        for writer in (client_writer, server_writer):
            try:
                writer.close()
            except OSError:
                pass

    def start(self):
        loop = asyncio.new_event_loop()
        ready = threading.Event()
        result = {}

        async def open_server():
            server = await asyncio.start_server(self.handle, "127.0.0.1", 0, backlog=256)
            result["port"] = server.sockets[0].getsockname()[1]
            ready.set()
            await server.serve_forever()

        threading.Thread(target=lambda: loop.run_until_complete(open_server()), daemon=True).start()
        ready.wait(10)
        return result["port"]


def main():
    e2e_dir, host, rtt_ms = sys.argv[1], sys.argv[2], float(sys.argv[3])
    sys.path.insert(0, e2e_dir)
    from harness.pages import PageServer, Response

    routes, url = panel_fixture.build(host)
    server = PageServer().__enter__()

    served = collections.Counter()
    first = {}
    lock = threading.Lock()

    def handler(path, body, content_type, headers):
        def respond(request):
            etag = headers.get("ETag")
            if etag and request.headers.get("if-none-match") == etag:
                with lock:
                    served[path + " (304)"] += 1
                    first.setdefault(path, time.monotonic())
                return Response(b"", status=304, content_type=content_type, headers=headers)
            with lock:
                served[path] += 1
                first.setdefault(path, time.monotonic())
            return Response(body, content_type=content_type, headers=headers)
        return respond

    timings = []

    def timing(request):
        try:
            with lock:
                timings.append(json.loads(request.body.decode("utf-8")))
        except ValueError:
            return Response(b"", status=400, content_type="text/plain")
        return Response(b"", status=204, content_type="text/plain")

    server.route("/api/v1/timing", timing, host=host)
    for path, (body, content_type, headers) in routes.items():
        server.route(path, handler(path, body, content_type, headers), host=host)
    relay = DelayRelay(server.port, rtt_ms / 2000.0)
    port = relay.start()
    print(json.dumps({"port": port, "ca_cert": server.authority.cert_path,
                      "ca_bundle": server.authority.bundle_path, "url": url}), flush=True)
    # The benchmark asks what was served since it last asked: the line "stats" is answered with the
    # monotonic times at which connections were opened and the responses by path.
    for line in sys.stdin:
        if line.strip() == "stats":
            with lock:
                answer = {"connections": relay.connections[:], "served": dict(served), "first": dict(first),
                          "timing": timings[-1] if timings else None}
                timings.clear()
                relay.connections.clear()
                served.clear()
                first.clear()
            server.requests.clear()
            server.reports.clear()
            print(json.dumps(answer), flush=True)
    server.close()


if __name__ == "__main__":
    main()
