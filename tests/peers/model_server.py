#!/usr/bin/python3
"""Stands in for a local model service (the Ollama HTTP API) in tests: no
model runs here, so the two endpoints the engine uses answer from a table,
and every request that reaches the server is recorded.

  GET  /api/tags    the model list of the current scene (below)
  POST /api/chat    an answer chosen by the request's model name:
                      not-done   "done": false
                      blank      content of blanks only
                      too-long   content of 16,385 bytes
                      huge       a body over 1 MiB
                      broken     a body that is not JSON
                      error      status 500
                      redirect   302 to /api/chat-ok, which would answer 200
                      slow       nothing until the client goes away (at most 60 s)
                      any other  a complete answer
  GET  /_recorded   every request so far as JSON: method, path, headers, body
  POST /_scene      the tags scene for what follows: many (250 entries with
                    repeats and invalid ones), empty, broken, huge, error
  POST /_clear      forgets what was recorded

Listens on 127.0.0.1 at a port the system picks, or at the port given as
its one argument (the page tests take the service's standard port), and
prints it as its first line; a port it cannot take ends it with status 1. Run with Debian's /usr/bin/python3.
"""
import json
import select
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADVICE = "  1. Check the user name and password.\n2. Connect again.  \n"
MEGABYTE = 1024 * 1024

lock = threading.Lock()
recorded = []
scene = {"tags": "many"}


def many_models():
    """250 entries in reply order: 230 valid names from m-229 down to m-000,
    with a repeat of the name before it at every 25th place from 13 on and an
    invalid entry at every 25th place from 7 on."""
    invalid = ["bad name", "-lead", "x" * 129, "", 42, None, "a\u00e9", "semi;colon", "tab\tname", "new\nline"]
    entries, next_valid, last = [], 229, None
    for i in range(250):
        if i % 25 == 7:
            bad = invalid[i // 25]
            entries.append({"size": 1} if bad is None else {"name": bad})
        elif i % 25 == 13 and last:
            entries.append({"name": last, "size": 2})
        else:
            last = "m-%03d:latest" % next_valid
            entries.append({"name": last, "modified_at": "2024-05-01T00:00:00Z"})
            next_valid -= 1
    return entries


def tags_reply():
    kind = scene["tags"]
    if kind == "many":
        return 200, json.dumps({"models": many_models()})
    if kind == "empty":
        return 200, json.dumps({"models": []})
    if kind == "broken":
        return 200, "{not json"
    if kind == "huge":
        return 200, json.dumps({"models": [{"name": "m-1"}], "pad": "x" * (MEGABYTE + 10)})
    return 500, "error"


def chat_reply(model):
    answer = {"model": model, "created_at": "2024-05-01T00:00:00Z", "done": True,
              "message": {"role": "assistant", "content": ADVICE}}
    if model == "not-done":
        answer["done"] = False
    elif model == "blank":
        answer["message"]["content"] = " \n\t "
    elif model == "too-long":
        answer["message"]["content"] = "a" * 16385
    elif model == "huge":
        answer["message"]["content"] = "a" * (MEGABYTE + 10)
    elif model == "broken":
        return 200, "{not json"
    elif model == "error":
        return 500, "error"
    return 200, json.dumps(answer)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def record(self, body):
        with lock:
            recorded.append({"method": self.command, "path": self.path,
                             "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})

    def do_GET(self):
        if self.path == "/_recorded":
            with lock:
                return self.answer(200, json.dumps(recorded))
        self.record("")
        if self.path == "/api/tags":
            return self.answer(*tags_reply())
        self.answer(404, "not found")

    def do_POST(self):
        body = self.body()
        if self.path == "/_scene":
            scene["tags"] = body
            return self.answer(200, "{}")
        if self.path == "/_clear":
            with lock:
                recorded.clear()
            return self.answer(200, "{}")
        self.record(body)
        if self.path == "/api/chat-ok":
            return self.answer(200, json.dumps({"done": True, "message": {"content": "followed"}}))
        if self.path != "/api/chat":
            return self.answer(404, "not found")
        try:
            model = json.loads(body).get("model", "")
        except ValueError:
            model = ""
        if model == "redirect":
            return self.answer(302, "{}", [("Location", "/api/chat-ok")])
        if model == "slow":
            # Readable once the client closes its end (or sends more).
            select.select([self.connection], [], [], 60)
        self.answer(*chat_reply(model))


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    try:
        server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError as error:
        print("cannot listen: %s" % error, file=sys.stderr, flush=True)
        return 1
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
