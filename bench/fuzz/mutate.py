"""Mutations of one input file: byte-level ones for every kind, and ones
that know the format (JSON values and keys, JSON lines, MP4 boxes, RIFF and
PNG chunks, FLAC metadata blocks, MP3 frame headers), so a mutation reaches
past the first check a reader makes.

Every function takes a `random.Random` and returns new bytes; nothing here
touches the file system.
"""

import json
import math
import struct
import zlib

# Values that sit on the edges readers get wrong: zero, one, the signed and
# unsigned limits of each width, powers of two, and the 2^31 tick duration of
# the first damaged M4A.
INTERESTING_8 = [0, 1, 0x7F, 0x80, 0xFF, 16, 32, 64, 100]
INTERESTING_16 = [0, 1, 0x7FFF, 0x8000, 0xFFFF, 255, 256, 512, 1000, 1024, 4096]
INTERESTING_32 = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 65535, 65536,
                  0x01000000, 44100, 48000, 1 << 20, 1 << 24, 1 << 30]
INTERESTING_64 = [0, 1, (1 << 63) - 1, 1 << 63, (1 << 64) - 1, 1 << 32, 1 << 40]

# Number tokens written into JSON as they stand: huge, tiny, negative,
# beyond every integer width, and tokens a strict reader must refuse.
NUMBER_TOKENS = [
    "0", "-0", "-1", "1e308", "-1e308", "1e309", "-1e309", "1e-400", "4.9e-324",
    "2147483647", "2147483648", "-2147483649", "4294967295", "4294967296",
    "9223372036854775807", "9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "1" + "0" * 400, "0.1", "1.5",
    "3.4028235e38", "3.5e38", "-3.5e38", "1e-45", "NaN", "Infinity", "-Infinity", "nan",
    "1e", "01", "+1", ".5", "1.", "0x10", "1E+2", "-", "1e99999",
]

# Strings that break text handling: empty, long, control characters, NUL,
# lone surrogates, characters outside the basic plane, combining marks,
# right-to-left text, path separators inside a name.
STRING_TOKENS = [
    '""', '"' + "a" * 5000 + '"', '"\\u0000"', '"a\\u0000b"', '"\\ud800"', '"\\udfff\\ud800"',
    '"\\uD83D\\uDE00"', '"\\u00e9\\u0301"', '"\\u202e"', '"\\t\\n\\r"', '" "', '"medium"',
    '"expert"', '"easy"', '"hard"', '"chart.json"', '"chart.v2.json"', '"x/y"', '"."',
    '".."', '"\\\\"', '"\\"', '"\\x"', '"\\u12"', '"' + "\u00e9" * 300 + '"',
]

# Bytes that are never valid UTF-8 or start a sequence that is cut short.
BAD_UTF8 = [b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\x80",
            b"\xfe\xff", b"\xef\xbb\xbf"]


# --------------------------------------------------------------------------
# Byte level


def _pick_offset(rng, data, head_bias=0.5, head=1024):
    """An offset in `data`; half the time inside its first `head` bytes,
    where containers keep their headers."""
    if not data:
        return 0
    if rng.random() < head_bias:
        return rng.randrange(min(len(data), head))
    return rng.randrange(len(data))


def bit_flip(rng, data):
    if not data:
        return data
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 4, 8])):
        at = _pick_offset(rng, b)
        b[at] ^= 1 << rng.randrange(8)
    return bytes(b)


def byte_set(rng, data):
    if not data:
        return data
    b = bytearray(data)
    for _ in range(rng.choice([1, 2, 3])):
        b[_pick_offset(rng, b)] = rng.randrange(256)
    return bytes(b)


def byte_insert(rng, data):
    at = _pick_offset(rng, data) if data else 0
    n = rng.choice([1, 1, 2, 4, 16, 100])
    filler = bytes(rng.randrange(256) for _ in range(n)) if rng.random() < 0.5 \
        else bytes([rng.randrange(256)]) * n
    return data[:at] + filler + data[at:]


def byte_delete(rng, data):
    if len(data) < 2:
        return data
    at = _pick_offset(rng, data)
    n = min(len(data) - at, rng.choice([1, 1, 2, 4, 16, 100, 1000]))
    return data[:at] + data[at + n:]


