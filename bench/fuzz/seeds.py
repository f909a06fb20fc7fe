"""Seeds: valid inputs of every kind, made from nothing but the standard
library, ffmpeg and the built program itself, so a fuzzing run starts from
files every reader accepts.

Layout of a seed folder:
  base/                  the song and career every run starts from
    song.wav             3 s stereo: a sung line left, clicks right
    chart.json           compact chart whose `audio` is "song.wav"
    chart.v2.json        a second version; chart-active.json points at it
    chart-active.json
    players.json, history.jsonl
    song.loudness.json, chart.context.json, song.vocals.json,
    song.stems.json + song.stems/, song.words.json, song.lrc
  <kind>/<role>--<name>  the seeds of one kind; `role` says where in the
                         song folder or data folder the file goes
"""

import json
import math
import os
import shutil
import struct
import subprocess
import zlib

import mutate

RATE = 44100


# --------------------------------------------------------------------------
# Audio


def _wav_bytes(channels, rate, frames_by_channel, bits=16):
    """A PCM WAV of integer samples in -1..1 floats."""
    n = len(frames_by_channel[0])
    data = bytearray()
    scale = (1 << (bits - 1)) - 1
    for i in range(n):
        for c in range(channels):
            v = max(-1.0, min(1.0, frames_by_channel[c][i]))
            data += struct.pack("<h", int(round(v * scale)))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * bits // 8,
                      channels * bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + bytes(data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def base_song(seconds=3.0):
    """Left: a sung line of held notes, one per half second, so the pitch
    tracker finds notes; right: a click on every beat at 120 BPM and a
    quieter chord, so the beat tracker and the onset detector find them."""
    n = int(seconds * RATE)
    melody = [57, 60, 64, 62, 60, 59, 57, 64]
    left, right = [], []
    for i in range(n):
        t = i / RATE
        note = melody[int(t / 0.5) % len(melody)]
        f = 440.0 * 2 ** ((note - 69) / 12)
        into = t % 0.5
        env = min(1.0, into / 0.02) * min(1.0, (0.5 - into) / 0.05)
        left.append(0.4 * env * math.sin(2 * math.pi * f * t))
        beat = t % 0.5
        click = math.exp(-beat * 60) * math.sin(2 * math.pi * 1800 * t) if beat < 0.05 else 0.0
        chord = 0.1 * (math.sin(2 * math.pi * 110 * t) + math.sin(2 * math.pi * 165 * t))
        right.append(0.6 * click + chord)
    return _wav_bytes(2, RATE, [left, right])


def _ffmpeg(args, cwd):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args, cwd=cwd,
                   check=True, stdin=subprocess.DEVNULL)


