#!/usr/bin/env python3
"""Peers of the library's server that end their side of the byte stream
early, written with Python's socket, ssl and http.client modules and their
own Zel framing.

  stream_peer.py half-close --port P --transport plain|tunnel|tls --count N --size S
                            [--sized [--live-check MS]] [--wait SECONDS] [--rcvbuf BYTES]
                            [--stop hold|reset]
      Writes N echo requests (tag 0a010c31), request i carrying S pattern
      bytes that start at offset i (with --sized, N requests of tag
      0a0c0c31 that carry S in 4 bytes and ask for those pattern bytes,
      and MS in 4 more: the live-check interval the handler sets),
      from a thread that then shuts down its write side; reads nothing for
      --wait seconds (0.5 by default), then everything until the server
      closes. Its receive buffer is --rcvbuf bytes (65536 by default), so
      that the replies wait on the server's side. Prints "REPLIES <n> in
      order" (exit 0), or "MISSING after <i>, <b> bytes" / "WRONG <i>"
      (exit 1). Transports: plain frames, the tunnel on a plain HTTP port,
      TLS and the tunnel on an HTTPS port. With --stop it reads nothing:
      hold keeps the connection open until killed, reset resets it 0.3
      seconds after the half-close.
  stream_peer.py http-posts --port P [--tls] --count C --size N [--live-check MS] [--half-close]
                            [--wait SECONDS] [--pace BYTES] [--stop hold|reset]
      C POSTs in one write on one connection, each body the decimal text
      of N (the size of answer asked for) and of MS when given (the
      live-check interval the handler sets), with the write side shut down
      behind them when --half-close is given; reads nothing for --wait
      seconds (0.5 by default; receive buffer 65536 bytes), then reads
      (with --pace, at most BYTES from the socket per millisecond) until C
      answers ("200 OK" and N pattern bytes from offset 0 each)
      are in or the server closes. Prints "RECEIVED <n> bytes, whole" when
      they are exactly those, else "RECEIVED <n> bytes, short" or
      "RECEIVED <n> bytes, wrong at <offset>". --stop as for half-close.
  stream_peer.py exchange --port P --transport plain|tls --bytes HEX --expect N
      Writes the bytes (after the tunnel head with tls) and reads exactly N
      bytes; prints "RECEIVED <hex>", or "SHORT <hex>" when the server
      closes first or nothing comes for 5 seconds.
  stream_peer.py http-client --port P [--tls] --length L --body N [--header-pad K]
      Python's http.client posts N body bytes under "Content-Length: L"
      (with a header of K bytes when K is given). Prints "REFUSED <status
      line>" when it reads a status line it does not know (the server's
      bare "400 Bad request"), "STATUS <code>" for a known one, or
      "FAILED <exception>".
"""

import argparse
import http.client
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

from tls_peer import context, say

warnings.filterwarnings("ignore", category=DeprecationWarning)

TAG_ECHO = 0x0A010C31
TAG_SIZED = 0x0A0C0C31  # answered with the pattern bytes from offset num, as many as the payload asks
MODE_REQUEST, MODE_REPLY = 0, 1
TUNNEL_HEAD = b"GET /zel_tunnel HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
CYCLE = bytes((i * 7) % 251 for i in range(251))


