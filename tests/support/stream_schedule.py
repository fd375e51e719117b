"""The schedule of the stream harness's client role, drawn from a seed: the
connections it opens to a library server at once (plain Zel port, HTTP
tunnel, HTTPS tunnel, plain or TLS HTTP requests), what each writes, how
it cuts its writes, how it reads and how it ends.

Zel connections send batches of requests to the test's handler. A request
names the reply it wants (size, and a raw frame the handler sends after
replying); fragmented requests may have other requests written between
their fragments. A lenient batch alternates the fragments of two requests
and ends with a sentinel request. HTTP connections post bodies answered
with raw sends, and may end with a request the server must refuse."""

import random

import stream_draws
from stream_body import body
from stream_cuts import STYLES
from tls_peer import MODE_REQUEST, frame

# Handled by the test's server: a reply of the size asked for, then the raw frame asked for.
TAG_ANSWER = 0x0A110C31
TAG_ANSWER_OTHER = 0x0A120C31
# The raw frame a handler sends with ZelSession::send after its reply.
TAG_RAW = 0x0A130030

# Unsent replies the server holds before it stops reading (4 MiB): a batch
# stays below, or a peer that writes all before it reads would wait for ever.
BATCH_REPLY_BYTES_MAX = 3_000_000
# A batch of small requests for large replies may ask for more: the
# socket buffers take all its requests while the server holds replies.
BULK_REQUESTS_MAX = 80
# Reading a few bytes at a time is kept to connections with less to read.
SLOW_READ_BYTES_MAX = 1_000_000

ZEL_TRANSPORTS = ("plain", "tunnel", "tls")
HTTP_TRANSPORTS = ("http", "https")
ZEL_ENDINGS = ("close", "half-close", "reset", "abort")
# Content-Length values the server refuses: past its bound for a body held
# whole, past 31 bits, negative.
REFUSED_LENGTHS = (16 * 1024 * 1024 + 1, 50_000_000, 2 ** 31, -1)
# Bytes written after a request the server refuses, still part of it: few
# enough for a server that drains what is left before it closes.
REFUSED_EXTRA = (0, 1000, 16384, 32768)
# What the first connection of a seed stands on: draining several megabytes
# after a half-close (Zel, then HTTP), requests written between the
# fragments of another, raw sends behind replies, a refused HTTP request.
THEMES = ("drain", "interleaved", "raw", "refusal", "http-drain")


class Request:
    def __init__(self, ident, tag, size, reply, raw, pieces):
        self.ident, self.tag, self.size, self.reply, self.raw, self.pieces = ident, tag, size, reply, raw, pieces

    @property
    def tid(self):
        return self.ident & 0xFF

    def frames(self):
        payload = body(self.ident, self.size, self.reply, self.raw)
        frames, at = [], 0
        for i, piece in enumerate(self.pieces):
            more = i + 1 < len(self.pieces)
            frames.append(frame(self.tag, MODE_REQUEST, self.tid, payload[at:at + piece], more=more))
            at += piece
        return frames

    def __str__(self):
        other = "" if self.tag == TAG_ANSWER else " other-tag"
        raw = " +raw %d" % self.raw if self.raw else ""
        cut = "" if len(self.pieces) == 1 else " in %s" % ",".join(map(str, self.pieces))
        return "r%d%s %d->%d%s%s" % (self.ident, other, self.size, self.reply, raw, cut)


class Batch:
    """Requests written at once, frames in the order given by (request,
    piece) pairs. A lenient batch holds two requests whose fragments
    alternate and a sentinel behind them."""

    def __init__(self, requests, order, lenient=False):
        self.requests, self.order, self.lenient = requests, order, lenient

    def frames(self):
        frames = [request.frames() for request in self.requests]
        return [frames[r][p] for r, p in self.order]

    def completion(self):
        """The requests in the order their last frames are written."""
        last = {}
        for position, (r, _) in enumerate(self.order):
            last[r] = position
        return [self.requests[r] for r in sorted(last, key=last.get)]

    def reply_bytes(self):
        return sum(request.reply + request.raw for request in self.requests)

    def __str__(self):
        kind = "lenient batch" if self.lenient else "batch"
        order = " ".join("r%d.%d" % (self.requests[r].ident, p) if len(self.requests[r].pieces) > 1
                         else "r%d" % self.requests[r].ident for r, p in self.order)
        return "%s: %s; written %s" % (kind, "; ".join(map(str, self.requests)), order)


