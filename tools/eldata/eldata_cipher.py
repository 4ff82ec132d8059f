"""Name cipher of the library data: a TEA-family block cipher on 8-byte blocks
(two big-endian words) with a 128-bit key from the MD5 digest of the
password's UTF-8 bytes, chained over buffers of any length without padding.
The writer enciphers every stored name and the password check value with it;
the readers in errorreport decipher them."""

import hashlib
import struct

import numpy as np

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


# Below this many blocks to encipher at once they go one by one (numpy's
# cost per call outweighs a few blocks).
_SIDE_BY_SIDE = 24
_SUMS_U32 = tuple(np.uint32(total) for total in _SUMS)
_FOUR, _FIVE = np.uint32(4), np.uint32(5)


def _encipher_arrays(left, right, key):
    """_encipher of many blocks at once: uint32 arrays wrap as the masked
    sums do."""
    k0, k1, k2, k3 = (np.uint32(k) for k in key)
    for total in _SUMS_U32:
        left = left + (right << _FOUR) + (k0 ^ right) + ((right >> _FIVE) ^ total) + k1
        right = right + (left << _FOUR) + (k2 ^ left) + ((left >> _FIVE) ^ total) + k3
    return left, right


def _encipher_blocks(blocks, key):
    """_encipher_block of every 64-bit number of Blocks, side by side when
    there are many."""
    if len(blocks) < _SIDE_BY_SIDE:
        return [_encipher_block(block, key) for block in blocks]
    left, right = _encipher_arrays(np.array([block >> 32 for block in blocks], dtype=np.uint32),
                                   np.array([block & _MASK for block in blocks], dtype=np.uint32), key)
    return [high << 32 | low for high, low in zip(left.tolist(), right.tolist())]


def encrypt(data, key):
    """Enciphers a byte string; the result has the input's length."""
    return encrypt_many([data], key)[0]


def encrypt_many(datas, key):
    """encrypt() of every byte string of Datas, in order: the blocks at one
    position of all strings are enciphered side by side, each string's chain
    running through its own blocks."""
    datas = list(datas)
    # Longest first: the strings with a block at position j are a prefix.
    order = sorted(range(len(datas)), key=lambda i: -(len(datas[i]) // 8))
    counts = [len(datas[i]) // 8 for i in order]
    n = len(order)
    fill = int.from_bytes(bytes([CHAINING_FILL]) * 8, "big")
    chain_left = np.full(n, fill >> 32, dtype=np.uint32)
    chain_right = np.full(n, fill & _MASK, dtype=np.uint32)
    whole = b"".join(datas[i][:counts[k] * 8] for k, i in enumerate(order))
    words = np.frombuffer(whole, dtype=">u4").astype(np.uint32)
    sealed = np.empty_like(words)
    starts = np.zeros(n, dtype=np.int64)
    if n > 1:
        starts[1:] = np.cumsum(np.array(counts[:-1], dtype=np.int64) * 2)
    active = sum(1 for c in counts if c > 0)
    position = 0
    while active >= _SIDE_BY_SIDE:
        at = starts[:active] + 2 * position
        left, right = _encipher_arrays(words[at] ^ chain_left[:active], words[at + 1] ^ chain_right[:active], key)
        sealed[at], sealed[at + 1] = left, right
        chain_left[:active], chain_right[:active] = left, right
        position += 1
        while active and counts[active - 1] <= position:
            active -= 1
    # The few strings still longer go on block by block; then every string's
    # partial last block is the chain's next block, enciphered, laid over it.
    heads, chains = [], []
    for k, i in enumerate(order):
        done = min(counts[k], position)
        head = bytearray(sealed[starts[k]:starts[k] + 2 * done].astype(">u4").tobytes())
        chain = int(chain_left[k]) << 32 | int(chain_right[k])
        data = datas[i]
        for pos in range(done * 8, counts[k] * 8, 8):
            chain = _encipher_block(int.from_bytes(data[pos:pos + 8], "big") ^ chain, key)
            head += chain.to_bytes(8, "big")
        heads.append(head)
        chains.append(chain)
    tails = [k for k, i in enumerate(order) if len(datas[i]) % 8]
    for k, stream in zip(tails, _encipher_blocks([chains[k] for k in tails], key)):
        rest = datas[order[k]][counts[k] * 8:]
        heads[k] += bytes(b ^ s for b, s in zip(rest, stream.to_bytes(8, "big")))
    out = [b""] * n
    for k, i in enumerate(order):
        out[i] = bytes(heads[k])
    return out
