#!/usr/bin/env python3
"""Writes the starting corpora of the fuzz targets that drive whole entry points: service
messages, host texts and model files, in each target's input layout.

  entry_seeds.py TARGET DIR

TARGET: ws_relay_message_fuzz, rtc_engine_messages_fuzz, host_json_updates_fuzz,
voice_chat_events_fuzz, https_reply_fuzz, fe_kws_assembly_fuzz, kwsr_pack_assembly_fuzz,
ynn_kaldi_quant_fuzz,
ynn_kaldi_nnet1_fuzz (the recurrent language-model components only; that target's other seeds
come from the Kaldi fixtures).
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "common", "engine_core", "gen")

LISTENING = (b'{"header":{"event":"result-generated","task_id":"t-1"},"payload":{"output":'
             b'{"event":"DialogStateChanged","dialog_id":"d-1","state":"Listening"}}}')
STARTED = b'{"header":{"name":"Started","task_id":"t-1"},"payload":{"dialog_id":"d-1"}}'
FAILED = (b'{"header":{"name":"TaskFailed","status":44,"status_text":"quota"},'
          b'"payload":{"terminate":false}}')
SPEECH = (b'{"header":{"name":"SpeechContent","task_id":"t-1"},'
          b'"payload":{"output":{"text":"hello"}}}')
KEYWORD = (b'{"header":{"name":"KeywordSpotted"},"payload":{"output":'
           b'{"keyword_str":"hey","keyword_tag":"main_keyword"}}}')
AVATAR = (b'{"header":{"name":"AvatarStateChanged","task_id":"t-2"},'
          b'"payload":{"from_state":1,"to_state":2,"seq_id":7}}')
RESPOND_ENDED = b'{"header":{"name":"RespondingEnded"},"payload":{"customInfo":{"a":"1"}}}'


def ws_relay():
    # type index, flags, status code (little-endian), text
    return {
        "listening": bytes([18, 0, 0, 0]) + LISTENING,
        "failure_terminates": bytes([0, 1, 51, 0]) + b"recv websocket frame failed",
        "service_failure": bytes([0, 1, 44, 0]) + FAILED,
        "binary": bytes([9, 2, 0, 0]) + bytes(range(64)),
        "released": bytes([18, 4, 0, 0]) + LISTENING,
        "number": bytes([0, 1, 0x94, 0x01]) + b"404",
    }


def rtc_engine():
    return {
        "v3_dialog": b"v3\nR|" + STARTED + b"\nR|" + AVATAR + b"\nG|" + AVATAR +
                     b'\nM|{"type":"update_info","attributes":{"a":1},"parameters":{"x":1}}' +
                     b'\nD|{"type":"prompt","text":"hi"}\nR|{"header":{"name":"Stopped"}}',
        "v2_updates": b'v2\nI|{"attributes":{"k":"v"},"client_info":{"c":1}}' +
                      b'\nC|{"qsp_rule":{"r":1},"qsp_params":{"biz_params":{"b":2}}}' +
                      b'\nP|{"parameters":{"p":1}}\nU|{"header":{"x":1},"payload":{"y":2}}' +
                      b'\nS|{"type":"transcript","text":"yo"}\nA|' + AVATAR,
        "v1_messages": b'v1\nR|{"name":"Started","task_id":"t-9","dialog_id":"d"}' +
                       b'\nM|{"type":"rtc","from_state":0,"to_state":1,"seq_id":1}' +
                       b'\nM|{"type":"update_custom_message","header":{"name":"Custom"}}' +
                       b'\nM|{"type":"update_custom_qsp_parameters","qsp_params":{"z":{}}}',
    }


def host_json():
    return {
        "update_info_v3": b"\x00" + b'{"attributes":{"a":1},"client_info":{"c":2}}',
        "update_info_v2": b"\x08" + b'{"attributes":{"a":1},"dialog_attributes":{"d":1}}',
        "parameters": b"\x02" + b'{"parameters":{"p":1},"upstream":{"type":"AudioAndVideo"}}',
        "custom": b"\x03" + b'{"qsp_rule":{"r":1},"qsp_params":{"custom_a":{"k":2}}}',
        "custom_message": b"\x04" + b'{"header":{"name":"X"},"payload":{"y":[1,2]}}',
        "merge_ws": b"\x05" + b'{"upstream":{"mode":"duplex"},"url":"wss://other.example/x"}',
        "merge_rtc": b"\x06" + b'{"downstream":{"voice":"v","sample_rate":24000},"mode":2}',
    }


def voice_chat():
    def ev(kind, how, b2, b3, text):
        return bytes([kind + 1, how, b2, b3]) + text
    return {
        "started": ev(3, 4, 0, 0, b"{}"),
        "failure": ev(0, 1, 0x2c, 0x01, b'{"header":{"event":"task-failed"},'
                      b'"payload":{"error_code":40030000,"error_message":"quota"}}'),
        "speech": ev(18, 4, 0, 0, SPEECH),
        "keyword": ev(21, 4, 0, 0, KEYWORD),
        "responding_ended": ev(8, 4, 0, 0, RESPOND_ENDED),
        "state": ev(11, 12, 2, 0, b'{"header":{"name":"DialogStateChanged"}}'),
        "request": ev(31, 2, 37, 0, b'{"x":1}'),
        "synthesized": ev(9, 3, 0, 0, bytes(32)),
        "processed": ev(30, 7, 2, 0, bytes(64)),
    }


def https_reply():
    return {
        "ok": b"https://svc.example/v1/token\nPOST\nContent-Type: application/json\n"
              b'{"a":1}\n\n\x00\x10{"token":"abc","expires":60}',
        "head": b"https://svc.example:8443/p?q=1\nHEAD\nX-Empty:\n\n\x03\x00",
        "bad_header": b"https://svc.example/\nGET\nBad Name: v\n\n\x01\x01x",
        "too_large": b"https://svc.example/\nGET\n\n\x80\xff" + b"y" * 300,
        "no_url": b"svc.example/no-scheme\nGET\n\n\x02\x04body",
    }


def lm_nets():
    """nnet1 nets of a recurrent language model's input and output components."""
    sys.path.insert(0, GEN)
    import numpy as np
    import make_ynn_nets as y

    rng = np.random.default_rng(51)
    hidden, vocab = 4, 6

    def m(*shape):
        return (rng.standard_normal(shape) * 0.3).astype(np.float32)

    def tok(t):
        return y.k_token(t)

    lm_in = y.k_component("LmRecurrentInput", hidden, vocab,
                          tok("<LearnRateCoef>") + y.k_float(1.0) + tok("<Activation>") +
                          y.k_int(1) + tok("<MaxNorm>") + y.k_float(0.0) +
                          y.k_matrix(m(hidden, vocab)) + y.k_matrix(m(hidden, hidden)) +
                          y.k_vector(m(hidden)))
    lm_out = y.k_component("LmAffineExpOutput", vocab, hidden,
                           tok("<LearnRateCoef>") + y.k_float(1.0) + tok("<BiasLearnRateCoef>") +
                           y.k_float(1.0) + tok("<VrNorm>") + y.k_float(0.5) +
                           y.k_matrix(m(vocab, hidden)) + y.k_vector(m(vocab)))
    mark = b"\x00B"
    nets = {
        "lm_rnn": mark + tok("<Nnet>") + lm_in + lm_out + tok("</Nnet>"),
        "lm_output_only": mark + tok("<Nnet>") + lm_out + tok("</Nnet>"),
    }
    prior = b"[ 1 2 3 4 5 6 ]"
    # u16 transform length, u16 prior length, transform, prior, net
    return {name: struct.pack("<HH", 0, len(prior)) + prior + net for name, net in nets.items()}


