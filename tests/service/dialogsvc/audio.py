"""Downstream audio: speech from espeak-ng, resampled by sox, Ogg Opus from opusenc.

Audio is made on demand into the service's work directory (a temporary directory, never
the source tree) and cached per (text, format, sample rate).
"""

import asyncio
import math
import os
import shutil
import struct

from .record import log

PCM_FORMATS = ("pcm",)
OGG_FORMATS = ("opus",)
# Raw Opus packets, one per frame, with the framing of each word.
RAW_OPUS_FORMATS = ("opu", "opu2", "raw-opus")
KNOWN_FORMATS = PCM_FORMATS + OGG_FORMATS + RAW_OPUS_FORMATS

_TOOL_TIMEOUT_S = 30


def ogg_pages(data):
    """Splits an Ogg stream into whole pages (each a bytes object)."""
    pages = []
    pos = 0
    while pos + 27 <= len(data):
        if data[pos:pos + 4] != b"OggS":
            raise ValueError("no Ogg page at offset %d" % pos)
        nsegs = data[pos + 26]
        table_end = pos + 27 + nsegs
        if table_end > len(data):
            raise ValueError("truncated Ogg page header at offset %d" % pos)
        size = 27 + nsegs + sum(data[pos + 27:table_end])
        if pos + size > len(data):
            raise ValueError("truncated Ogg page at offset %d" % pos)
        pages.append(data[pos:pos + size])
        pos += size
    if pos != len(data):
        raise ValueError("trailing bytes after the last Ogg page")
    return pages


def ogg_packets(data):
    """The packets of an Ogg stream in order (lacing joined across pages)."""
    packets = []
    partial = b""
    for page in ogg_pages(data):
        nsegs = page[26]
        table = page[27:27 + nsegs]
        body = page[27 + nsegs:]
        offset = 0
        for lace in table:
            partial += body[offset:offset + lace]
            offset += lace
            if lace < 255:
                packets.append(partial)
                partial = b""
    return packets


def frame_opus_packet(fmt, packet):
    if fmt == "opu":
        return bytes([len(packet) % 256]) + packet
    if fmt == "opu2":
        return struct.pack("<H", len(packet)) + packet
    return packet


def tone_pcm(rate, seconds=1.0, hz=440.0):
    """A quiet sine tone: the PCM stand-in when espeak-ng is missing."""
    count = int(rate * seconds)
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hz * i / rate)))
                    for i in range(count))


class AudioMaker:
    def __init__(self, work_dir):
        self._dir = work_dir
        self._cache = {}
        # One Ogg Opus encoding per (text, rate), so every Opus framing carries the same
        # packets.
        self._ogg_cache = {}
        self._counter = 0

    async def _run(self, *argv):
        proc = await asyncio.create_subprocess_exec(
            *argv, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
        try:
            _, err = await asyncio.wait_for(proc.communicate(), _TOOL_TIMEOUT_S)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
            raise RuntimeError("%s timed out" % argv[0])
        if proc.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (argv[0], proc.returncode,
                                                       err.decode(errors="replace").strip()))

    def _path(self, ext):
        self._counter += 1
        return os.path.join(self._dir, "audio_%d.%s" % (self._counter, ext))

    async def _speech_wav(self, text, rate):
        """Mono 16-bit WAV of `text` at `rate` Hz."""
        spoken = self._path("wav")
        out = self._path("wav")
        await self._run("espeak-ng", "-w", spoken, text)
        await self._run("sox", spoken, "-r", str(rate), "-c", "1", "-b", "16",
                        "-e", "signed-integer", out)
        return out

    async def _pcm(self, text, rate):
        if shutil.which("espeak-ng") and shutil.which("sox"):
            wav = await self._speech_wav(text, rate)
            raw = self._path("pcm")
            await self._run("sox", wav, "-t", "raw", "-r", str(rate), "-c", "1", "-b", "16",
                            "-e", "signed-integer", raw)
            with open(raw, "rb") as f:
                return f.read()
        log("espeak-ng or sox missing: a tone stands in for the speech")
        return tone_pcm(rate)

    async def _ogg(self, text, rate):
        key = (text, rate)
        if key not in self._ogg_cache:
            self._ogg_cache[key] = await self._encode_ogg(text, rate)
        return self._ogg_cache[key]

    async def _encode_ogg(self, text, rate):
        wav = await self._speech_wav(text, rate)
        out = self._path("opus")
        # Short pages, so the stream arrives in many small frames as a live service sends it.
        await self._run("opusenc", "--quiet", "--max-delay", "100", "--framesize", "20",
                        "--serial", "1", wav, out)
        with open(out, "rb") as f:
            return f.read()

    async def frames(self, text, fmt, rate, chunk_bytes=0):
        """The binary frames that carry `text` spoken in `fmt` at `rate` Hz.

        pcm: 16-bit little-endian mono in chunks of `chunk_bytes` (100 ms when 0);
        opus: Ogg Opus, one page per frame; opu / opu2 / raw-opus: one raw Opus packet per
        frame with a 1-byte length, a 2-byte little-endian length, or nothing in front.
        """
        key = (text, fmt, rate, chunk_bytes)
        if key in self._cache:
            return self._cache[key]
        if fmt in PCM_FORMATS:
            pcm = await self._pcm(text, rate)
            step = chunk_bytes if chunk_bytes > 0 else max(2, rate // 10 * 2)
            step -= step % 2
            frames = [pcm[i:i + step] for i in range(0, len(pcm), step)]
        elif fmt in OGG_FORMATS:
            frames = ogg_pages(await self._ogg(text, rate))
        elif fmt in RAW_OPUS_FORMATS:
            # The first two packets are the OpusHead and OpusTags headers.
            packets = ogg_packets(await self._ogg(text, rate))[2:]
            frames = [frame_opus_packet(fmt, p) for p in packets]
        else:
            raise ValueError("unknown audio format %r" % fmt)
        self._cache[key] = frames
        return frames
