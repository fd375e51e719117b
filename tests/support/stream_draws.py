"""Sizes and fragment pieces of the stream harness, drawn from a seeded
random generator: small payloads, sizes at the fragment bound, messages of
a few fragments and now and then a megabyte."""

from stream_body import PREFIX
from tls_peer import MAX_FRAGMENT

MAX_FRAME_PAYLOAD = 0xFFFF - 20  # what a TPKT length can hold

_AT_THE_BOUND = (MAX_FRAGMENT - 1, MAX_FRAGMENT, MAX_FRAGMENT + 1, 2 * MAX_FRAGMENT, 2 * MAX_FRAGMENT + 1)


def size(rng, largest=1_200_000):
    roll = rng.random()
    if roll < 0.45:
        drawn = rng.randint(PREFIX, 300)
    elif roll < 0.6:
        drawn = rng.randint(300, 20000)
    elif roll < 0.72:
        drawn = rng.choice(_AT_THE_BOUND)
    elif roll < 0.95:
        drawn = rng.randint(100_000, 300_000)
    else:
        drawn = rng.randint(500_000, 1_200_000)
    return min(drawn, largest)


def standard_pieces(total):
    """As the library cuts a payload: 65504 bytes a frame, the last the rest."""
    pieces = [MAX_FRAGMENT] * (total // MAX_FRAGMENT)
    if total % MAX_FRAGMENT or not pieces:
        pieces.append(total % MAX_FRAGMENT)
    return pieces


def pieces_anywhere(rng, total, at_least=1):
    """Frames of any payload size a frame can hold, empty ones included, at
    least at_least of them (when total allows)."""
    pieces, left = [], total
    while left > 0 or len(pieces) < at_least:
        if len(pieces) + 1 < at_least:
            piece = rng.randint(0, max(0, min(left - 1, MAX_FRAME_PAYLOAD)))
        else:
            piece = rng.choice((rng.randint(0, 64), rng.randint(1, MAX_FRAME_PAYLOAD), MAX_FRAME_PAYLOAD, left))
        piece = min(piece, left, MAX_FRAME_PAYLOAD)
        pieces.append(piece)
        left -= piece
    return pieces


def pieces(rng, total, at_least=1):
    """The library's cut or one drawn anywhere; at least at_least frames."""
    standard = standard_pieces(total)
    if len(standard) >= at_least and rng.random() < 0.5:
        return standard
    return pieces_anywhere(rng, total, at_least)
