"""How the stream harness's peers put bytes on a socket: each flight cut
into writes anywhere, with cuts drawn around the frame edges (inside a
TPKT header, inside a Zel header, right behind one), and short pauses so
that the pieces reach the other side apart."""

import time

# whole: one write a flight; frames: one write a frame; anywhere: cuts at
# random and around frame edges; bytes: pieces of 1 to 97 bytes (flights
# longer than _BYTEWISE_MAX are cut anywhere instead).
STYLES = ("whole", "frames", "anywhere", "bytes")
# Where a cut near a frame edge falls, counted from the edge.
_NEAR_EDGE = (-1, 0, 1, 2, 3, 4, 19, 20, 21)
_BYTEWISE_MAX = 8192


class Cutter:
    """Cuts flights in the style given, drawing from rng (one per connection,
    so that a seed replays the same cuts whatever the threads do)."""

    def __init__(self, rng, style):
        if style not in STYLES:
            raise ValueError(style)
        self.rng = rng
        self.style = style

    def pieces(self, data, edges=()):
        size = len(data)
        if self.style == "whole" or size < 2:
            return [data]
        if self.style == "bytes" and size <= _BYTEWISE_MAX:
            cuts, at = [], 0
            while at < size:
                at += self.rng.randint(1, 97)
                cuts.append(min(at, size))
            return self._split(data, cuts)
        cuts = set()
        if self.style == "frames":
            cuts.update(edges)
        else:
            for _ in range(self.rng.randint(1, 1 + min(40, size // 4096))):
                cuts.add(self.rng.randrange(1, size))
            for edge in self.rng.sample(list(edges), min(len(edges), 8)):
                cuts.add(edge + self.rng.choice(_NEAR_EDGE))
        return self._split(data, sorted(cut for cut in cuts if 0 < cut < size) + [size])

    @staticmethod
    def _split(data, ends):
        pieces, start = [], 0
        for end in ends:
            if end > start:
                pieces.append(data[start:end])
                start = end
        return pieces

    def write(self, send, data, edges=()):
        """Writes data with send() in pieces; sometimes a millisecond between
        them, so that they are not read as one."""
        pieces = self.pieces(data, edges)
        pausing = len(pieces) > 1 and self.rng.random() < 0.5
        for i, piece in enumerate(pieces):
            send(piece)
            if pausing and i + 1 < len(pieces) and self.rng.random() < 0.3:
                time.sleep(0.001)