def chunk_duplicate(rng, data):
    if not data:
        return data
    at = _pick_offset(rng, data)
    n = min(len(data) - at, rng.choice([4, 8, 16, 64, 256, 1024]))
    chunk = data[at:at + n]
    times = rng.choice([1, 1, 2, 8, 64])
    to = _pick_offset(rng, data)
    return data[:to] + chunk * times + data[to:]


def interesting_integer(rng, data):
    if not data:
        return data
    b = bytearray(data)
    width = rng.choice([1, 2, 4, 4, 4, 8])
    at = _pick_offset(rng, b)
    if at + width > len(b):
        return bytes(b)
    order = rng.choice("<>")
    if width == 1:
        b[at] = rng.choice(INTERESTING_8)
    elif width == 2:
        b[at:at + 2] = struct.pack(order + "H", rng.choice(INTERESTING_16))
    elif width == 4:
        b[at:at + 4] = struct.pack(order + "I", rng.choice(INTERESTING_32))
    else:
        b[at:at + 8] = struct.pack(order + "Q", rng.choice(INTERESTING_64))
    return bytes(b)


def arithmetic(rng, data):
    if not data:
        return data
    b = bytearray(data)
    at = _pick_offset(rng, b)
    b[at] = (b[at] + rng.choice([-16, -2, -1, 1, 2, 16])) & 0xFF
    return bytes(b)


def truncate(rng, data):
    if len(data) < 2:
        return b""
    if rng.random() < 0.3:
        return data[:rng.randrange(min(len(data), 64))]
    return data[:rng.randrange(len(data))]


def splice(rng, data, others):
    if not others:
        return data
    other = rng.choice(others)
    if not data or not other:
        return data + other
    a = rng.randrange(len(data))
    c = rng.randrange(len(other))
    return data[:a] + other[c:]


BYTE_MUTATORS = [bit_flip, byte_set, byte_insert, byte_delete, chunk_duplicate,
                 interesting_integer, interesting_integer, arithmetic, truncate]


def byte_mutate(rng, data, others, rounds=None):
    rounds = rounds or rng.choice([1, 1, 1, 2, 3, 5])
    for _ in range(rounds):
        if rng.random() < 0.08:
            data = splice(rng, data, others)
        else:
            data = rng.choice(BYTE_MUTATORS)(rng, data)
    return data


# --------------------------------------------------------------------------
# JSON: a tree that keeps duplicate keys and raw tokens, so the writer can
# produce what Python's own json module never would.


class Raw:
    """A token written into the JSON text as it stands."""

    def __init__(self, text):
        self.text = text


class Obj:
    """An object as a list of (key, value) pairs, duplicates allowed."""

    def __init__(self, pairs):
        self.pairs = list(pairs)


def parse_json(text):
    return json.loads(text, object_pairs_hook=Obj)


def dump_json(value, pretty, depth=0, ascii_only=False):
    ind = "  " * (depth + 1) if pretty else ""
    close = "  " * depth if pretty else ""
    nl = "\n" if pretty else ""
    colon = ": " if pretty else ":"
    if isinstance(value, Raw):
        return value.text
    if isinstance(value, Obj):
        if not value.pairs:
            return "{}"
        items = [ind + json.dumps(k, ensure_ascii=ascii_only) + colon + dump_json(v, pretty, depth + 1, ascii_only)
                 for k, v in value.pairs]
        return "{" + nl + ("," + nl).join(items) + nl + close + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [ind + dump_json(v, pretty, depth + 1, ascii_only) for v in value]
        return "[" + nl + ("," + nl).join(items) + nl + close + "]"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, float):
        if math.isnan(value) or math.isinf(value):
            return "null"
        return repr(value)
    if isinstance(value, int):
        return str(value)
    return json.dumps(value, ensure_ascii=ascii_only)


# The most slots (values in objects and arrays) a changed tree may hold:
# written out, about the size the driver cuts an input to.
MAX_TREE_SLOTS = 250_000


def _nodes(value, path=()):
    """Every (parent, key) slot of the tree, depth first."""
    out = []
    if isinstance(value, Obj):
        for i, (_, v) in enumerate(value.pairs):
            out.append((value, i))
            out.extend(_nodes(v))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            out.append((value, i))
            out.extend(_nodes(v))
    return out


