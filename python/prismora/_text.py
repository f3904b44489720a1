"""Instrument texts as they are shown and written.

An instrument reports its serial number (and, on Ocean Optics instruments,
its name and firmware) as bytes that need not be printable.  Everything the
package shows or writes carries them escaped, as the prismora tool does:
each byte outside printable ASCII as ``\\xNN`` (lower-case hex digits) and a
backslash as ``\\\\``.  :func:`raw_bytes` turns such a text back into the
bytes, so a serial number can be chosen as it is shown.
"""

from __future__ import annotations

import re

_ESCAPE = re.compile(rb"\\(\\|x[0-9a-f]{2})")


def printable(raw: bytes) -> str:
    """The shown form of the bytes an instrument reported."""
    out = []
    for byte in raw:
        if byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


def raw_bytes(shown: str) -> bytes:
    """The bytes behind a shown text (the inverse of :func:`printable`).

    Characters outside Latin-1 are taken as UTF-8; a backslash that starts
    no escape stays a backslash.
    """
    data = shown.encode("utf-8") if any(ord(c) > 0xFF for c in shown) else shown.encode("latin-1")
    return _ESCAPE.sub(lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(1)[1:], 16)]),
                       data)