def audio_seeds(base_wav, folder):
    """Encodes the base song in the forms the decoder meets: WAV variants,
    M4A (AAC) with and without an edit list, fragmented and as three frames,
    MP3 with and without tags, FLAC of two depths."""
    src = "base.wav"
    with open(os.path.join(folder, src), "wb") as f:
        f.write(base_wav)
    jobs = {
        "wav": [
            ("s16-stereo.wav", ["-i", src, "-c:a", "pcm_s16le"]),
            ("u8-mono-8k.wav", ["-i", src, "-t", "0.5", "-ac", "1", "-ar", "8000",
                                "-c:a", "pcm_u8"]),
            ("s24-48k.wav", ["-i", src, "-t", "1", "-ar", "48000", "-c:a", "pcm_s24le"]),
            ("f32-mono.wav", ["-i", src, "-t", "1", "-ac", "1", "-c:a", "pcm_f32le"]),
            ("s16-6ch.wav", ["-i", src, "-t", "0.3", "-ac", "6", "-c:a", "pcm_s16le"]),
            ("s16-tagged.wav", ["-i", src, "-t", "1", "-metadata", "title=Seed",
                                "-metadata", "artist=Fuzz", "-c:a", "pcm_s16le"]),
            ("s16-short.wav", ["-i", src, "-t", "0.1", "-c:a", "pcm_s16le"]),
            ("s32-22k.wav", ["-i", src, "-t", "1", "-ar", "22050", "-c:a", "pcm_s32le"]),
        ],
        "m4a": [
            ("aac-editlist.m4a", ["-i", src, "-c:a", "aac", "-b:a", "64k"]),
            ("aac-no-editlist.m4a", ["-i", src, "-c:a", "aac", "-b:a", "64k",
                                     "-use_editlist", "0"]),
            ("aac-faststart.m4a", ["-i", src, "-t", "1.5", "-c:a", "aac", "-b:a", "48k",
                                   "-movflags", "+faststart"]),
            ("aac-three-frames.m4a", ["-i", src, "-t", "0.05", "-c:a", "aac", "-b:a", "32k"]),
            ("aac-mono-22k.m4a", ["-i", src, "-t", "1", "-ac", "1", "-ar", "22050",
                                  "-c:a", "aac", "-b:a", "32k"]),
            ("aac-fragmented.m4a", ["-i", src, "-t", "1", "-c:a", "aac", "-b:a", "32k",
                                    "-movflags", "frag_keyframe+empty_moov"]),
        ],
        "mp3": [
            ("cbr.mp3", ["-i", src, "-c:a", "libmp3lame", "-b:a", "128k"]),
            ("vbr-xing.mp3", ["-i", src, "-t", "1.5", "-c:a", "libmp3lame", "-q:a", "6"]),
            ("mono-22k.mp3", ["-i", src, "-t", "1", "-ac", "1", "-ar", "22050",
                              "-c:a", "libmp3lame", "-b:a", "32k"]),
            ("tagged.mp3", ["-i", src, "-t", "1", "-c:a", "libmp3lame", "-b:a", "64k",
                            "-metadata", "title=Seed", "-metadata", "artist=Fuzz",
                            "-id3v2_version", "3"]),
            ("tiny.mp3", ["-i", src, "-t", "0.05", "-c:a", "libmp3lame", "-b:a", "32k",
                          "-write_xing", "0"]),
        ],
        "flac": [
            ("s16.flac", ["-i", src, "-c:a", "flac"]),
            ("s24-mono.flac", ["-i", src, "-t", "1", "-ac", "1", "-sample_fmt", "s32",
                               "-c:a", "flac"]),
            ("tiny.flac", ["-i", src, "-t", "0.05", "-c:a", "flac"]),
            ("tagged.flac", ["-i", src, "-t", "1", "-metadata", "title=Seed", "-c:a", "flac"]),
        ],
    }
    made = {}
    for kind, items in jobs.items():
        os.makedirs(os.path.join(folder, kind), exist_ok=True)
        made[kind] = []
        for name, args in items:
            out = os.path.join(kind, "audio--" + name)
            _ffmpeg(args + [out], folder)
            made[kind].append(out)
    os.remove(os.path.join(folder, src))
    return made


# --------------------------------------------------------------------------
# PNG, written here so every colour type, depth and the interlaced layout
# are covered without an image library.