def _get(parent, i):
    return parent.pairs[i][1] if isinstance(parent, Obj) else parent[i]


def _set(parent, i, v):
    if isinstance(parent, Obj):
        parent.pairs[i] = (parent.pairs[i][0], v)
    else:
        parent[i] = v


def _random_scalar(rng):
    r = rng.random()
    if r < 0.45:
        return Raw(rng.choice(NUMBER_TOKENS))
    if r < 0.8:
        return Raw(rng.choice(STRING_TOKENS))
    return rng.choice([None, True, False, [], Obj([]), Raw("[[[]]]")])


def _deep(rng, inner):
    depth = rng.choice([64, 128, 255, 256, 257, 1000, 5000, 20000])
    kind = rng.random()
    if kind < 0.5:
        return Raw("[" * depth + dump_json(inner, False) + "]" * depth)
    return Raw('{"a":' * depth + dump_json(inner, False) + "}" * depth)


def json_structure_mutate(rng, tree):
    """Applies one to three value, key or shape changes to `tree` in place
    (returns the possibly replaced root)."""
    for _ in range(rng.choice([1, 1, 2, 3])):
        slots = _nodes(tree)
        if not slots:
            return _random_scalar(rng) if rng.random() < 0.5 else _deep(rng, tree)
        numbers = [s for s in slots if isinstance(_get(*s), (int, float))
                   and not isinstance(_get(*s), bool)]
        strings = [s for s in slots if isinstance(_get(*s), str)]
        arrays = [s for s in slots if isinstance(_get(*s), list)]
        objects = [tree] if isinstance(tree, Obj) else []
        objects += [_get(*s) for s in slots if isinstance(_get(*s), Obj)]
        op = rng.randrange(12)
        if op in (0, 1, 2) and numbers:
            _set(*rng.choice(numbers), Raw(rng.choice(NUMBER_TOKENS)))
        elif op == 3 and numbers:
            p, i = rng.choice(numbers)
            v = _get(p, i)
            _set(p, i, rng.choice([-v, v * 1000, v + 1, v - 1, v * 1e300, v / 3]))
        elif op == 4 and strings:
            _set(*rng.choice(strings), Raw(rng.choice(STRING_TOKENS)))
        elif op == 5 and objects:
            # A key given twice.
            o = rng.choice(objects)
            if o.pairs:
                k, v = rng.choice(o.pairs)
                o.pairs.insert(rng.randrange(len(o.pairs) + 1),
                               (k, rng.choice([v, _random_scalar(rng)])))
        elif op == 6 and objects:
            o = rng.choice(objects)
            if o.pairs:
                del o.pairs[rng.randrange(len(o.pairs))]
        elif op == 7:
            # A value of another type.
            _set(*rng.choice(slots), _random_scalar(rng))
        elif op == 8:
            p, i = rng.choice(slots)
            _set(p, i, _deep(rng, _get(p, i)))
        elif op == 9 and arrays:
            # An array made long, so loops and sizes are tested.
            p, i = rng.choice(arrays)
            a = _get(p, i)
            if a:
                # Long enough to test loops and sizes, bounded so that
                # repeated rounds cannot take the driver's memory. The copies
                # share their elements, so an array inside a copied element
                # stands in the tree once per copy: a second round on it
                # multiplies the first. The bound is on the slots the whole
                # tree holds afterwards, counted as the writer walks them.
                times = min(rng.choice([2, 10, 100, 2000]), max(1, 50000 // len(a)))
                places = sum(1 for s in slots if _get(*s) is a)
                added_per_copy = places * len(_nodes(a))
                room = max(0, MAX_TREE_SLOTS - len(slots)) // added_per_copy
                times = min(times, 1 + room)
                if times > 1:
                    _set(p, i, a * times)
        elif op == 10 and arrays:
            p, i = rng.choice(arrays)
            a = _get(p, i)
            if rng.random() < 0.5:
                _set(p, i, [])
            else:
                rng.shuffle(a)
        elif op == 11 and objects:
            o = rng.choice(objects)
            o.pairs.insert(rng.randrange(len(o.pairs) + 1),
                           (rng.choice(["", "x", "\u0000", "schema", "audio", "notes", "version",
                                        "difficulties", "players", "selected"]),
                            _random_scalar(rng)))
    return tree


def _text_damage(rng, data):
    """Invalid UTF-8, a byte order mark, a NUL or cut-off text inside valid JSON text."""
    at = rng.randrange(len(data) + 1) if data else 0
    r = rng.random()
    if r < 0.5:
        return data[:at] + rng.choice(BAD_UTF8) + data[at:]
    if r < 0.6:
        return b"\xef\xbb\xbf" + data
    if r < 0.7:
        return data[:at] + b"\x00" + data[at:]
    if r < 0.8:
        return data.replace(b"\n", b"\r\n")
    return data + rng.choice([b"\n", b" x", b"{}", b"\x00", b"\n\n\n"])


def json_mutate(rng, data, others):
    """A JSON text changed by shape (most of the time) or by bytes."""
    r = rng.random()
    if r < 0.6:
        try:
            tree = parse_json(data.decode("utf-8"))
        except (ValueError, UnicodeDecodeError, RecursionError):
            return byte_mutate(rng, data, others)
        tree = json_structure_mutate(rng, tree)
        out = dump_json(tree, rng.random() < 0.5, 0, rng.random() < 0.3).encode("utf-8", "surrogatepass")
        if rng.random() < 0.15:
            out = _text_damage(rng, out)
        return out
    if r < 0.75:
        return _text_damage(rng, data)
    return byte_mutate(rng, data, others)


def jsonl_mutate(rng, data, others):
    """A JSON-lines text: one line changed by shape, or lines duplicated,
    dropped, blanked or damaged."""
    lines = data.split(b"\n")
    r = rng.random()
    if r < 0.5 and lines:
        i = rng.randrange(len(lines))
        if lines[i].strip():
            lines[i] = json_mutate(rng, lines[i], [])
            if rng.random() < 0.3:
                lines[i] = lines[i].replace(b"\n", b"")
    elif r < 0.6 and lines:
        i = rng.randrange(len(lines))
        times = min(rng.choice([1, 2, 100, 5000]), max(1, (8 << 20) // (len(lines[i]) + 1)))
        lines[i:i] = [lines[i]] * times
    elif r < 0.7 and len(lines) > 1:
        del lines[rng.randrange(len(lines))]
    elif r < 0.8:
        lines.insert(rng.randrange(len(lines) + 1),
                     rng.choice([b"", b"   ", b"\t", b"\r", b"\xc2\xa0", b"null", b"[]", b"{}",
                                 b"{\"title\":1}", b"\xff"]))
    else:
        return byte_mutate(rng, data, others)
    return b"\n".join(lines)


# --------------------------------------------------------------------------
# Containers: find the header fields and change them.

MP4_CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"udta", b"dinf",
                  b"mvex", b"moof", b"traf", b"ilst", b"sinf", b"schi"}


def mp4_fields(data, start=0, end=None, depth=0, out=None):
    """The (offset, width) of every box size field and of every 32-bit word
    in the first 64 bytes of each leaf box's body (versions, timescales,
    durations, entry counts, sample deltas, edit list times)."""
    out = [] if out is None else out
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end and depth < 16:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1 and at + 16 <= end:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            break
        out.append((at, 4, kind, "size"))
        body = at + header
        if kind in MP4_CONTAINERS:
            mp4_fields(data, body, at + size, depth + 1, out)
        elif kind == b"meta":
            mp4_fields(data, body + 4, at + size, depth + 1, out)
        elif kind == b"stsd":
            # The sample entry (mp4a) and its esds.
            mp4_fields(data, body + 8, at + size, depth + 1, out)
        elif kind == b"mp4a":
            for o in range(body, min(at + size, body + 28) - 3, 2):
                out.append((o, 2, kind, "field"))
            mp4_fields(data, body + 28, at + size, depth + 1, out)
        else:
            for o in range(body, min(at + size, body + 64) - 3, 4):
                out.append((o, 4, kind, "field"))
        at += size
    return out


def mp4_mutate(rng, data, others):
    fields = mp4_fields(data)
    if not fields or rng.random() < 0.3:
        return byte_mutate(rng, data, others)
    b = bytearray(data)
    # The sample tables and edit lists carry the durations and counts that
    # decide how much the decoder makes.
    preferred = [f for f in fields if f[2] in (b"stts", b"mdhd", b"elst", b"stsz", b"stsc",
                                               b"stco", b"mvhd", b"tkhd", b"ctts", b"esds",
                                               b"mp4a")]
    for _ in range(rng.choice([1, 1, 2, 3])):
        at, width, _, what = rng.choice(preferred if preferred and rng.random() < 0.8
                                        else fields)
        if width == 2:
            b[at:at + 2] = struct.pack(">H", rng.choice(INTERESTING_16))
        elif rng.random() < 0.8:
            b[at:at + 4] = struct.pack(">I", rng.choice(INTERESTING_32))
        else:
            v = struct.unpack(">I", b[at:at + 4])[0]
            b[at:at + 4] = struct.pack(">I", (v + rng.choice([-1, 1, 8, -8, 1000])) & 0xFFFFFFFF)
    out = bytes(b)
    if rng.random() < 0.2:
        out = byte_mutate(rng, out, others, rounds=1)
    return out


def riff_mutate(rng, data, others):
    """WAV: chunk sizes and the fields of the format chunk."""
    if len(data) < 12 or data[:4] not in (b"RIFF", b"RF64") or rng.random() < 0.25:
        return byte_mutate(rng, data, others)
    fields = [(4, 4)]
    at = 12
    while at + 8 <= len(data):
        kind = data[at:at + 4]
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        fields.append((at + 4, 4))
        if kind == b"fmt ":
            fields += [(at + 8, 2), (at + 10, 2), (at + 12, 4), (at + 16, 4), (at + 20, 2),
                       (at + 22, 2)]
            if size >= 40:
                fields += [(at + 24, 2), (at + 26, 2), (at + 28, 4), (at + 32, 2)]
        at += 8 + size + (size & 1)
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 2])):
        off, width = rng.choice(fields)
        if off + width > len(b):
            continue
        if width == 2:
            b[off:off + 2] = struct.pack("<H", rng.choice(INTERESTING_16 + [3, 0xFFFE, 24, 8]))
        else:
            b[off:off + 4] = struct.pack("<I", rng.choice(INTERESTING_32))
    out = bytes(b)
    if rng.random() < 0.3:
        out = byte_mutate(rng, out, others, rounds=1)
    return out