def pattern(size, start=0):
    """Bytes of period 251 (no record or fragment size is a multiple of it)."""
    start %= 251
    return (CYCLE * ((start + size) // 251 + 1))[start:start + size]


def frame(tag, mode, tid, payload, num=0):
    header = struct.pack(">IBBHIHH", tag, mode, tid, 0, 0, num, len(payload) & 0xFFFF)
    return struct.pack(">BBH", 3, 0, 20 + len(payload)) + header + payload


class Link:
    """A TCP connection, plain or TLS over memory buffers, so that the
    bytes to send can be made first and written by another thread while
    this one reads, and the TCP write side can be shut down while TLS
    still reads."""

    def __init__(self, port, tls, rcvbuf=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", port))
        self.tls = None
        if tls:
            self.incoming = ssl.MemoryBIO()
            self.outgoing = ssl.MemoryBIO()
            self.tls = context(server=False).wrap_bio(self.incoming, self.outgoing)
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self.sock.sendall(self.outgoing.read())
                    data = self.sock.recv(65536)
                    if not data:
                        raise EOFError("closed during the handshake")
                    self.incoming.write(data)
            self.sock.sendall(self.outgoing.read())
        self.ended = False
        self.pace = 0  # with pace, each read of the socket takes at most that many bytes, 1 ms apart

    def wire(self, data):
        """The bytes that carry data on the wire."""
        if self.tls is None:
            return data
        self.tls.write(data)
        return self.outgoing.read()

    def _read_socket(self):
        if not self.pace:
            return self.sock.recv(262144)
        time.sleep(0.001)
        return self.sock.recv(self.pace)

    def recv(self):
        """Some received bytes; b"" once the server has closed."""
        if self.tls is None:
            return self._read_socket()
        while True:
            try:
                return self.tls.read(262144)
            except ssl.SSLWantReadError:
                if self.ended:
                    return b""
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""
            data = self._read_socket()
            if not data:
                self.ended = True
                self.incoming.write_eof()
            else:
                self.incoming.write(data)

    def read_exactly(self, count):
        """count bytes, or fewer when the server closes or the socket's time runs out."""
        data = b""
        while len(data) < count:
            try:
                more = self.recv()
            except socket.timeout:
                break
            if not more:
                break
            data += more
        return data

    def read_to_end(self):
        chunks = []
        try:
            while True:
                data = self.recv()
                if not data:
                    break
                chunks.append(data)
        except OSError:
            pass
        return b"".join(chunks)


def write_then_shut(link, data):
    """Writes from a thread of its own, then shuts down the write side."""
    def run():
        try:
            link.sock.sendall(data)
            link.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    writer = threading.Thread(target=run)
    writer.start()
    return writer


def stop(link, how):
    """Reads nothing: holds the connection until killed, or resets it."""
    if how == "reset":
        time.sleep(0.3)
        link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        link.sock.close()
        say("RESET")
    else:
        say("HOLDING")
    time.sleep(30)
    return 0


def half_close(args):
    link = Link(args.port, args.transport == "tls", args.rcvbuf)
    tag = TAG_SIZED if args.sized else TAG_ECHO
    sized = struct.pack(">II", args.size, args.live_check)
    requests = b"".join(frame(tag, MODE_REQUEST, i & 0xFF, sized if args.sized else pattern(args.size, i), i & 0xFFFF)
                        for i in range(args.count))
    head = b"" if args.transport == "plain" else TUNNEL_HEAD
    writer = write_then_shut(link, link.wire(head + requests))
    if args.stop:
        writer.join()
        return stop(link, args.stop)
    time.sleep(args.wait)
    received = link.read_to_end()
    writer.join()
    offset = 0
    for i in range(args.count):
        length = struct.unpack(">H", received[offset + 2:offset + 4])[0] if len(received) - offset >= 4 else 0
        if length == 0 or len(received) - offset < length:
            say("MISSING after %d, %d bytes" % (i, len(received)))
            return 1
        body = received[offset + 4:offset + length]
        offset += length
        reply_tag, mode, tid, _, _, num, _ = struct.unpack(">IBBHIHH", body[:16])
        if (reply_tag, mode, tid, num) != (tag, MODE_REPLY, i & 0xFF, i & 0xFFFF) or body[16:] != pattern(args.size, i):
            say("WRONG %d tag %08x mode %d tid %d num %d length %d" % (i, reply_tag, mode, tid, num, length))
            return 1
    if offset != len(received):
        say("EXTRA %d bytes" % (len(received) - offset))
        return 1
    say("REPLIES %d in order" % args.count)
    return 0


def http_posts(args):
    link = Link(args.port, args.tls, 65536)
    body = b"%d %d" % (args.size, args.live_check) if args.live_check else b"%d" % args.size
    requests = b"POST /x HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body) * args.count
    data = link.wire(requests)
    if args.half_close:
        writer = write_then_shut(link, data)
    else:
        link.sock.sendall(data)
    if args.stop:
        if args.half_close:
            writer.join()
        return stop(link, args.stop)
    time.sleep(args.wait)
    link.sock.settimeout(10)
    link.pace = args.pace
    expected = (b"200 OK" + pattern(args.size)) * args.count
    received = link.read_to_end() if args.half_close else link.read_exactly(len(expected))
    if args.half_close:
        writer.join()
    if received == expected:
        say("RECEIVED %d bytes, whole" % len(received))
        return 0
    differs = next((i for i in range(min(len(received), len(expected))) if received[i] != expected[i]), None)
    say("RECEIVED %d bytes, %s" % (len(received), "short" if differs is None else "wrong at %d" % differs))
    return 1


def exchange(args):
    link = Link(args.port, args.transport == "tls")
    head = b"" if args.transport == "plain" else TUNNEL_HEAD
    link.sock.sendall(link.wire(head + bytes.fromhex(args.bytes)))
    link.sock.settimeout(5)
    received = link.read_exactly(args.expect)
    say("%s %s" % ("RECEIVED" if len(received) == args.expect else "SHORT", received.hex()))
    return 0


def http_client(args):
    if args.tls:
        connection = http.client.HTTPSConnection("127.0.0.1", args.port, timeout=30, context=context(server=False))
    else:
        connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
    try:
        connection.putrequest("POST", "/x", skip_accept_encoding=True)
        connection.putheader("Content-Length", str(args.length))
        if args.header_pad:
            connection.putheader("X-Pad", "p" * args.header_pad)
        connection.endheaders()
        sent = 0
        block = pattern(65536)
        while sent < args.body:
            piece = block[:min(len(block), args.body - sent)]
            connection.send(piece)
            sent += len(piece)
        response = connection.getresponse()
        say("STATUS %d" % response.status)
    except http.client.BadStatusLine as error:
        say("REFUSED %s" % str(error).strip("'\""))
    except Exception as error:  # what the server's close did to the client
        say("FAILED %s: %s" % (type(error).__name__, error))
    return 0


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    half = commands.add_parser("half-close")
    half.add_argument("--port", type=int, required=True)
    half.add_argument("--transport", choices=("plain", "tunnel", "tls"), required=True)
    half.add_argument("--count", type=int, required=True)
    half.add_argument("--size", type=int, required=True)
    half.add_argument("--wait", type=float, default=0.5)
    half.add_argument("--rcvbuf", type=int, default=65536)
    half.add_argument("--sized", action="store_true")
    half.add_argument("--live-check", type=int, default=0)
    half.add_argument("--stop", choices=("hold", "reset"))
    posts = commands.add_parser("http-posts")
    posts.add_argument("--port", type=int, required=True)
    posts.add_argument("--tls", action="store_true")
    posts.add_argument("--count", type=int, default=1)
    posts.add_argument("--size", type=int, required=True)
    posts.add_argument("--half-close", action="store_true")
    posts.add_argument("--wait", type=float, default=0.5)
    posts.add_argument("--pace", type=int, default=0)
    posts.add_argument("--live-check", type=int, default=0)
    posts.add_argument("--stop", choices=("hold", "reset"))
    swap = commands.add_parser("exchange")
    swap.add_argument("--port", type=int, required=True)
    swap.add_argument("--transport", choices=("plain", "tls"), required=True)
    swap.add_argument("--bytes", required=True)
    swap.add_argument("--expect", type=int, required=True)
    client = commands.add_parser("http-client")
    client.add_argument("--port", type=int, required=True)
    client.add_argument("--tls", action="store_true")
    client.add_argument("--length", type=int, required=True)
    client.add_argument("--body", type=int, required=True)
    client.add_argument("--header-pad", type=int, default=0)
    args = parser.parse_args()
    run = {"half-close": half_close, "http-posts": http_posts, "exchange": exchange,
           "http-client": http_client}[args.command]
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
