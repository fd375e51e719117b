"""The plan of the stream harness's device role, drawn from a seed: the
transport a library client reaches the device by, and groups of requests
the client sends, each with the way the device answers it: whole or in
fragments cut anywhere, with messages of another tag between the
fragments, with the reply to the next request between them, or (lenient)
with the fragments of a second reply or of a fragmented message
alternating with them.

The plan is printed for the library-side test, which sends the requests
and checks what its client delivers:

  TRANSPORT plain|tunnel|tls
  GROUP <kind>
  REQUEST <id> <tag> sync|async <reply size> strict|lenient <how>
  MESSAGE <id> <tag> <size> strict|lenient <how>
  ORDER <r<id> or m<id> ...>   strict deliveries in the order they complete

A strict item is delivered once, whole, with error 0; a lenient one whole
with error 0, or failed with an error, or (a message) not at all."""

import random

import stream_draws
from stream_body import body
from tls_peer import MODE_MESSAGE, MODE_REPLY, frame

TAG_ASK = 0x0A210C31
TAG_ASK_OTHER = 0x0A220C31
TAG_PUSH = 0x0A230030
TAG_PUSH_OTHER = 0x0A240030
TRANSPORTS = ("plain", "tunnel", "tls")
GROUP_KINDS = (("plain", 0.3), ("message-inside", 0.25), ("reply-inside", 0.2), ("alternate", 0.15),
               ("alternate-message", 0.1))


def _frames(tag, mode, tid, payload, pieces):
    frames, at = [], 0
    for i, piece in enumerate(pieces):
        frames.append(frame(tag, mode, tid, payload[at:at + piece], more=i + 1 < len(pieces)))
        at += piece
    return frames


def alternate(first, second):
    """The frames of both, one of each in turn."""
    out = []
    for i in range(max(len(first), len(second))):
        out += first[i:i + 1] + second[i:i + 1]
    return out


class Message:
    def __init__(self, ident, tag, size, pieces, strict):
        self.ident, self.tag, self.size, self.pieces, self.strict = ident, tag, size, pieces, strict

    def frames(self, sequence):
        return _frames(self.tag, MODE_MESSAGE, sequence & 0xFF, body(self.ident, self.size), self.pieces)

    def line(self):
        how = "whole" if len(self.pieces) == 1 else "pieces " + ",".join(map(str, self.pieces))
        return "MESSAGE %d %08x %d %s %s" % (self.ident, self.tag, self.size,
                                               "strict" if self.strict else "lenient", how)


class Answer:
    """A request of the plan and how the device answers it."""

    def __init__(self, ident, tag, sync, reply, pieces, strict):
        self.ident, self.tag, self.sync, self.reply, self.pieces, self.strict = ident, tag, sync, reply, pieces, strict
        self.messages = []   # (after piece, Message): messages between the fragments
        self.partner = None  # the next request, whose reply goes inside (held shapes)
        self.held = None     # "inside" or "alternate": waits for the partner
        self.inside_after = 0
        self.alternating = None  # a fragmented Message whose fragments alternate with the reply's

    def frames(self, tid):
        return _frames(self.tag, MODE_REPLY, tid, body(self.ident, self.reply), self.pieces)

    def how(self):
        parts = ["whole" if len(self.pieces) == 1 else "pieces " + ",".join(map(str, self.pieces))]
        if self.messages:
            parts.append("messages " + ",".join("m%d@%d" % (m.ident, after) for after, m in self.messages))
        if self.held == "inside":
            parts.append("holds for r%d, inside after piece %d" % (self.partner, self.inside_after))
        if self.held == "alternate":
            parts.append("holds for r%d, alternating" % self.partner)
        if self.alternating:
            parts.append("alternating with m%d" % self.alternating.ident)
        return " ".join(parts)

    def line(self):
        return "REQUEST %d %08x %s %d %s %s" % (self.ident, self.tag, "sync" if self.sync else "async", self.reply,
                                                  "strict" if self.strict else "lenient", self.how())