class ZelConnection:
    def __init__(self, index, transport, rng):
        self.index, self.transport = index, transport
        self.seed = rng.getrandbits(32)  # its cuts and reads at run time
        self.cut = rng.choice(STYLES)
        self.ending = rng.choice(ZEL_ENDINGS)
        self.receive_buffer = rng.choice((0, 0, 4096, 16384))
        self.stall_ms = rng.choice((0, 0, rng.randint(50, 300)))
        self.slow_reads = rng.random() < 0.2
        self.batches = []
        self.theme = None

    def reads_slowly(self):
        return self.slow_reads and sum(batch.reply_bytes() for batch in self.batches) <= SLOW_READ_BYTES_MAX

    def __str__(self):
        lines = ["connection %d%s: %s, writes cut %s, receive buffer %s, stall %d ms%s, ends: %s" % (
            self.index, " (%s)" % self.theme if self.theme else "", self.transport, self.cut,
            self.receive_buffer or "default", self.stall_ms, ", reads slowly" if self.reads_slowly() else "",
            self.ending)]
        lines += ["  %s" % batch for batch in self.batches]
        return "\n".join(lines)


class HttpConnection:
    def __init__(self, index, transport, rng):
        self.index, self.transport = index, transport
        self.seed = rng.getrandbits(32)
        self.cut = rng.choice(STYLES)
        self.receive_buffer = rng.choice((0, 0, 4096, 16384))
        self.stall_ms = rng.choice((0, 0, rng.randint(50, 300)))
        self.half_close = rng.random() < 0.5
        # All requests written before any answer is read; over TLS the
        # server's handler writes its answer before it reads on.
        self.pipelined = transport == "http" and rng.random() < 0.6
        self.posts = []  # (id, body size, answer size)
        self.refusal = None  # ("head", bytes of head written) or ("length", Content-Length, body bytes written)
        self.theme = None

    def __str__(self):
        posts = "; ".join("post %d: %d->%d" % post for post in self.posts) or "no posts"
        refusal = " then refused %s" % " ".join(map(str, self.refusal)) if self.refusal else ""
        options = ", pipelined" if self.pipelined else ""
        options += ", half-closes" if self.half_close else ""
        return "connection %d%s: %s, writes cut %s, receive buffer %s, stall %d ms, %s%s%s" % (
            self.index, " (%s)" % self.theme if self.theme else "", self.transport, self.cut,
            self.receive_buffer or "default", self.stall_ms, posts, refusal, options)


class Idents:
    def __init__(self):
        self.last = 0

    def next(self):
        self.last += 1
        return self.last


def _request(rng, idents, raw_allowed=True):
    size = stream_draws.size(rng)
    reply = size if rng.random() < 0.6 else stream_draws.size(rng)
    raw = rng.randint(16, 80) if raw_allowed and rng.random() < 0.3 else 0
    tag = TAG_ANSWER if rng.random() < 0.7 else TAG_ANSWER_OTHER
    return Request(idents.next(), tag, size, reply, raw, stream_draws.pieces(rng, size))


def _interleave(rng, requests, order):
    """Moves unfragmented requests written after a fragmented one in between
    its fragments."""
    chains = [r for r, request in enumerate(requests) if len(request.pieces) > 1]
    if not chains:
        return order
    chain = rng.choice(chains)
    singles = [r for r in range(chain + 1, len(requests)) if len(requests[r].pieces) == 1]
    if not singles:
        return order
    moved = rng.sample(singles, rng.randint(1, len(singles)))
    order = [step for step in order if step[0] not in moved]
    pieces = len(requests[chain].pieces)
    for r in moved:
        after = rng.randrange(pieces - 1)  # behind this piece of the chain
        at = order.index((chain, after)) + 1
        order.insert(at, (r, 0))
    return order


