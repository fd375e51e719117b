"""The client role of the stream harness: runs the connections of a
schedule (stream_schedule.py) against a library server at once and checks
what each receives: every request answered once, in the order its last
frame was written, byte for byte, a raw frame right behind the reply it
follows, nothing lost when the peer half-closes, and an orderly end (no
reset) after a half-close or a refused HTTP request."""

import random
import socket
import struct
import threading
import time

from stream_body import body, describe
from stream_cuts import Cutter
from stream_schedule import TAG_RAW, ZelConnection
from tls_peer import MODE_ERROR, MODE_MESSAGE, MODE_REPLY, MORE_FRAGMENTS, PacedTls, Stream, context, log_in, \
    logged_in

READ_TIMEOUT_S = 20
TUNNEL_HEAD = b"GET /zel_tunnel HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic dTo=\r\n\r\n"
REFUSAL = b"400 Bad request"
STATUS_OK = b"200 OK"


class Broken(Exception):
    """An invariant that did not hold; the text says which."""


class Channel:
    """One connection to the server, plain or TLS. Writes are cut by the
    cutter (the TLS records too); slow reads take a few bytes at a time."""

    def __init__(self, port, tls, receive_buffer, cutter, rng, slow):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        raw.settimeout(READ_TIMEOUT_S)
        raw.connect(("127.0.0.1", port))
        self.raw, self.cutter, self.rng, self.slow = raw, cutter, rng, slow
        self.tls = PacedTls(raw, context(False), False, cutter.pieces) if tls else None

    def _send(self, data):
        (self.tls or self.raw).sendall(data)

    def sendall(self, data):
        self.cutter.write(self._send, data)

    def write(self, data, edges=()):
        self.cutter.write(self._send, data, edges)

    def recv(self, count):
        if self.slow:
            count = min(count, self.rng.randint(1, 2048))
            if self.rng.random() < 0.05:
                time.sleep(0.001)
        return (self.tls or self.raw).recv(count)

    def half_close(self):
        try:
            self.raw.shutdown(socket.SHUT_WR)
        except OSError as error:  # the connection is gone already
            raise Broken("the connection ended before the peer's half-close (%s)" % error.strerror)

    def reset(self):
        self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.raw.close()

    def close(self):
        self.raw.close()


def _edges(pieces):
    edges, at = [], 0
    for piece in pieces[:-1]:
        at += len(piece)
        edges.append(at)
    return edges


def _message(stream):
    """One message, its fragments joined; they must follow one another."""
    tag, mode, tid, _, payload = stream.frame()
    pieces = [payload]
    while mode & MORE_FRAGMENTS:
        next_tag, mode, next_tid, _, more = stream.frame()
        if (next_tag, next_tid) != (tag, tid):
            raise Broken("a frame of %08x/%d came between the fragments of %08x/%d" % (next_tag, next_tid, tag, tid))
        pieces.append(more)
    return tag, mode & 0x0F, tid, b"".join(pieces)


def _what(tag, mode, tid, payload):
    kind = {MODE_REPLY: "reply", MODE_MESSAGE: "message", MODE_ERROR: "error reply"}.get(mode, "mode %d" % mode)
    return "%s %08x/%d holding %s" % (kind, tag, tid, describe(payload))


class _Reading:
    """Reads what a connection receives, saying in every failure how far it got."""

    def __init__(self, channel):
        self.stream = Stream(channel)
        self.count = 0

    def message(self, waiting_for, may_end=False):
        """The next message; with may_end, None when the connection ends."""
        try:
            got = _message(self.stream)
        except (EOFError, ConnectionResetError) as error:
            if may_end:
                return None
            ending = "the server ended the connection" if isinstance(error, EOFError) else "reset"
            raise Broken("%s before %s (%d read)" % (ending, waiting_for, self.count))
        except socket.timeout:
            raise Broken("nothing for %d s before %s (%d read)" % (READ_TIMEOUT_S, waiting_for, self.count))
        except ValueError as error:
            raise Broken("%s before %s (%d read)" % (error, waiting_for, self.count))
        self.count += 1
        return got

    def expect(self, label, want):
        got = self.message(label)
        if got != want:
            raise Broken("%s: expected %s, received %s" % (label, _what(*want), _what(*got)))

    def exact(self, expected, label):
        """Exactly the bytes expected, compared as they come."""
        at = 0
        while at < len(expected):
            try:
                piece = self.stream.take(min(65536, len(expected) - at))
            except (EOFError, ConnectionResetError, socket.timeout) as error:
                ending = {EOFError: "an orderly end", ConnectionResetError: "a reset"}.get(type(error), "silence")
                raise Broken("%s: %s after %d of %d bytes" % (label, ending, at, len(expected)))
            if piece != expected[at:at + len(piece)]:
                offset = at + next(i for i in range(len(piece)) if piece[i] != expected[at + i])
                raise Broken("%s: byte %d differs: expected %r, received %r" % (
                    label, offset, expected[offset:offset + 24], piece[offset - at:offset - at + 24]))
            at += len(piece)

    def end(self, after):
        """An orderly end, nothing more, no reset."""
        try:
            extra = self.stream.take(1)
        except EOFError:
            return
        except ConnectionResetError:
            raise Broken("a reset instead of an orderly end after %s" % after)
        except socket.timeout:
            raise Broken("no end within %d s after %s" % (READ_TIMEOUT_S, after))
        raise Broken("bytes after %s, from %r" % (after, extra))


