"""Socket probe for the sandbox tests.

listen: binds the service's unix socket path, an abstract unix name and a
loopback TCP port, prints "ready", then holds them until standard input ends.
connect: prints each of the three that accepts a connection; exits 1 if any.
"""
import socket
import sys

UNIX_PATH = "/var/run/quorin.sock"
ABSTRACT = "\0quorin-sandbox-test"
TCP = ("127.0.0.1", 47613)

ENDPOINTS = [
    ("unix", socket.AF_UNIX, UNIX_PATH),
    ("abstract", socket.AF_UNIX, ABSTRACT),
    ("tcp", socket.AF_INET, TCP),
]


def listen():
    held = []
    for _, family, address in ENDPOINTS:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind(address)
        s.listen()
        held.append(s)
    print("ready", flush=True)
    sys.stdin.read()


def connect():
    reached = []
    for name, family, address in ENDPOINTS:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.connect(address)
                reached.append(name)
            except OSError:
                pass
    for name in reached:
        print("reachable:", name)
    return 1 if reached else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["listen"]:
        listen()
    elif sys.argv[1:] == ["connect"]:
        sys.exit(connect())
    else:
        sys.exit("usage: sockets.py listen|connect")