def _batch(rng, idents):
    requests, reply_bytes = [], 0
    for _ in range(rng.randint(1, 8)):
        request = _request(rng, idents)
        if reply_bytes + request.reply + request.raw > BATCH_REPLY_BYTES_MAX:
            break
        requests.append(request)
        reply_bytes += request.reply + request.raw
    if not requests:
        requests.append(Request(idents.next(), TAG_ANSWER, 16, 16, 0, [16]))
    order = [(r, p) for r, request in enumerate(requests) for p in range(len(request.pieces))]
    if rng.random() < 0.5:
        order = _interleave(rng, requests, order)
    return Batch(requests, order)


def _bulk_batch(rng, idents, volume):
    """Small requests for large replies: what a half-closing peer leaves the
    server to send after it has seen the end of the requests. Several
    megabytes outlast what the kernel's socket buffers take on loopback."""
    requests = []
    while volume > 0 and len(requests) < BULK_REQUESTS_MAX:
        reply = rng.randint(60_000, 300_000)
        requests.append(Request(idents.next(), TAG_ANSWER, 16, reply, 0, [16]))
        volume -= reply
    return Batch(requests, [(r, 0) for r in range(len(requests))])


def _interleaved_batch(rng, idents):
    """A fragmented request with small ones written between its fragments."""
    size = rng.randint(70_000, 300_000)
    chain = Request(idents.next(), rng.choice((TAG_ANSWER, TAG_ANSWER_OTHER)), size, size, 0,
                    stream_draws.pieces(rng, size, at_least=2))
    requests = [chain]
    for _ in range(rng.randint(1, 4)):
        small = rng.randint(16, 2000)
        requests.append(Request(idents.next(), rng.choice((TAG_ANSWER, TAG_ANSWER_OTHER)), small, small, 0, [small]))
    order = [(0, p) for p in range(len(chain.pieces))] + [(r, 0) for r in range(1, len(requests))]
    return Batch(requests, _interleave(rng, requests, order))


def _raw_batch(rng, idents):
    """Requests whose handler sends a raw frame behind each reply."""
    requests = []
    for _ in range(rng.randint(2, 5)):
        request = _request(rng, idents, False)
        request.raw = rng.randint(16, 80)
        requests.append(request)
    return Batch(requests, [(r, p) for r, request in enumerate(requests) for p in range(len(request.pieces))])


def _lenient_batch(rng, idents):
    first = Request(idents.next(), TAG_ANSWER, rng.randint(100, 200_000), 0, 0, [])
    second_tag = rng.choice((TAG_ANSWER, TAG_ANSWER_OTHER))
    second = Request(idents.next(), second_tag, rng.randint(100, 200_000), 0, 0, [])
    for request in (first, second):
        request.reply = request.size
        request.pieces = stream_draws.pieces(rng, request.size, at_least=2)
    sentinel = Request(idents.next(), TAG_ANSWER, 16, 16, 0, [16])
    order = []
    for p in range(max(len(first.pieces), len(second.pieces))):
        order += [(r, p) for r, request in enumerate((first, second)) if p < len(request.pieces)]
    return Batch([first, second, sentinel], order + [(2, 0)], lenient=True)


def _zel_connection(rng, index, transport, idents):
    connection = ZelConnection(index, transport, rng)
    for _ in range(rng.randint(1, 3)):
        lenient = rng.random() < 0.12
        connection.batches.append(_lenient_batch(rng, idents) if lenient else _batch(rng, idents))
    if connection.ending == "half-close" and rng.random() < 0.7:
        _drains(rng, connection, idents, rng.randint(300_000, 2_000_000), rng.random() < 0.7)
    return connection