def _read_batch(reading, batch, number):
    for request in batch.completion():
        reading.expect("reply to r%d (batch %d)" % (request.ident, number),
                       (request.tag, MODE_REPLY, request.tid, body(request.ident, request.reply)))
        if request.raw:
            reading.expect("raw frame behind the reply to r%d (batch %d)" % (request.ident, number),
                           (TAG_RAW, MODE_MESSAGE, request.tid, body(request.ident, request.raw)))


def _read_lenient_batch(reading, batch, number):
    """Two requests whose fragments alternated: each may be answered whole,
    with an error, or not at all, and the server may close; what it
    answers is never spliced. False when the connection ended."""
    first, second, sentinel = batch.requests
    open_requests = {(r.tag, r.tid): r for r in (first, second)}
    while True:
        got = reading.message("the sentinel r%d (lenient batch %d)" % (sentinel.ident, number), may_end=True)
        if got is None:
            return False
        tag, mode, tid, payload = got
        if (tag, tid) == (sentinel.tag, sentinel.tid):
            want = (sentinel.tag, MODE_REPLY, sentinel.tid, body(sentinel.ident, sentinel.reply))
            if (tag, mode, tid, payload) != want:
                raise Broken("sentinel r%d (lenient batch %d): expected %s, received %s" % (
                    sentinel.ident, number, _what(*want), _what(tag, mode, tid, payload)))
            return True
        request = open_requests.pop((tag, tid), None)
        if request is None:
            raise Broken("lenient batch %d: %s answers no open request" % (number, _what(tag, mode, tid, payload)))
        if mode != MODE_ERROR and (mode, payload) != (MODE_REPLY, body(request.ident, request.reply)):
            raise Broken("r%d (lenient batch %d) answered with %s" % (request.ident, number,
                                                                     _what(tag, mode, tid, payload)))


def _zel_port(connection, ports):
    return {"plain": ports["zel"], "tunnel": ports["http"], "tls": ports["https"]}[connection.transport]


def run_zel(connection, ports):
    rng = random.Random(connection.seed)
    cutter = Cutter(rng, connection.cut)
    channel = Channel(_zel_port(connection, ports), connection.transport == "tls", connection.receive_buffer, cutter,
                      rng, connection.reads_slowly())
    reading = _Reading(channel)
    if connection.transport != "plain":
        channel.sendall(TUNNEL_HEAD)
    if not logged_in(log_in(channel, reading.stream, "u", "pw")):
        raise Broken("login refused")
    for number, batch in enumerate(connection.batches):
        last = number + 1 == len(connection.batches)
        frames = batch.frames()
        data = b"".join(frames)
        if last and connection.ending == "abort":
            channel.write(data[:rng.randrange(1, len(data))], _edges(frames))
            channel.reset()
            return "aborted mid-batch"
        channel.write(data, _edges(frames))
        if last and connection.ending == "half-close":
            channel.half_close()
        time.sleep(connection.stall_ms / 1000)
        if batch.lenient:
            if not _read_lenient_batch(reading, batch, number):
                channel.close()
                return "closed by the server after alternating fragments"
        else:
            _read_batch(reading, batch, number)
    if connection.ending == "half-close":
        reading.end("the last reply of a half-closed connection")
        channel.close()
    elif connection.ending == "reset":
        channel.reset()
    else:
        channel.close()
    return "%d frames read" % reading.count


def _post(ident, size, answer):
    head = (b"POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n"
            % size)
    return [head, body(ident, size, answer)], STATUS_OK + body(ident, answer)


def _refused_request(refusal):
    if refusal[0] == "head":
        start = b"POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
        return [start + b"p" * (refusal[1] - len(start))]
    _, length, extra = refusal
    head = b"POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % length
    return [head, b"b" * extra] if extra else [head]


def run_http(connection, ports):
    rng = random.Random(connection.seed)
    cutter = Cutter(rng, connection.cut)
    tls = connection.transport == "https"
    channel = Channel(ports["https"] if tls else ports["http"], tls, connection.receive_buffer, cutter, rng, False)
    reading = _Reading(channel)
    exchanges = [_post(*post) for post in connection.posts]
    if connection.refusal:
        exchanges.append((_refused_request(connection.refusal), REFUSAL))
    if connection.pipelined:
        exchanges = [([piece for pieces, _ in exchanges for piece in pieces], b"".join(a for _, a in exchanges))]
    for number, (pieces, answer) in enumerate(exchanges):
        last = number + 1 == len(exchanges)
        name = "the pipelined requests" if connection.pipelined else "request %d" % number
        try:
            channel.write(b"".join(pieces), _edges(pieces))
        except (ConnectionResetError, BrokenPipeError) as error:
            raise Broken("%s while writing %s" % (type(error).__name__, name))
        if last and connection.half_close:
            channel.half_close()
        time.sleep(connection.stall_ms / 1000)
        reading.exact(answer, "answer to %s" % name)
    if connection.half_close or connection.refusal:
        reading.end("the last answer (%s)" % ("refused" if connection.refusal else "half-closed"))
    channel.close()
    return "%d answers read" % len(exchanges)


def run(connections, ports, say):
    """Runs every connection at once; True when each kept its invariants."""
    failures = []

    def one(connection):
        runner = run_zel if isinstance(connection, ZelConnection) else run_http
        try:
            say("DONE connection %d: %s" % (connection.index, runner(connection, ports)))
        except Broken as broken:
            failures.append(connection.index)
            say("BROKEN connection %d: %s" % (connection.index, broken))
        except Exception as error:  # anything else the peer met is a failure too
            failures.append(connection.index)
            say("BROKEN connection %d: %s: %s" % (connection.index, type(error).__name__, error))

    threads = [threading.Thread(target=one, args=(connection,)) for connection in connections]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return not failures
