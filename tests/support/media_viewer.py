#!/usr/bin/env python3
"""A viewer of a server's media tunnel that reads slowly, written with plain
sockets (Python's ssl for TLS 1.0) and its own TPKT and RTP reading.

  media_viewer.py --port P --session HEX --line N --end INDEX [--tls]
                  [--rcvbuf N] [--read N] [--pause-ms MS]

Sends "GET /media_tunnel/<session>/01/01/<line>/00?index=1" (inside TLS
with --tls) and prints "TUNNEL <its local port>". Then it reads --read
bytes at a time with a pause between reads, from a socket whose receive
buffer is --rcvbuf bytes.

Every frame must be whole and in order: a TPKT header 03 00 with the frame
length, an RTP header (version 2, payload type 26, SSRC ffffffff) and the
payload that frame_payload() gives for the frame's index, the indices
rising. At the first frame whose index is --end or more it prints
"GOT <indices>" (ranges such as "0-3,7,9-12") and exits 0; at the first
fault "BROKEN after <frames> frames: <what>" and exits 1.
"""

import argparse
import socket
import struct
import sys
import time
import warnings

from tls_peer import context, say

warnings.filterwarnings("ignore", category=DeprecationWarning)

PAYLOAD_TYPE = 26


def frame_payload(index):
    """988 to 1088 bytes: the index, then bytes that differ from frame to
    frame, so that a piece of one frame never passes for another."""
    length = 988 + (index * 37) % 101
    body = bytes((index * 7 + k) % 251 for k in range(length - 4))
    return struct.pack(">I", index) + body


def ranges(indices):
    parts, start = [], None
    for position, index in enumerate(indices):
        if start is None:
            start = index
        last = position + 1 == len(indices) or indices[position + 1] != index + 1
        if last:
            parts.append(str(start) if start == index else "%d-%d" % (start, index))
            start = None
    return ",".join(parts)


def open_tunnel(options):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, options.rcvbuf)
    sock.connect(("127.0.0.1", options.port))
    if options.tls:
        sock = context(server=False).wrap_socket(sock)
    request = "GET /media_tunnel/%08x/01/01/%02x/00?index=1 HTTP/1.0\r\n\r\n" % (options.session, options.line)
    sock.sendall(request.encode("ascii"))
    return sock


class SlowReader:
    def __init__(self, sock, size, pause):
        self.sock = sock
        self.size = size
        self.pause = pause
        self.buffered = b""

    def take(self, count):
        while len(self.buffered) < count:
            time.sleep(self.pause)
            piece = self.sock.recv(self.size)
            if not piece:
                return None
            self.buffered += piece
        out, self.buffered = self.buffered[:count], self.buffered[count:]
        return out


def fault(frames, what):
    say("BROKEN after %d frames: %s" % (frames, what))
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--session", type=lambda text: int(text, 16), required=True)
    parser.add_argument("--line", type=int, required=True)
    parser.add_argument("--end", type=int, required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--rcvbuf", type=int, default=4096)
    parser.add_argument("--read", type=int, default=512)
    parser.add_argument("--pause-ms", type=float, default=2)
    options = parser.parse_args()

    reader = SlowReader(open_tunnel(options), options.read, options.pause_ms / 1000)
    say("TUNNEL %d" % reader.sock.getsockname()[1])
    received = []
    while True:
        head = reader.take(4)
        if head is None:
            fault(len(received), "the stream ended")
        if head[0:2] != b"\x03\x00":
            fault(len(received), "frame header %s" % head.hex())
        length = struct.unpack(">H", head[2:4])[0]
        if length < 4 + 12 + 4 or length > 1504:
            fault(len(received), "frame length %d" % length)
        packet = reader.take(length - 4)
        if packet is None:
            fault(len(received), "the stream ended inside a frame")
        if packet[0] != 0x80 or packet[1] & 0x7F != PAYLOAD_TYPE or packet[8:12] != b"\xff\xff\xff\xff":
            fault(len(received), "RTP header %s" % packet[:12].hex())
        payload = packet[12:]
        index = struct.unpack(">I", payload[:4])[0]
        if received and index <= received[-1]:
            fault(len(received), "index %d after %d" % (index, received[-1]))
        if payload != frame_payload(index):
            fault(len(received), "frame %d is not the one sent (%d bytes)" % (index, len(payload)))
        if index >= options.end:
            say("GOT " + ranges(received))
            return
        received.append(index)


if __name__ == "__main__":
    main()