def _drains(rng, connection, idents, volume, stalls):
    """Ends the connection with a batch of bulk replies and a half-close;
    when it stalls, it has a small receive buffer and reads only after a
    while, so that the replies wait on the server's side."""
    connection.ending = "half-close"
    connection.batches.append(_bulk_batch(rng, idents, volume))
    if stalls:
        connection.receive_buffer = rng.choice((4096, 16384))
        connection.stall_ms = rng.randint(100, 300)


def _http_connection(rng, index, transport, idents):
    connection = HttpConnection(index, transport, rng)
    for _ in range(rng.randint(0, 4)):
        connection.posts.append((idents.next(), stream_draws.size(rng, 300_000), stream_draws.size(rng, 600_000)))
    if rng.random() < 0.45:
        _refuses(rng, connection)
    if not connection.posts and not connection.refusal:
        connection.posts.append((idents.next(), 16, rng.randint(16, 300_000)))
    return connection


def _refuses(rng, connection):
    if rng.random() < 0.5:
        connection.refusal = ("head", rng.randint(8300, 40000))
    else:
        connection.refusal = ("length", rng.choice(REFUSED_LENGTHS), rng.choice(REFUSED_EXTRA))


def _refusal_connection(rng, idents):
    """Ends with a request the server refuses, written in one piece, its
    last bytes well past what the server reads before it refuses (the
    bodies before it are small and leave its buffer small)."""
    connection = HttpConnection(0, rng.choice(HTTP_TRANSPORTS), rng)
    for _ in range(rng.randint(0, 2)):
        connection.posts.append((idents.next(), rng.randint(16, 4000), stream_draws.size(rng, 600_000)))
    connection.pipelined = False
    connection.cut = "whole"
    if rng.random() < 0.5:
        connection.refusal = ("head", rng.randint(20000, 40000))
    else:
        connection.refusal = ("length", rng.choice(REFUSED_LENGTHS), rng.choice(REFUSED_EXTRA[2:]))
    return connection


def _http_drain_connection(rng, idents):
    """Pipelined posts, the last asking for megabytes, and a half-close."""
    connection = _http_connection(rng, 0, "http", idents)
    connection.refusal = None
    connection.pipelined = connection.half_close = True
    connection.receive_buffer = rng.choice((4096, 16384))
    connection.stall_ms = rng.randint(100, 300)
    connection.posts.append((idents.next(), 16, rng.randint(6_000_000, 10_000_000)))
    return connection


def _themed_connection(rng, theme, idents):
    """A connection built around the theme; the rest of it is drawn freely."""
    if theme == "drain":
        connection = ZelConnection(0, rng.choice(ZEL_TRANSPORTS), rng)
        _drains(rng, connection, idents, rng.randint(6_000_000, 10_000_000), True)
    elif theme in ("interleaved", "raw"):
        connection = _zel_connection(rng, 0, rng.choice(ZEL_TRANSPORTS), idents)
        first = _interleaved_batch(rng, idents) if theme == "interleaved" else _raw_batch(rng, idents)
        connection.batches.insert(0, first)
    elif theme == "refusal":
        connection = _refusal_connection(rng, idents)
    else:
        connection = _http_drain_connection(rng, idents)
    connection.theme = theme
    return connection


def client_schedule(seed):
    """The connections of a seed. The first one stands on one of THEMES in
    turn, so that any few seeds in a row try each of them; the others are
    drawn freely."""
    rng = random.Random(seed)
    idents = Idents()
    connections = [_themed_connection(rng, THEMES[seed % len(THEMES)], idents)]
    for index in range(1, rng.choice((1, 1, 2, 2, 3))):
        transport = rng.choice(ZEL_TRANSPORTS + ZEL_TRANSPORTS + HTTP_TRANSPORTS)
        if transport in ZEL_TRANSPORTS:
            connections.append(_zel_connection(rng, index, transport, idents))
        else:
            connections.append(_http_connection(rng, index, transport, idents))
    return connections