def kaldi_quant():
    sys.path.insert(0, GEN)
    import make_kaldi_nets as k

    seeds = {}
    files = k.cases()
    for name, data in sorted(files.items()):
        if name.endswith(".mdl"):
            for q in (0, 1):  # 16-bit, 8-bit
                seeds["nnet2_%s_q%d" % (name[:-4], q)] = bytes([q << 1]) + data
        elif name.endswith(".net"):
            base = name[:-4]
            mvn = files.get(base + ".mvn", b"")
            prior = files.get(base + ".prior", b"[ 1 2 3 4 ]")
            for q in (0, 1, 2):
                head = bytes([1 | (q << 1) | 8]) + struct.pack("<HH", len(mvn), len(prior))
                seeds["nnet1_%s_q%d" % (base, q)] = head + mvn + prior + data
    for name, data in lm_nets().items():
        seeds["nnet1_" + name] = bytes([1 | 8]) + data
    return seeds


def fe_kws_assembly():
    """Residual-echo and noise models of bias layers, and the always-active double-talk model."""
    import tempfile

    sys.path.insert(0, os.path.join(HERE, "..", "..", "frontend_dsp", "tools"))
    sys.path.insert(0, os.path.join(HERE, "..", "frontend_dsp"))
    import numpy as np
    import qspopt
    import make_dtd_cases as d

    def gains(in_dim, tail=b""):
        # a narrow zero layer in front keeps the file small; the output is the bias
        layers = [qspopt.fc(np.zeros((2, in_dim))),
                  qspopt.fc(np.zeros((321, 2)), np.full(321, 1.0))]
        return qspopt.write(qspopt.Model("gains_%d" % in_dim, in_dim=in_dim, layers=layers,
                                         tail=tail))

    aes = gains(160, b":0.5,1.2\n".rjust(128))
    ns = gains(80)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dtd.txt")
        d.write_model(path, (1, 1, 80, 2), [[1, 1, 80, 2, 1, 4]],
                      [d.mat_block(np.zeros((2, 80))), d.vec_block(np.array([0.0, 12.0]))])
        with open(path, "rb") as f:
            dtd = f.read()
    none = 0xffff
    audio = bytes((i * 37) & 0xff for i in range(4 * 640))

    def seed(flags, a, n, t):
        lens = [none if m is None else len(m) for m in (a, n, t)]
        return bytes([flags]) + struct.pack("<HHH", *lens) + b"".join(
            m for m in (a, n, t) if m is not None) + audio
    seeds = {
        "dtd_only": seed(0x20 | 8, None, None, dtd),
        "aec_dtd": seed(0x41 | 8, None, None, dtd),
        "nothing": seed(0x0f, None, None, None),
    }
    for name, flags, a, n in (("aes", 0x1d, aes, None), ("ns", 0x09, None, ns),
                              ("all", 0x3f, aes, ns)):
        seeds[name] = seed(flags, a, n, dtd if name == "all" else None)
    return seeds


