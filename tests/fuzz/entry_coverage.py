#!/usr/bin/env python3
"""Replays each entry-point fuzz target's corpus with coverage and prints the covered edges of
the entry functions it drives; fails when one of them is not reached.

  entry_coverage.py [BUILD_DIR]     (default build-asan; run after scripts/fuzz or a fuzz run)

Each target replays BUILD_DIR/corpus/<target> (and tests/fuzz/seeds/<target> when present)
with -runs=0 -print_coverage=1.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# target: the functions (qualified names as the symbolizer prints them, without arguments)
ENTRIES = {
    "ws_relay_message_fuzz": [
        "convsdk::WsIntProOnMessage",
        "convsdk::MakeRelayEvent",
    ],
    "rtc_engine_messages_fuzz": [
        "convsdk::ConvEngine::GetResponse",
        "convsdk::ConvEngine::UpdateMessage",
        "convsdk::ConvEngine::UpdateResponseData",
        "convsdk::RtcInteractionProtocol::ParseAndPushResponse",
        "convsdk::RtcInteractionProtocol::ParseAndGenerateRequest",
        "convsdk::RtcInteractionProtocol::UpdateInfo",
        "convsdk::RtcInteractionProtocol::UpdateCustomParameters",
        "convsdk::RtcInteractionProtocol::UpdateCustomMessage",
        "convsdk::RtcInteractionProtocol::SendRequestToRespond",
        "convsdk::RtcInteractionProtocol::BuildAvatarCommandLocked",
    ],
    "host_json_updates_fuzz": [
        "convsdk::WsInteractionProtocol::UpdateInfo",
        "convsdk::WsInteractionProtocol::ApplyParameterUpdate",
        "convsdk::WsInteractionProtocol::UpdateCustomMessage",
        "MergeVoiceChatRequestParameters",
    ],
    "voice_chat_events_fuzz": [
        "conversationListenerOnMessage",
        "OLVoiceChatManager::onConvEventCallback",
        "OLVoiceChatManager::onConvRequestCallback",
    ],
    "https_reply_fuzz": [
        "platform::CheckedUrl",
        "platform::HttpsTransfer::Prepare",
        "platform::HttpsTransfer::OnData",
        "platform::HttpsTransfer::Finish",
    ],
    "ynn_kaldi_quant_fuzz": [
        "quor::ynnNet::LoadKaldiAndQuant",
        "quor::ynnNet::LoadKaldiNnet1AndQuant",
        "quor::(anonymous namespace)::QuantiseChoice",
    ],
    "fe_kws_assembly_fuzz": [
        "fe_kws_init",
        "feat_settings",
        "Qsp_NNmaskSetFeat",
        "dtd_vad_ns_init",
        "NNDTD_init",
        "NNDTD_update",
    ],
    "kwsr_pack_assembly_fuzz": [
        "quor::KwsrRecognizer::Init",
        "quor::KwsrRecognizer::InitAMFromPack",
        "quor::KwsrRecognizer::InitGraphBuilderFromPack",
        "quor::KwsrRecognizer::InitCCFromPack",
        "quor::KwsrRecognizer::LoadGrammar",
        "quor::KwsrRecognizer::CompileGrammar",
        "VekSpeech::(anonymous namespace)::ReadStateTwo",
        "VekSpeech::VksKwsMultiRecognizerImpl2::AddRecognizer",
        "VekSpeech::VksKwsMultiGrammarImpl::Compile",
        "VekSpeech::VksKwsMultiGrammarImpl::Load",
        "vkssdk::KwsImpl::LoadGrammar",
        "vkssdk::KwsImpl::LoadDefaultGrammar",
        "vkssdk::KwsImpl::LoadCustomGrammar",
    ],
    "vad_init_fuzz": [
        "convsdk::VadImpl::Init",
        "VksVadImpl::Create",
        "VksVadImpl::LoadNet",
    ],
    "ynn_kaldi_nnet1_fuzz": [
        "quor::(anonymous namespace)::ReadLmRecurrentInput",
        "quor::(anonymous namespace)::ReadLmAffineExpOutput",
        "quor::(anonymous namespace)::SkipLmOptions",
    ],
    "veritalk_start_fuzz": [
        "Veritalk::start",
        "VeritalkStartRefusal",
        "util::ParseServiceUrl",
        "util::ServiceUrlRefusal",
    ],
    "veritalk_rtc_messages_fuzz": [
        "Veritalk::handleDataChannelMessage",
        "Veritalk::handleSei",
    ],
    "kws_loose_resources_fuzz": [
        "vkssdk::KwsImpl::Init",
        "quor::KwsrRecognizer::Init",
        "quor::KwsrRecognizer::InitAM",
        "quor::KwsrRecognizer::InitGraphBuilder",
        "quor::KwsrRecognizer::InitCC",
    ],
}

def bare_name(signature):
    """The function's qualified name without its argument list (and qualifiers after it)."""
    text = re.sub(r"\s+(const|volatile|&|&&)$", "", signature.strip())
    text = re.sub(r"\[abi:[^\]]*\]", "", text)
    if not text.endswith(")"):
        return text
    depth = 0
    for i in range(len(text) - 1, -1, -1):
        if text[i] == ")":
            depth += 1
        elif text[i] == "(":
            depth -= 1
            if depth == 0:
                return text[:i]
    return text


LINE = re.compile(r"^(COVERED|UNCOVERED)_FUNC: hits: (\d+) edges: (\d+)/(\d+) (.*?) (\S+:\d+)$")


def replay(build, target):
    program = os.path.join(build, target)
    dirs = [d for d in (os.path.join(build, "corpus", target),
                        os.path.join(ROOT, "tests", "fuzz", "seeds", target)) if os.path.isdir(d)]
    run = subprocess.run([program, "-runs=0", "-print_coverage=1", "-timeout=10",
                          "-rss_limit_mb=2048"] + dirs,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace", check=False)
    found = {}
    for line in run.stdout.splitlines():
        m = LINE.match(line.strip())
        if not m:
            continue
        name = bare_name(m.group(5))
        covered, total = int(m.group(3)), int(m.group(4))
        old = found.get(name, (0, 0))
        found[name] = (old[0] + covered, old[1] + total)
    return run.returncode, found


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-asan"))
    failed = False
    for target, names in ENTRIES.items():
        code, found = replay(build, target)
        print("%s%s" % (target, "" if code == 0 else "  (replay exit %d)" % code))
        failed |= code != 0
        for name in names:
            covered, total = found.get(name, (0, 0))
            mark = "" if covered > 0 else "   <-- not reached"
            print("  %-62s %5d/%-5d%s" % (name, covered, total, mark))
            failed |= covered == 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
