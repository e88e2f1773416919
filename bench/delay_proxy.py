#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that adds a fixed delay to every round trip: each piece of data that
comes back from the target is passed on DELAY_MS after it arrived (data towards the target goes
at once). It stands in for a link with `tc qdisc ... netem delay` on kernels without sch_netem.
Data is never held back behind the delay of earlier data beyond its own due time, so a stream
keeps its rate; only its start is late, as on a longer link.

Usage: delay_proxy.py LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS
Prints "ready" on standard output once it listens; runs until killed."""
import collections
import socket
import sys
import threading
import time


def pipe_now(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def pipe_delayed(src, dst, delay):
    queue = collections.deque()
    cond = threading.Condition()
    done = [False]

    def reader():
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with cond:
                    queue.append((time.monotonic() + delay, data))
                    cond.notify()
        except OSError:
            pass
        with cond:
            done[0] = True
            cond.notify()

    threading.Thread(target=reader, daemon=True).start()
    try:
        while True:
            with cond:
                while not queue and not done[0]:
                    cond.wait()
                if not queue:
                    break
                due, data = queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, target, delay):
    try:
        upstream = socket.create_connection(target)
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pipe_now, args=(client, upstream), daemon=True).start()
    pipe_delayed(upstream, client, delay)
    client.close()
    upstream.close()


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    listen_port, host, port, delay_ms = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(64)
    print("ready", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, (host, port), delay_ms / 1000.0), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
