"""Loopback synchronisation server for the sync tests.

sync_server.py CONFIG: CONFIG is a JSON file with
  token, secret   what signed requests must carry and be signed with
  log             a file that gets one JSON line per connection, TLS failure
                  and request
  listeners       [{name, addr, port, cert, key, tls}], tls "default",
                  "tls1.1" (that version only) or null (plain HTTP)
  routes          {path: answer}; an answer has any of
                    status    (default 200; 302 with location)
                    conf      body {"signature": HMAC of conf, "conf": conf}
                    tamper    "char" or "length": a wrong signature
                    body      the body as given
                    tail      appended to the body
                    pad       length in bytes the JSON body is padded to
                    location  a redirect
                    stall     seconds to wait before answering
Requests for /key/sync/ paths must be signed and come from the User-Agent
"quorin" (else 401). Prints "ready" once
every listener is bound.
"""
import base64
import hashlib
import hmac
import json
import re
import socketserver
import ssl
import sys
import threading
import time
import warnings
from http.server import BaseHTTPRequestHandler

warnings.filterwarnings("ignore", category=DeprecationWarning)  # TLS 1.1 is meant
config = json.load(open(sys.argv[1]))
log_lock = threading.Lock()


def record(entry):
    with log_lock, open(config["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")


def sign(text):
    mac = hmac.new(config["secret"].encode(), text.encode(), hashlib.sha512)
    return base64.b64encode(mac.digest()).decode()


def signed(headers, path):
    ts = headers.get("Auth-Timestamp", "")
    nonce = headers.get("Auth-Nonce", "")
    if headers.get("Auth-Token") != config["token"] or headers.get("User-Agent") != "quorin":
        return False
    if not re.fullmatch(r"[0-9]+", ts) or abs(int(ts) - time.time()) > 300:
        return False
    if not re.fullmatch(r"[A-Za-z0-9]{32}", nonce):
        return False
    want = sign("&".join([config["token"], ts, nonce, "GET", path]))
    return hmac.compare_digest(headers.get("Auth-Signature", ""), want)


def body_of(answer):
    if "body" in answer:
        body = answer["body"]
    elif "conf" in answer:
        signature = sign(answer["conf"])
        if answer.get("tamper") == "char":
            signature = ("B" if signature[0] == "A" else "A") + signature[1:]
        elif answer.get("tamper") == "length":
            signature = signature[:-2]
        data = {"signature": signature, "conf": answer["conf"]}
        if "pad" in answer:
            data["pad"] = ""
            data["pad"] = "x" * (answer["pad"] - len(json.dumps(data)))
        body = json.dumps(data)
    else:
        body = ""
    return (body + answer.get("tail", "")).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        seen = {k: v for k, v in self.headers.items() if k.startswith("Auth-") or k == "User-Agent"}
        ok = signed(self.headers, self.path)
        record({"event": "request", "listener": self.server.name, "path": self.path,
                "headers": seen, "signed": ok})
        answer = config["routes"].get(self.path)
        if answer is None:
            return self.answer(404, b"")
        if self.path.startswith("/key/sync/") and not ok:
            return self.answer(401, b"")
        time.sleep(answer.get("stall", 0))
        status = answer.get("status", 302 if "location" in answer else 200)
        self.answer(status, body_of(answer), answer.get("location"))

    def answer(self, status, body, location=None):
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, listener):
        self.name = listener["name"]
        self.context = context_for(listener)
        super().__init__((listener["addr"], listener["port"]), Handler)

    def finish_request(self, request, client_address):
        record({"event": "connect", "listener": self.name})
        if self.context:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                record({"event": "tls-error", "listener": self.name, "reason": str(e)})
                return
        super().finish_request(request, client_address)


def context_for(listener):
    if listener.get("tls") is None:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(listener["cert"], listener["key"])
    if listener["tls"] == "tls1.1":
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    return ctx


servers = [Server(listener) for listener in config["listeners"]]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