def flac_mutate(rng, data, others):
    """FLAC: metadata block headers and the stream info fields."""
    if not data.startswith(b"fLaC") or rng.random() < 0.3:
        return byte_mutate(rng, data, others)
    headers = []
    at = 4
    while at + 4 <= len(data):
        headers.append(at)
        last = data[at] & 0x80
        length = int.from_bytes(data[at + 1:at + 4], "big")
        at += 4 + length
        if last:
            break
    b = bytearray(data)
    at = rng.choice(headers)
    r = rng.random()
    if r < 0.4:
        b[at + 1:at + 4] = rng.choice([0, 1, 34, 0xFFFFFF, 0x800000]).to_bytes(3, "big")
    elif r < 0.6:
        b[at] = rng.randrange(256)
    else:
        # STREAMINFO: block sizes, frame sizes, rate/channels/bits, total samples.
        body = 8
        off = body + rng.randrange(34 - 4)
        if off + 4 <= len(b):
            b[off:off + 4] = struct.pack(">I", rng.choice(INTERESTING_32))
    out = bytes(b)
    if rng.random() < 0.3:
        out = byte_mutate(rng, out, others, rounds=1)
    return out


def mp3_mutate(rng, data, others):
    """MP3: ID3 tag sizes and frame headers (sync, version, rate, padding)."""
    if rng.random() < 0.3:
        return byte_mutate(rng, data, others)
    b = bytearray(data)
    if b[:3] == b"ID3" and len(b) > 10 and rng.random() < 0.3:
        b[6:10] = bytes(rng.choice([[0x7F] * 4, [0, 0, 0, 0], [0, 0, 0x7F, 0x7F],
                                    [rng.randrange(128) for _ in range(4)]]))
        return bytes(b)
    frames = [i for i in range(min(len(b) - 4, 20000)) if b[i] == 0xFF and b[i + 1] & 0xE0 == 0xE0]
    if not frames:
        return byte_mutate(rng, data, others)
    for _ in range(rng.choice([1, 2, 4])):
        at = rng.choice(frames)
        which = rng.randrange(3)
        b[at + 1 + which] = rng.randrange(256) if rng.random() < 0.5 \
            else b[at + 1 + which] ^ (1 << rng.randrange(8))
    return bytes(b)


