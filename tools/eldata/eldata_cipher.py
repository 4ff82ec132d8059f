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


# The running sum of every round, the same for every block.
_SUMS = tuple((_DELTA * (i + 1)) & _MASK for i in range(32))


def _encipher(left, right, key):
    # Each half-round's terms are summed unmasked and cut to 32 bits once:
    # the low 32 bits of a sum depend only on the low 32 bits of its terms.
    k0, k1, k2, k3 = key
    for total in _SUMS:
        left = (left + (right << 4) + (k0 ^ right) + ((right >> 5) ^ total) + k1) & _MASK
        right = (right + (left << 4) + (k2 ^ left) + ((left >> 5) ^ total) + k3) & _MASK
    return left, right


# Enciphered blocks by key, each block (a 64-bit number) once per process:
# names share their first blocks ("std::__cxx11::basic_string<...") and
# chaining makes equal leading blocks equal inputs.
_blocks = {}


def _encipher_block(block, key):
    done = _blocks.setdefault(key, {})
    found = done.get(block)
    if found is None:
        left, right = _encipher(block >> 32, block & _MASK, key)
        found = done[block] = left << 32 | right
    return found


def encrypt(data, key):
    """Enciphers a byte string; the result has the input's length."""
    chain = int.from_bytes(bytes([CHAINING_FILL]) * 8, "big")
    out = bytearray()
    whole = len(data) // 8 * 8
    for pos in range(0, whole, 8):
        chain = _encipher_block(int.from_bytes(data[pos:pos + 8], "big") ^ chain, key)
        out += chain.to_bytes(8, "big")
    rest = data[whole:]
    if rest:
        stream = _encipher_block(chain, key).to_bytes(8, "big")
        out += bytes(b ^ s for b, s in zip(rest, stream))
    return bytes(out)