def _png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + \
        struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def png_bytes(width, height, colour, depth, pixel, interlace=False, palette=None, trns=None,
              filt=0):
    """A PNG whose sample values come from `pixel(x, y)` (a tuple of
    channel values in 0..2^depth-1)."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]

    def row_bytes(xs, y):
        bits = []
        for x in xs:
            for v in pixel(x, y)[:channels]:
                bits.append(v)
        if depth == 16:
            return b"".join(struct.pack(">H", v) for v in bits)
        if depth == 8:
            return bytes(bits)
        per = 8 // depth
        out = bytearray()
        for i in range(0, len(bits), per):
            byte = 0
            for j, v in enumerate(bits[i:i + per]):
                byte |= v << (8 - depth * (j + 1))
            out.append(byte)
        return bytes(out)

    raw = bytearray()
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, width, dx))
        if not xs:
            continue
        for y in range(y0, height, dy):
            raw.append(filt)
            line = row_bytes(xs, y)
            if filt == 1:
                bpp = max(1, channels * depth // 8)
                line = bytes((line[i] - (line[i - bpp] if i >= bpp else 0)) & 0xFF
                             for i in range(len(line)))
            raw += line
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlace else 0)
    out = b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr)
    if palette:
        out += _png_chunk(b"PLTE", palette)
    if trns:
        out += _png_chunk(b"tRNS", trns)
    out += _png_chunk(b"IDAT", zlib.compress(bytes(raw)))
    out += _png_chunk(b"IEND", b"")
    return out


def png_seeds():
    def grad(maxv):
        return lambda x, y: ((x * 37 + y * 11) % (maxv + 1), (x * 5) % (maxv + 1),
                             (y * 9) % (maxv + 1), maxv)
    palette = bytes(v for i in range(16) for v in (i * 16, 255 - i * 16, (i * 7) % 256))
    return {
        "rgb8.png": png_bytes(16, 12, 2, 8, grad(255)),
        "rgba8.png": png_bytes(16, 12, 6, 8, grad(255)),
        "rgba8-sub-filter.png": png_bytes(16, 12, 6, 8, grad(255), filt=1),
        "gray8.png": png_bytes(9, 7, 0, 8, grad(255)),
        "gray1.png": png_bytes(13, 5, 0, 1, grad(1)),
        "gray-alpha16.png": png_bytes(8, 8, 4, 16, grad(65535)),
        "rgb16.png": png_bytes(5, 5, 2, 16, grad(65535)),
        "palette4.png": png_bytes(10, 6, 3, 4, grad(15), palette=palette,
                                  trns=bytes([0, 128, 255])),
        "interlaced-rgba8.png": png_bytes(17, 11, 6, 8, grad(255), interlace=True),
        "one-pixel.png": png_bytes(1, 1, 6, 8, lambda x, y: (1, 2, 3, 4)),
    }


# --------------------------------------------------------------------------
# Career files: the roster and the play history in the game's own forms.


def roster_seeds():
    p = [
        {"id": 1, "name": "Ann", "created_ms": 1700000000000, "colour": 0,
         "preferred_difficulty": "medium", "updated_ms": 1700000500000},
        {"id": 2, "name": "Bob", "created_ms": 1700000100000, "colour": 1,
         "handedness": "left"},
        {"id": 5, "name": "Zoë", "created_ms": 1700000200000, "colour": 3,
         "preferred_difficulty": None},
    ]
    return {
        "three.json": {"players": p, "selected": 1, "next_id": 6, "adopted": True},
        "one.json": {"players": p[:1], "selected": 1, "next_id": 2, "adopted": False},
        "none-selected.json": {"players": p[1:], "selected": None, "next_id": 6,
                               "adopted": True},
        "empty.json": {"players": [], "selected": None, "next_id": 0, "adopted": False},
        "minimal.json": {"players": [{"id": 1, "name": "Ann", "created_ms": 0, "colour": 0}]},
    }


def history_lines():
    detail = {"best_streak": 57, "perfect": 120, "great": 30, "good": 5, "miss": 3,
              "overstrums": 2, "mean_offset_ms": -3.25, "hype_activations": 1,
              "phrases_completed": 4, "sustains_held": 9, "sustains_dropped": 1, "failed": False}
    base = {"title": "Seed Song", "artist": "Fuzz", "difficulty": "medium",
            "started_ms": 1700000300000, "played_s": 95.5, "track_s": 96.0, "completed": True,
            "players": 1, "practice": False, "autopilot": False, "score": 123456,
            "accuracy": 0.93, "source": "library"}
    lines = []
    lines.append(dict(base, player=1, detail=detail, chart_hash="ab" * 16, genre="Rock"))
    lines.append(dict(base, started_ms=1700000400000, difficulty="expert", player=2,
                      completed=False, played_s=12.0, accuracy=0.41, detail={"miss": 40},
                      tap_mode=True, no_fail=True, speed_percent=75))
    lines.append(dict(base, started_ms=1700000500000, track_s=None, detail={}))
    lines.append(dict(base, started_ms=1700000600000, players=2, player=1, detail=detail,
                      co_players=[{"player": 2, "score": 99, "accuracy": 0.5,
                                   "detail": {"miss": 1}},
                                  {"score": 5, "accuracy": 0.1}]))
    lines.append(dict(base, started_ms=1700000700000, autopilot=True, practice=True,
                      difficulty="easy", player=5, detail={"failed": True}))
    lines.append(dict(base, started_ms=1700000800000, title="Ünïcødé ☃", artist="",
                      difficulty="hard", player=1, detail=detail, score=0, accuracy=1.0))
    return [json.dumps(line, ensure_ascii=False, separators=(",", ":")) for line in lines]


def history_seeds():
    lines = history_lines()
    return {
        "six.jsonl": "\n".join(lines) + "\n",
        "crlf-blank.jsonl": "\r\n".join(lines[:3]) + "\r\n\r\n  \r\n" + lines[3],
        "one.jsonl": lines[0] + "\n",
        "pre-roster.jsonl": lines[2] + "\n" + lines[2].replace("1700000500000",
                                                                  "1700000900000") + "\n",
        "empty.jsonl": "",
    }


# --------------------------------------------------------------------------
# Charts and side files from the built program.


def run_cli(binary, args, cwd, home, standin=None):
    env = {"PATH": (standin + os.pathsep if standin else "") + os.environ.get("PATH", ""),
           "HOME": home, "TMPDIR": os.path.join(home, "tmp"), "LANG": "C.UTF-8",
           "ASAN_OPTIONS": "detect_leaks=0"}
    os.makedirs(env["TMPDIR"], exist_ok=True)
    r = subprocess.run([binary] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=600)
    return r


def _compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def _pretty(obj):
    return json.dumps(obj, ensure_ascii=False, indent=2)


def _fit_chart(chart, seconds, audio):
    """The chart cut to a window of `seconds` from its first note, moved to
    start just after 0 s, with its audio named `audio`, so it belongs to
    the base song and still holds notes, sustains and phrases."""
    chart = json.loads(json.dumps(chart))
    chart["song"]["audio"] = audio
    if "duration_s" in chart["song"]:
        chart["song"]["duration_s"] = seconds
    if "preview_start_s" in chart["song"]:
        chart["song"]["preview_start_s"] = 0.5
    chart["song"]["offset_s"] = 0.0
    for d in chart.get("charts", []):
        notes = d.get("notes", [])
        if not notes:
            continue
        start = notes[0].get("time", 0) - 0.2
        keep = []
        for n in notes:
            t = n.get("time", 0) - start
            if t < seconds - 0.3:
                n["time"] = round(t, 4)
                if "len" in n:
                    n["len"] = round(min(n["len"], seconds - 0.1 - t), 4)
                keep.append(n)
        d["notes"] = keep
        if "phrases" in d:
            phrases = []
            for p in d["phrases"]:
                a, b = p.get("start", 0) - start, p.get("end", 0) - start
                if b > 0 and a < seconds:
                    phrases.append({"start": round(max(a, 0.0), 4),
                                    "end": round(min(b, seconds - 0.1), 4)})
            d["phrases"] = phrases
    chart.pop("audio_trim", None)
    return chart


def make(binary, folder, standin=None):
    """Writes every seed into `folder` (made afresh). Returns the kinds made."""
    binary = os.path.abspath(binary)
    folder = os.path.abspath(folder)
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    scratch = os.path.join(folder, "scratch")
    home = os.path.join(scratch, "home")
    os.makedirs(home)

    # Real charts, from the demo songs.
    demo = os.path.join(scratch, "demo")
    r = run_cli(binary, ["demo", "--out-dir", demo], scratch, home)
    if r.returncode != 0:
        raise RuntimeError("demo failed: " + r.stderr.decode(errors="replace"))
    demo_charts = []
    for root, _, files in sorted(os.walk(demo)):
        for name in sorted(files):
            if name.endswith(".json"):
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    text = f.read()
                try:
                    obj = json.loads(text)
                except ValueError:
                    continue
                if isinstance(obj, dict) and "charts" in obj and "song" in obj:
                    demo_charts.append((os.path.relpath(path, demo), obj))
    if not demo_charts:
        raise RuntimeError("demo wrote no charts")

    base = os.path.join(folder, "base")
    os.makedirs(base)
    song = base_song()
    with open(os.path.join(base, "song.wav"), "wb") as f:
        f.write(song)
    first = _fit_chart(demo_charts[0][1], 3.0, "song.wav")
    with open(os.path.join(base, "chart.json"), "w") as f:
        f.write(_compact(first))
    second = json.loads(_compact(first))
    second["song"]["genre"] = "Seed"
    second["provenance"] = {"parent_hash": "00" * 16, "designer": "fuzz",
                            "created_ms": 1700000000000}
    with open(os.path.join(base, "chart.v2.json"), "w") as f:
        f.write(_compact(second))
    with open(os.path.join(base, "chart-active.json"), "w") as f:
        f.write(_compact({"active": "chart.v2.json"}))

    roster = roster_seeds()
    history = history_seeds()
    with open(os.path.join(base, "players.json"), "w") as f:
        f.write(_pretty(roster["three.json"]))
    with open(os.path.join(base, "history.jsonl"), "w") as f:
        f.write(history["six.jsonl"])

    # Side files as the program writes them: loudness and context from the
    # base song, the vocal chart and the stems from a run with the
    # stand-in separator.
    work = os.path.join(scratch, "song")
    shutil.copytree(base, work)
    for args in (["loudness", work, "--write"], ["context", os.path.join(work, "chart.json")]):
        r = run_cli(binary, args, scratch, home)
        if r.returncode != 0:
            raise RuntimeError(" ".join(args) + " failed: " + r.stderr.decode(errors="replace"))
    words = {"schema": "tavelark.lyrics/1", "offset_ms": 0, "lines": [
        {"start": 0.1, "end": 1.4, "text": "la la la",
         "words": [{"text": "la", "start": 0.1, "end": 0.5},
                   {"text": "la", "start": 0.6, "end": 0.9, "estimated": True},
                   {"text": "la", "start": 1.0, "end": 1.4,
                    "chars": [{"text": "l", "start": 1.0, "end": 1.1}]}]},
        {"start": 1.5, "text": "oh", "words": [{"text": "oh", "start": 1.5, "end": 2.9}]}]}
    lrc = "[ar:Fuzz]\n[ti:Seed Song]\n[offset:+10]\n[00:00.10]la la la\n" \
          "[00:01.50]<00:01.50>oh <00:02.00>yeah\n[00:02.90]\n"
    with open(os.path.join(work, "song.words.json"), "w") as f:
        f.write(_pretty(words))
    with open(os.path.join(work, "song.lrc"), "w") as f:
        f.write(lrc)
    have_vocals = False
    if standin:
        r = run_cli(binary, ["vocals", work], scratch, home, standin)
        have_vocals = r.returncode == 0 and os.path.exists(os.path.join(work, "song.vocals.json"))
    for name in os.listdir(work):
        src = os.path.join(work, name)
        if name not in os.listdir(base):
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(base, name))
            else:
                shutil.copy(src, os.path.join(base, name))

    def put(kind, name, data):
        d = os.path.join(folder, kind)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))

    # Charts: the base chart and every demo chart in compact and pretty
    # forms, as the plain chart or a version, and pointer texts.
    for i, (name, obj) in enumerate(demo_charts):
        fitted = _fit_chart(obj, 3.0, "song.wav")
        put("chart", f"chart--demo{i}.json", _compact(fitted))
        put("chart", f"version--demo{i}-pretty.json", _pretty(fitted))
    put("chart", "chart--base.json", _compact(first))
    put("chart", "chart--base-pretty.json", _pretty(first))
    put("chart", "version--base.json", _compact(second))
    put("chart", "pointer--v2.json", _compact({"active": "chart.v2.json"}))
    put("chart", "pointer--plain.json", _pretty({"active": "chart.json"}))

    for name, obj in roster.items():
        put("roster", "roster--" + name, _pretty(obj))
    for name, text in history.items():
        put("history", "history--" + name, text)
    for name, data in png_seeds().items():
        put("png", "png--" + name, data)

    audio_seeds(song, folder)

    side = {
        "loudness": [("loudness", "song.loudness.json")],
        "context": [("context", "chart.context.json")],
        "vocals": [("vocals", "song.vocals.json")],
        "stems": [("stems", "song.stems.json")],
        "words": [("words", "song.words.json"), ("lrc", "song.lrc")],
    }
    for kind, files in side.items():
        for role, name in files:
            path = os.path.join(base, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                put(kind, f"{role}--{name}", data)
                try:
                    put(kind, f"{role}--pretty-{name}", _pretty(json.loads(data)))
                    put(kind, f"{role}--compact-{name}", _compact(json.loads(data)))
                except ValueError:
                    pass
    shutil.rmtree(scratch)
    return sorted(k for k in os.listdir(folder) if k != "base"), have_vocals


def load(folder):
    """The seeds of each kind: {kind: [(role, name, bytes)]}."""
    out = {}
    for kind in sorted(os.listdir(folder)):
        d = os.path.join(folder, kind)
        if kind == "base" or not os.path.isdir(d):
            continue
        items = []
        for name in sorted(os.listdir(d)):
            role, _, rest = name.partition("--")
            with open(os.path.join(d, name), "rb") as f:
                items.append((role, rest, f.read()))
        out[kind] = items
    return out


def check_mutators(folder):
    """Runs each format's mutation over its seeds once, so a broken
    mutation shows before a long run."""
    import random
    rng = random.Random(0)
    for kind, items in load(folder).items():
        for role, name, data in items:
            fmt = name.rsplit(".", 1)[-1]
            mutate.for_format(fmt)(rng, data, [d for _, _, d in items])
