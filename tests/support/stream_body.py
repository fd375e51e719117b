"""Payloads that describe themselves, for the stream harness: a 16-byte
prefix (id, length, the size of the reply asked for, the size of a raw
frame asked for) and then bytes that depend on the id and their offset.
A payload spliced from two messages, cut short, shifted or glued to
another never passes for one that was sent. The library-side tests check
the same format (stream_body.h)."""

import struct

PREFIX = 16
_CYCLE = bytes((i * 7 + 3) & 0xFF for i in range(251))


def body(ident, size, reply=0, raw=0):
    """The payload of message ident, size bytes (at least PREFIX)."""
    if size < PREFIX:
        raise ValueError("a payload holds its %d-byte prefix" % PREFIX)
    count = size - PREFIX
    start = (PREFIX + 13 * ident) % len(_CYCLE)
    tail = (_CYCLE * (count // len(_CYCLE) + 2))[start:start + count]
    return struct.pack(">IIII", ident, size, reply, raw) + tail


def fields(payload):
    """(id, reply, raw) of a payload that is exactly one body; raises
    ValueError saying what is wrong with it otherwise."""
    if len(payload) < PREFIX:
        raise ValueError("%d bytes, shorter than the prefix" % len(payload))
    ident, size, reply, raw = struct.unpack(">IIII", payload[:PREFIX])
    if size != len(payload):
        raise ValueError("%d bytes where its prefix (id %d) says %d" % (len(payload), ident, size))
    expected = body(ident, size, reply, raw)
    if payload != expected:
        offset = next(i for i in range(size) if payload[i] != expected[i])
        raise ValueError("%d bytes of id %d, differing from byte %d on" % (size, ident, offset))
    return ident, reply, raw


def describe(payload):
    """A short text for a payload received, whatever it holds."""
    try:
        ident, _, _ = fields(payload)
        return "body of id %d (%d bytes)" % (ident, len(payload))
    except ValueError as error:
        return str(error)