class Group:
    def __init__(self, kind):
        self.kind, self.answers, self.messages, self.order = kind, [], [], []

    def lines(self):
        out = ["GROUP %s" % self.kind]
        out += [answer.line() for answer in self.answers]
        out += [message.line() for message in self.messages]
        out.append(" ".join(["ORDER"] + self.order))
        return out


class Plan:
    def __init__(self, transport):
        self.transport, self.groups = transport, []

    def answers(self):
        return {answer.ident: answer for group in self.groups for answer in group.answers}

    def lines(self):
        return ["TRANSPORT %s" % self.transport] + [line for group in self.groups for line in group.lines()]


class _Drawing:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.last = 0

    def ident(self):
        self.last += 1
        return self.last

    def answer(self, sync, strict, at_least=1, largest=700_000):
        rng = self.rng
        reply = stream_draws.size(rng, largest)
        if at_least > 1:
            reply = max(reply, rng.randint(100, 300_000))
        tag = TAG_ASK if rng.random() < 0.6 else TAG_ASK_OTHER
        return Answer(self.ident(), tag, sync, reply, stream_draws.pieces(rng, reply, at_least), strict)

    def message(self, strict, at_least=1):
        rng = self.rng
        size = rng.randint(16, 2000) if at_least == 1 else rng.randint(100, 200_000)
        pieces = [size] if at_least == 1 else stream_draws.pieces(rng, size, at_least)
        return Message(self.ident(), rng.choice((TAG_PUSH, TAG_PUSH_OTHER)), size, pieces, strict)

    def group(self):
        rng = self.rng
        kinds, weights = zip(*GROUP_KINDS)
        group = Group(rng.choices(kinds, weights)[0])
        getattr(self, "_" + group.kind.replace("-", "_"))(group)
        return group

    def _plain(self, group):
        count = self.rng.randint(1, 4)
        for i in range(count):
            # Only the last may be synchronous: the test sends the rest first.
            answer = self.answer(i + 1 == count and self.rng.random() < 0.4, True)
            group.answers.append(answer)
            group.order.append("r%d" % answer.ident)

    def _message_inside(self, group):
        answer = self.answer(self.rng.random() < 0.4, True, at_least=2)
        for _ in range(self.rng.randint(1, 3)):
            message = self.message(True)
            answer.messages.append((self.rng.randrange(len(answer.pieces) - 1), message))
            group.messages.append(message)
        answer.messages.sort(key=lambda item: item[0])
        group.answers.append(answer)
        group.order += ["m%d" % message.ident for _, message in answer.messages] + ["r%d" % answer.ident]

    def _reply_inside(self, group):
        held = self.answer(False, True, at_least=2)
        inside = self.answer(self.rng.random() < 0.5, True, largest=2000)
        inside.pieces = [inside.reply]
        held.held, held.partner = "inside", inside.ident
        held.inside_after = self.rng.randrange(len(held.pieces) - 1)
        group.answers += [held, inside]
        group.order += ["r%d" % inside.ident, "r%d" % held.ident]

    def _alternate(self, group):
        held = self.answer(False, False, at_least=2)
        other = self.answer(self.rng.random() < 0.3, False, at_least=2)
        if self.rng.random() < 0.5:
            other.tag = held.tag  # the same command word, another transaction id
        held.held, held.partner = "alternate", other.ident
        group.answers += [held, other]

    def _alternate_message(self, group):
        answer = self.answer(self.rng.random() < 0.4, False, at_least=2)
        answer.alternating = self.message(False, at_least=2)
        group.answers.append(answer)
        group.messages.append(answer.alternating)


def device_plan(seed):
    drawing = _Drawing(seed)
    plan = Plan(drawing.rng.choice(TRANSPORTS))
    for _ in range(drawing.rng.randint(3, 7)):
        plan.groups.append(drawing.group())
    return plan
