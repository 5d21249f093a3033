"""The service's own speech detection: an energy gate over the received 16-bit PCM.

It stands in for the cloud service's end-of-speech detection when the client asks for it
(flavour 3: run-task `payload.parameters.upstream.enable_server_vad_start` true). The gate
looks at 20 ms frames: speech starts at the first frame whose RMS level reaches the threshold
(dBFS), and ends once `silence_ms` of frames below it have followed.
"""

import array
import math
import sys

FRAME_MS = 20


class EnergyGate:
    def __init__(self, rate_hz=16000, threshold_db=-40.0, silence_ms=600):
        self.frame_samples = max(1, int(rate_hz) * FRAME_MS // 1000)
        # Compared on the sum of squares of a frame, so no square root per frame.
        level = 32768.0 * math.pow(10.0, float(threshold_db) / 20.0)
        self.threshold_energy = level * level * self.frame_samples
        self.silence_frames = max(1, int(math.ceil(float(silence_ms) / FRAME_MS)))
        self._pending = b""
        self.reset()

    def reset(self):
        """Back to waiting for speech (a new turn); audio not yet judged is kept."""
        self.speaking = False
        self._quiet = 0

    def feed(self, data):
        """Takes upstream bytes; returns the events they complete: "start" and "end"."""
        events = []
        data = self._pending + bytes(data)
        frame_bytes = self.frame_samples * 2
        whole = len(data) - len(data) % frame_bytes
        self._pending = data[whole:]
        for at in range(0, whole, frame_bytes):
            samples = array.array("h")
            samples.frombytes(data[at:at + frame_bytes])
            if sys.byteorder != "little":
                samples.byteswap()
            voiced = sum(s * s for s in samples) >= self.threshold_energy
            if not self.speaking:
                if voiced:
                    self.speaking = True
                    self._quiet = 0
                    events.append("start")
            elif voiced:
                self._quiet = 0
            else:
                self._quiet += 1
                if self._quiet >= self.silence_frames:
                    self.speaking = False
                    self._quiet = 0
                    events.append("end")
        return events
