"""The device role of the stream harness: serves a library client, one
connection after the other, answering the requests of a plan
(stream_plan.py) as the plan says, every flight cut into writes anywhere
(inside TLS the records too). Requests outside the plan (login, live
checks, message-id updates) get their usual answers."""

import random
import socket
import ssl
import struct

from stream_body import PREFIX, body, describe
from stream_cuts import STYLES, Cutter
from stream_plan import TAG_ASK, TAG_ASK_OTHER, alternate
from tls_peer import (CHALLENGE, MODE_ERROR, MODE_REPLY, TAG_REGISTER, TAG_REQUEST_CHALLENGE, PacedTls, Stream, context,
                      frame, login_ok, read_head)

USER, PASSWORD = "u", "pw"
# Result, level, client id.
LOGIN_ACCEPTED = bytes([1, 3, 0x01, 0x23])


def _login_reply(tag, tid, payload):
    """The answer to RequestChallenge or Register; None for other requests."""
    if tag == TAG_REQUEST_CHALLENGE:
        return frame(tag, MODE_REPLY, tid, CHALLENGE)
    if tag != TAG_REGISTER:
        return None
    # A message-id update (kind 0) logs nothing in and is answered alike.
    accepted = struct.unpack(">I", payload[:4])[0] == 0 or login_ok(payload, USER, PASSWORD)[1]
    return frame(tag, MODE_REPLY, tid, LOGIN_ACCEPTED) if accepted else frame(tag, MODE_ERROR, tid, b"\xa0")


class _Connection:
    """One accepted connection: its writes, its message sequence and the
    request it holds for the next one."""

    def __init__(self, sock, cutter):
        self.sock, self.cutter = sock, cutter
        self.sequence = 0
        self.held = None  # (answer, transaction id)

    def write(self, frames):
        edges, at = [], 0
        for piece in frames[:-1]:
            at += len(piece)
            edges.append(at)
        self.cutter.write(self.sock.sendall, b"".join(frames), edges)

    def message_frames(self, message):
        self.sequence += 1
        return message.frames(self.sequence)

    def answer(self, answer, tid, say):
        if self.held and self.held[0].partner != answer.ident:
            say("BROKEN r%d came while r%d waited for r%d" % (answer.ident, self.held[0].ident, self.held[0].partner))
        if answer.held:
            self.held = (answer, tid)
            return
        frames = answer.frames(tid)
        if self.held:
            held, held_tid = self.held
            self.held = None
            first = held.frames(held_tid)
            if held.held == "inside":
                cut = held.inside_after + 1
                frames = first[:cut] + frames + first[cut:]
            else:
                frames = alternate(first, frames)
        if answer.messages:
            behind = {}
            for after, message in answer.messages:
                behind.setdefault(after, []).extend(self.message_frames(message))
            frames = [out for i, piece in enumerate(frames) for out in [piece] + behind.get(i, [])]
        if answer.alternating:
            frames = alternate(frames, self.message_frames(answer.alternating))
        self.write(frames)


def _serve_connection(sock, plan, answers, cutter, say):
    if plan.transport != "plain":
        _, pending = read_head(sock, b"")
    else:
        pending = b""
    connection = _Connection(sock, cutter)
    stream = Stream(sock, pending)
    while True:
        tag, _, tid, _, payload = stream.message()
        login = _login_reply(tag, tid, payload)
        if login is not None:
            connection.write([login])
        elif tag in (TAG_ASK, TAG_ASK_OTHER):
            ident = struct.unpack(">I", payload[:4])[0] if len(payload) >= 4 else -1
            answer = answers.get(ident)
            if answer is None or payload != body(ident, PREFIX) or answer.tag != tag:
                say("BROKEN request %08x/%d holding %s is not in the plan as sent" % (tag, tid, describe(payload)))
                continue
            connection.answer(answer, tid, say)
        else:
            connection.write([frame(tag, MODE_REPLY, tid, b"")])


def serve(plan, seed, cert, key, say):
    answers = plan.answers()
    rng = random.Random(seed)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    say("LISTENING %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        conn.settimeout(60)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        cutter = Cutter(rng, rng.choice(STYLES))
        say("ACCEPTED writes cut %s" % cutter.style)
        try:
            sock = PacedTls(conn, context(True, cert, key), True, cutter.pieces) if plan.transport == "tls" else conn
            _serve_connection(sock, plan, answers, cutter, say)
        except (EOFError, OSError, ssl.SSLError, ValueError) as error:
            say("ENDED %s" % type(error).__name__)
        finally:
            conn.close()