def png_chunks(data):
    chunks = []
    at = 8
    while at + 12 <= len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        kind = data[at + 4:at + 8]
        if at + 12 + length > len(data):
            break
        chunks.append((kind, data[at + 8:at + 8 + length]))
        at += 12 + length
    return chunks


def png_pack(chunks):
    out = b"\x89PNG\r\n\x1a\n"
    for kind, body in chunks:
        out += struct.pack(">I", len(body)) + kind + body
        out += struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return out


def png_mutate(rng, data, others):
    """PNG: header fields, chunk order and the inflated pixel rows, with the
    chunk checksums made right again so the change reaches the decoder."""
    chunks = png_chunks(data)
    if not chunks or rng.random() < 0.25:
        return byte_mutate(rng, data, others)
    r = rng.random()
    if r < 0.35:
        i = [k for k, _ in chunks].index(b"IHDR") if any(k == b"IHDR" for k, _ in chunks) else 0
        body = bytearray(chunks[i][1])
        if len(body) >= 13:
            field = rng.randrange(7)
            if field < 2:
                body[field * 4:field * 4 + 4] = struct.pack(
                    ">I", rng.choice([0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 65535, 65536,
                                      100000, 1 << 20]))
            else:
                body[8 + field - 2] = rng.choice([0, 1, 2, 3, 4, 6, 8, 16, 255])
        chunks[i] = (chunks[i][0], bytes(body))
    elif r < 0.65:
        idat = [i for i, (k, _) in enumerate(chunks) if k == b"IDAT"]
        if idat:
            raw = b"".join(chunks[i][1] for i in idat)
            try:
                pixels = zlib.decompress(raw)
            except zlib.error:
                pixels = raw
            pixels = byte_mutate(rng, pixels, [])
            body = zlib.compress(pixels)
            chunks = [c for i, c in enumerate(chunks) if i not in idat[1:]]
            chunks[idat[0]] = (b"IDAT", body)
    elif r < 0.8:
        i = rng.randrange(len(chunks))
        chunks.insert(rng.randrange(len(chunks) + 1), chunks[i])
    elif r < 0.9 and len(chunks) > 1:
        del chunks[rng.randrange(len(chunks))]
    else:
        chunks.insert(rng.randrange(len(chunks) + 1),
                      (rng.choice([b"PLTE", b"tRNS", b"gAMA", b"iCCP", b"zTXt", b"acTL"]),
                       bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 3, 12, 768])))))
    out = png_pack(chunks)
    if rng.random() < 0.15:
        out = byte_mutate(rng, out, others, rounds=1)
    return out


