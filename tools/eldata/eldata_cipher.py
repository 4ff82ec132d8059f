"""Name cipher of the library data: a TEA-family block cipher on 8-byte blocks
(two big-endian words) with a 128-bit key from the MD5 digest of the
password's UTF-8 bytes, chained over buffers of any length without padding.
The writer enciphers every stored name and the password check value with it;
the readers in errorreport decipher them."""

import hashlib
import struct

_DELTA = 0x9E3779B9
_MASK = 0xFFFFFFFF
# The byte that fills the first chaining block of every buffer.
CHAINING_FILL = 0xA5


def key_from_password(password):
    digest = hashlib.md5(password.encode("utf-8")).digest()
    return struct.unpack(">4I", digest)


def _encipher(left, right, key):
    k0, k1, k2, k3 = key
    total = 0
    for _ in range(32):
        total = (total + _DELTA) & _MASK
        left = (left + ((((right << 4) & _MASK) + (k0 ^ right) + ((right >> 5) ^ total) + k1) & _MASK)) & _MASK
        right = (right + ((((left << 4) & _MASK) + (k2 ^ left) + ((left >> 5) ^ total) + k3) & _MASK)) & _MASK
    return left, right


def encrypt(data, key):
    """Enciphers a byte string; the result has the input's length."""
    chain = struct.unpack(">2I", bytes([CHAINING_FILL]) * 8)
    out = bytearray()
    whole = len(data) // 8 * 8
    for pos in range(0, whole, 8):
        left, right = struct.unpack(">2I", data[pos:pos + 8])
        chain = _encipher(left ^ chain[0], right ^ chain[1], key)
        out += struct.pack(">2I", *chain)
    rest = data[whole:]
    if rest:
        stream = struct.pack(">2I", *_encipher(chain[0], chain[1], key))
        out += bytes(b ^ s for b, s in zip(rest, stream))
    return bytes(out)