def kwsr_pack_assembly():
    """The recognizer fixtures' members under several option files, with their keyword list."""
    sys.path.insert(0, os.path.join(HERE, "..", "common", "engine_core", "kwsr"))
    import make_recognizer_fixtures as r

    res = {}
    res.update(r.text_files())
    res.update(r.model_files())
    res.update(r.identity_net())
    res.update(r.cc_files())
    plain = [n for n in sorted(res) if n.endswith((".txt", ".json", ".tree", ".mdl")) or
             n.startswith("identity.")]
    cc = sorted(n for n in res if n.startswith("cc/"))
    keywords = (b'{"word_list":[{"name":"A B","is_main":true,"threshold1":-0.5,'
                b'"threshold2":20}]}')

    def member(name, data):
        raw = name.encode()
        return bytes([len(raw)]) + raw + struct.pack("<H", len(data)) + data

    def stage(cfg, names, prefix=""):
        lines = "\n".join(r.CONFIGS[cfg]) + "\n"
        return member(prefix + "kwsr.cfg", lines.encode()) + b"".join(
            member(prefix + n, res[n]) for n in names)

    def seed(flags, cfg, names, first_stage=False):
        body = stage(cfg, names, "lp_kws/" if first_stage else "")
        return bytes([flags]) + body + b"\0" + keywords

    two_stages = stage("passby_ring", plain) + stage("pipeline", plain, "lp_kws/")

    return {
        "passby": seed(2, "passby", plain),
        "passby_cc": seed(2, "passby_cc", plain + cc),
        "ctc_win": seed(2, "passby_ctc_win", plain),
        "ctc_prefix": seed(2, "passby_ctc_prefix", plain),
        "quant16": seed(2, "passby_16bit", plain),
        "pipeline": seed(0, "pipeline", plain),
        "first_stage": seed(3, "passby", plain, first_stage=True),
        "multi_list": seed(6, "passby", plain),
        "multi_default_list": seed(6 | 8, "passby", plain),
        "multi_image": seed(6 | 16, "passby", plain),
        "multi_two_stages": bytes([4]) + two_stages + b"\0" + keywords,
        "service": seed(32 | 2, "passby", plain),
        "service_action": seed(32 | 64 | 2, "passby", plain),
    }


MAKERS = {
    "kwsr_pack_assembly_fuzz": kwsr_pack_assembly,
    "fe_kws_assembly_fuzz": fe_kws_assembly,
    "ws_relay_message_fuzz": ws_relay,
    "rtc_engine_messages_fuzz": rtc_engine,
    "host_json_updates_fuzz": host_json,
    "voice_chat_events_fuzz": voice_chat,
    "https_reply_fuzz": https_reply,
    "ynn_kaldi_quant_fuzz": kaldi_quant,
    "ynn_kaldi_nnet1_fuzz": lm_nets,
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in MAKERS:
        sys.exit(__doc__)
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, data in sorted(MAKERS[sys.argv[1]]().items()):
        with open(os.path.join(sys.argv[2], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