def lrc_mutate(rng, data, others):
    """Lyrics text: stamps with odd numbers, offsets, long lines, damaged text."""
    lines = data.split(b"\n")
    r = rng.random()
    if r < 0.4 and lines:
        i = rng.randrange(len(lines))
        stamp = rng.choice([b"[99999:59.99]", b"[-1:00.00]", b"[00:60.00]", b"[0:0]",
                            b"[00:00.000000001]", b"[18446744073709551616:00]", b"[offset:-99999999]",
                            b"[offset:1e308]", b"[offset:nan]", b"[]", b"[:]", b"[00:00.00]" * 50,
                            b"<00:01.00>", b"<99999:00.00>"])
        lines[i] = stamp + lines[i]
    elif r < 0.55:
        return _text_damage(rng, data)
    elif r < 0.65 and lines:
        i = rng.randrange(len(lines))
        lines[i:i] = [lines[i]] * rng.choice([2, 100, 3000])
    else:
        return byte_mutate(rng, data, others)
    return b"\n".join(lines)


def for_format(fmt):
    """The mutation for a file format name."""
    return {
        "json": json_mutate,
        "jsonl": jsonl_mutate,
        "m4a": mp4_mutate,
        "wav": riff_mutate,
        "flac": flac_mutate,
        "mp3": mp3_mutate,
        "png": png_mutate,
        "lrc": lrc_mutate,
    }.get(fmt, byte_mutate)
