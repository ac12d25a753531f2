"""Text that compresses well, shared by the tools that write files."""

WORDS = ["alpha", "beta", "gamma", "delta", "log", "entry", "value", "request",
         "reply", "status", "ok", "error", "12345", "user", "session", "\n"]


def text_block(rng, size):
    """SIZE bytes of words drawn by RNG."""
    out = []
    length = 0
    while length < size:
        word = rng.choice(WORDS) + " "
        out.append(word)
        length += len(word)
    return "".join(out).encode()[:size]
