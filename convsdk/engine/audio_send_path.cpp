// The upstream send path of the audio process handler: queue, encode, hold for the
// service's start of speech, send.

#include <chrono>
#include <string>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/policy_dump.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/audio_encoder.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AudioProcessHandler";
// Microseconds, compared with a strict greater-than around one encoder call or one SendData call,
// so a call of exactly 100000 us still logs at the verbose level.
constexpr uint64_t kSlowSendUs = 100000;       // a send or encode slower than this is a warning
constexpr uint64_t kSentLogEveryUs = 2000000;  // the "has sent" summary at most every 2 s

// Steady time is for durations only: a change of the wall clock can't make a cost negative or
// upset the summary interval. The speech-start stamp uses TimeUtils' clock instead, and the two
// must not be subtracted from each other.
uint64_t SteadyMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Encoder input chunk for the upstream format, 0 for the PCM formats.
int EncodeChunk(const std::string& format) {
  // The match is exact and case-sensitive. A format that matches none of the three names falls
  // through to 0 and is sent as PCM from qsp_ring_buffer_.
  if (format == "opus") return kOggOpusEncodeChunk;
  if (format == "opu" || format == "raw-opus") return kRawOpusEncodeChunk;
  return 0;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// Queues and encodes first and tests the session afterwards, so audio that arrives while sending
// is barred stays in the rings and goes out with a later call that passes the gates. One
// send_mutex_ hold covers the queueing, the encoding and the send, which keeps the audio in order.
int AudioProcessHandler::SendAudio(EasyMessage& msg) {
  if (conv_engine_ == nullptr) return 0;
  // The local shared_ptr keeps this policy object alive until the call returns, even if the engine
  // lets go of its own reference meanwhile.
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();
  if (!policy) return 0;
  // A unique_lock, not a lock_guard, because the hold branch further down has to release it before
  // it sleeps.
  std::unique_lock<std::mutex> lock(send_mutex_);
  // The buffer pointer is guarded by send_mutex_, so this test has to come after the lock.
  if (!send_buffer_) return 0;  // no storage before INIT
  const QspConfig& qsp = conv_engine_->GetQspConfig();
  const int chunk = EncodeChunk(qsp.GetFormat());

  // 1. Queue.
  bool queued = false;
  // An empty or null input only skips the queueing. The gates and the send below still run, so
  // such a call can flush audio queued earlier.
  if (msg.data != nullptr && msg.len > 0) {
    const uint32_t wrote = qsp_ring_buffer_.ringbufferWrite(static_cast<const uint8_t*>(msg.data),
                                                            static_cast<uint32_t>(msg.len), false);
    // A write that takes nothing counts as a full ring: the new frame is dropped and the older
    // audio stays. queued then remains false, which skips the encoder, but the call goes on to the
    // send and can make room for the next frame.
    if (wrote == 0) {
      logsdk::Log::w(kTag, __LINE__, "[%p] ring buffer of qsp is full, cannot write buffer.",
                     owner_id_);
    } else {
      queued = true;
      if (policy->trace_frame.load()) {
        logsdk::Log::v(kTag, __LINE__, "[%p] write %d bytes into qsp ringbuffer, filled(%dbytes).",
                       owner_id_, msg.len, qsp_ring_buffer_.ringbufferGetFilledLocked());
      }
    }
  } else {
    logsdk::Log::w(kTag, __LINE__, "[%p] Input audio is empty %d.", owner_id_, msg.len);
  }

  // 2. Encode what fills whole chunks; a remainder waits for the next frame.
  if (queued && chunk > 0) EncodeQueued(chunk);

  // 3. Only a speaking session (or monologue, or continuous data) sends.
  const bool continuous = qsp.GetEnableContinuousBidirectionalData();
  // Loaded once, so that the state tested and the state named in the log are the same even if
  // another thread changes it in between.
  const int state = policy->conv_session_state.load();
  // Any one of the three conditions lets audio through. The early return below clears nothing, so
  // the frame just queued stays in its ring.
  if (state != kStateSentenceBegin && !policy->monologue_mode.load() && !continuous) {
    const char* name = GetSessionStateName(state);
    // A frame already on its way when the service ends the turn: skipped by design.
    logsdk::Log::d(kTag, __LINE__, "[%p] Current session state is %s, skip sending.", owner_id_,
                   name != nullptr ? name : "Unknown");
    return 0;
  }

  // 4./5. Send, unless nothing is queued or the speech-start hold is open.
  const bool encoded = chunk > 0;
  // For the Opus formats only finished packets count as queued. With "opus" and 640-byte frames,
  // the first four frames leave 2560 bytes of PCM and an encoded ring that may be empty; the fifth
  // reaches 3200 and gives the encoder its first chunk.
  RingBuffer& ring = encoded ? qsp_encoded_ring_buffer_ : qsp_ring_buffer_;
  const char* empty_line =
      encoded ? "[%p] qsp_encoded_ring_buffer %s empty, and qsp_sending_flag is %s."
              : "[%p] qsp_ring_buffer %s empty, and qsp_sending_flag is %s.";
  const bool sending = policy->qsp_sending_flag.load();
  const int queued_bytes = ring.ringbufferGetFilledLocked();
  if (queued_bytes <= 0) {
    // Between turns nothing is queued and nothing sent: the normal case.
    logsdk::Log::v(kTag, __LINE__, empty_line, owner_id_, "is", Bool(sending));
    return 0;
  }
  if (!sending) {
    // Continuous mode sends even with qsp_sending_flag down. The hold test sits in the else
    // branch, so on this path the speech-start hold is not consulted.
    if (!continuous) {
      // Audio queued as a turn ended stays unsent: expected at every turn's end.
      logsdk::Log::d(kTag, __LINE__, empty_line, owner_id_, "isnot", Bool(sending));
      return 0;
    }
  } else if (HoldForSpeechStart(queued_bytes, encoded)) {
    // The pause holds up this thread only: the release of the hold may send meanwhile.
    lock.unlock();
    // Sleeping with send_mutex_ held would make SendHeldAudio wait out the pause. The lock isn't
    // taken again, so nothing guarded by it may be touched between here and the return.
    TimeUtils::Usleep(kSpeechStartPollUs);
    return 0;
  }
  SendQueuedLocked(encoded);
  return 0;
}

void AudioProcessHandler::SendQueuedLocked(bool encoded) {
  if (encoded) {
    SendEncoded();
  } else {
    // GetFrameLen counts 16-bit samples while SendPcm takes bytes, hence the factor: a length of
    // 320 gives 640 bytes.
    SendPcm(2 * conv_engine_->GetConvConfig().GetFrameLen());
  }
}

// Doesn't encode: PCM short of a whole chunk stays in qsp_ring_buffer_ until SendAudio adds enough
// to it.
void AudioProcessHandler::SendHeldAudio() {
  if (conv_engine_ == nullptr) return;
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();
  if (!policy) return;
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (!send_buffer_) return;
  const QspConfig& qsp = conv_engine_->GetQspConfig();
  const bool encoded = EncodeChunk(qsp.GetFormat()) > 0;
  RingBuffer& ring = encoded ? qsp_encoded_ring_buffer_ : qsp_ring_buffer_;
  // Read under the lock, because a frame that held it a moment ago may already have sent the held
  // audio.
  const int queued = ring.ringbufferGetFilledLocked();
  if (queued <= 0) return;
  // The same gates as a frame's send, checked quietly: only audio that a frame arriving now
  // would send goes out.
  const bool continuous = qsp.GetEnableContinuousBidirectionalData();
  const int state = policy->conv_session_state.load();
  if (state != kStateSentenceBegin && !policy->monologue_mode.load() && !continuous) return;
  if (!policy->qsp_sending_flag.load() && !continuous) return;
  // A stamp still set means the hold has not been released, so the caller must clear it before
  // calling. The 200 ms limit is not applied here; its expiry is left to HoldForSpeechStart on a
  // later frame.
  if (policy->human_speech_start_us.load() != 0) return;
  logsdk::Log::d(kTag, __LINE__, "[%p] speech start confirmed, send %d bytes held back.",
                 owner_id_, queued);
  SendQueuedLocked(encoded);
}

// A non-zero stamp in the policy is the open hold; there is no separate flag. Besides answering,
// the method closes the hold itself once the wait has run out.
bool AudioProcessHandler::HoldForSpeechStart(int queued, bool encoded) {
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();
  const int64_t started = policy->human_speech_start_us.load();
  if (started == 0) return false;
  // The policy stamps the human-speech command with TimeUtils' microseconds; a clock that
  // stepped back counts as the wait being over.
  const int64_t elapsed = TimeUtils::GetTimeMicrosecond() - started;
  // Both ends are inside the hold. With a stamp of 1000000, a frame at 1150000 (150000 us) waits,
  // one at 1200000 (200000 us) still waits, and one at 1200001 sends. A negative difference fails
  // the first test and also ends the hold.
  if (elapsed >= 0 && elapsed <= kSpeechStartWaitUs) {
    logsdk::Log::v(kTag, __LINE__,
                   encoded
                       ? "Didnot get SpeechStarted(%lluus), %dbytes in qsp_encoded_rb, skip "
                         "SendData ..."
                       : "Didnot get SpeechStarted(%lluus), %dbytes in qsp_rb, skip SendData ...",
                   static_cast<unsigned long long>(elapsed), queued);
    return true;
  }
  // The hold is bounded by design: a service that confirms late is no fault.
  logsdk::Log::d(kTag, __LINE__, "Wait SpeechStarted timeout(%lluus), start sending data ...",
                 static_cast<unsigned long long>(elapsed < 0 ? 0 : elapsed));
  // Clearing the stamp makes the timeout a single event: later frames leave at the zero test
  // above, and SendHeldAudio is no longer stopped by it.
  policy->human_speech_start_us.store(0);
  return false;
}

// Needs send_mutex_ held, since it works in send_buffer_ and packet_buffer_. It takes whole chunks
// only: with 8000 bytes queued and a chunk of 3200 it encodes twice and leaves 1600 bytes for the
// next call.
void AudioProcessHandler::EncodeQueued(int chunk) {
  AudioEncoder* encoder = conv_engine_->GetAudioEncoder();
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();
  uint8_t* pcm = send_buffer_.get();
  uint8_t* record = packet_buffer_.get();  // 9-byte record header, then the packet
  while (qsp_ring_buffer_.ringbufferGetFilledLocked() >= chunk) {
    // A read that returns nothing leaves the fill level where it was, so without this break the
    // loop could spin forever.
    if (qsp_ring_buffer_.ringbufferReadChar(pcm, static_cast<uint32_t>(chunk)) == 0) break;
    const uint64_t t0 = SteadyMicros();
    // The packet is written behind room left for the header, because the header records the
    // packet's length and that is known only after encoding.
    const int f = encoder->AudioEncoding(pcm, chunk, record + kOggOpusRecordHeaderBytes, chunk);
    const uint64_t t1 = SteadyMicros();
    // A result of 0 takes neither branch: the chunk has been consumed, no record is written and
    // the encoder isn't restarted.
    if (f > 0) {
      if (AudioEncoder::FillOggOpusHeaderInfo(record, kOggOpusRecordHeaderBytes,
                                              static_cast<unsigned short>(f))) {
        // Header and packet in one write: a full ring never keeps half a record.
        (void)qsp_encoded_ring_buffer_.ringbufferWrite(
            record, static_cast<uint32_t>(kOggOpusRecordHeaderBytes + f), false);
        const char* line =
            "[%p] encoding %dbytes pcm to %dbytes opus, qsp encoded ring_buffer fill(%dbytes). "
            "cost %llu us";
        const int fill = qsp_encoded_ring_buffer_.ringbufferGetFilledLocked();
        const unsigned long long cost = t1 - t0;
        if (t1 - t0 > kSlowSendUs) {
          logsdk::Log::w(kTag, __LINE__, line, owner_id_, chunk, f, fill, cost);
        } else {
          logsdk::Log::v(kTag, __LINE__, line, owner_id_, chunk, f, fill, cost);
        }
        // Counts the PCM that went into the encoder, at encoding time and whether or not the
        // session sends. In the PCM formats SendPcm adds to the same counter after each send
        // instead.
        policy->qsp_round_pcm_bytes.fetch_add(static_cast<uint64_t>(chunk));
      } else {
        logsdk::Log::w(kTag, __LINE__, "[%p] cannot get valid oggopus in qsp_encoded_ring_buffer!",
                       owner_id_);
        // This drops all the encoded packets still waiting in the ring, not just the record that
        // failed.
        qsp_encoded_ring_buffer_.ringbufferReset();
        (void)encoder->AudioEncoderSoftRestart();
      }
    } else if (f < 0) {
      logsdk::Log::w(kTag, __LINE__, "[%p] cannot get valid opus encoded data with ret %d!",
                     owner_id_, f);
      (void)encoder->AudioEncoderSoftRestart();
    }
  }
}

void AudioProcessHandler::SendPcm(int frame_bytes) {
  // The frame is read into send_buffer_, so a larger size would write past its end, and a negative
  // one would become a huge unsigned count in the cast below. On rejection the queued audio stays
  // in the ring.
  if (frame_bytes < 1 || frame_bytes > send_buffer_size_) {
    logsdk::Log::w(kTag, __LINE__, "[%p] GetFrameLen (%d) is invalid.", owner_id_, frame_bytes / 2);
    return;
  }
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();
  InteractionProtocol* protocol = conv_engine_->GetInteractionProtocol();
  const bool save = conv_engine_->GetConvConfig().GetEnableSaveWaves();
  uint8_t* frame = send_buffer_.get();
  uint32_t got = 0;
  // Drains the ring until a read returns 0. The dump, the send and the counter use got rather than
  // frame_bytes, so a shorter read is passed on at its real length.
  while ((got = qsp_ring_buffer_.ringbufferReadChar(frame, static_cast<uint32_t>(frame_bytes))) >
         0) {
    if (save) AppendPolicyDump(*policy, policy->to_qsp_dump, frame, static_cast<int>(got));
    const uint64_t t0 = SteadyMicros();
    // The first send starts the interval; otherwise the zero start value would trigger a summary
    // straight away.
    if (last_sent_log_us_ == 0) last_sent_log_us_ = t0;
    (void)protocol->SendData(reinterpret_cast<char*>(frame), static_cast<int>(got));
    const uint64_t t1 = SteadyMicros();
    const unsigned long long cost = t1 - t0;
    if (t1 - t0 > kSlowSendUs) {
      logsdk::Log::w(kTag, __LINE__, "[%p] send %dbytes data to server, cost %llu us.", owner_id_,
                     static_cast<int>(got), cost);
    } else {
      logsdk::Log::v(kTag, __LINE__, "[%p] send %dbytes data to server, cost %llu us.", owner_id_,
                     static_cast<int>(got), cost);
    }
    // fetch_add returns the value before the addition, so got is added again to include this
    // frame: 6400 before and 640 sent gives 7040.
    const uint64_t total = policy->qsp_round_pcm_bytes.fetch_add(got) + got;
    if (t1 - last_sent_log_us_ > kSentLogEveryUs) {
      last_sent_log_us_ = t1;
      logsdk::Log::d(kTag, __LINE__, "[%p] has sent %dbytes data to server.", owner_id_,
                     static_cast<int>(total));
    }
  }
  logsdk::Log::v(kTag, __LINE__, "[%p] read %d char data from qsp ringbuffer, skip looper.",
                 owner_id_, static_cast<int>(got));
}

// Walks the ring record by record: peek at the header, check the size, discard the header, read
// the packet, send it. The protocol receives the packet without its header. Needs send_mutex_
// held, as packet_buffer_ is shared with EncodeQueued.
void AudioProcessHandler::SendEncoded() {
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine_->GetProcessPolicy();
  InteractionProtocol* protocol = conv_engine_->GetInteractionProtocol();
  AudioEncoder* encoder = conv_engine_->GetAudioEncoder();
  const bool save = conv_engine_->GetConvConfig().GetEnableSaveWaves();
  uint8_t header[kOggOpusRecordHeaderBytes];
  uint8_t* packet = packet_buffer_.get();
  while (qsp_encoded_ring_buffer_.ringbufferGetFilledLocked() >= 1) {
    // Copies without consuming, so the header leaves the ring only after its size has been
    // accepted.
    if (qsp_encoded_ring_buffer_.ringbufferCopyChar(header, kOggOpusRecordHeaderBytes) == 0) {
      logsdk::Log::w(kTag, __LINE__, "[%p] cannot get size info of qsp_encoded_ring_buffer!",
                     owner_id_);
      // Records can be found only by following one header to the next. With a header lost there is
      // no way to locate the following record, so the whole ring is emptied.
      qsp_encoded_ring_buffer_.ringbufferReset();
      (void)encoder->AudioEncoderSoftRestart();
      break;
    }
    unsigned short size = 0;
    const bool flag =
        AudioEncoder::GetBytesFromOggOpusHeaderInfo(header, kOggOpusRecordHeaderBytes, &size);
    // A size of 0 is refused even when the header itself parses, and is handled like a broken
    // header.
    if (!flag || size == 0) {
      logsdk::Log::w(kTag, __LINE__,
                     "[%p] cannot get package size info of qsp_encoded_ring_buffer! "
                     "package_flag:%s package_size:%d",
                     owner_id_, Bool(flag), static_cast<int>(size));
      qsp_encoded_ring_buffer_.ringbufferReset();
      (void)encoder->AudioEncoderSoftRestart();
      break;
    }
    (void)qsp_encoded_ring_buffer_.ringbufferDiscard(kOggOpusRecordHeaderBytes);
    const uint32_t want = size < kMaxEncodedSend ? size : kMaxEncodedSend;
    const uint32_t got = qsp_encoded_ring_buffer_.ringbufferReadChar(packet, want);
    if (got == 0) {
      logsdk::Log::w(kTag, __LINE__, "[%p] ret_len is %d in qsp_encoded_ring_buffer", owner_id_, 0);
      continue;
    }
    // The dump gets the bare packets, without the record headers that separated them in the ring.
    if (save) AppendPolicyDump(*policy, policy->encoded_to_qsp_dump, packet, static_cast<int>(got));
    const uint64_t t0 = SteadyMicros();
    if (last_sent_log_us_ == 0) last_sent_log_us_ = t0;
    (void)protocol->SendData(reinterpret_cast<char*>(packet), static_cast<int>(got));
    const uint64_t t1 = SteadyMicros();
    const unsigned long long cost = t1 - t0;
    if (t1 - t0 > kSlowSendUs) {
      logsdk::Log::w(kTag, __LINE__, "[%p] send %dbytes data to server, cost %llu us.", owner_id_,
                     static_cast<int>(got), cost);
    } else {
      logsdk::Log::v(kTag, __LINE__, "[%p] send %dbytes data to server, cost %llu us.", owner_id_,
                     static_cast<int>(got), cost);
    }
    // Counts packet bytes after the send, without headers, and apart from the PCM counter that
    // EncodeQueued advances.
    const uint64_t total = policy->qsp_encoded_round_bytes.fetch_add(got) + got;
    // last_sent_log_us_ is shared with SendPcm and outlives the call, so the summary interval runs
    // on across frames.
    if (t1 - last_sent_log_us_ > kSentLogEveryUs) {
      last_sent_log_us_ = t1;
      logsdk::Log::d(kTag, __LINE__, "[%p] has sent %dbytes encoded data to server.", owner_id_,
                     static_cast<int>(total));
    }
  }
  logsdk::Log::v(kTag, __LINE__, "[%p] qsp_encoded_ring_buffer has %dbytes in it.", owner_id_,
                 qsp_encoded_ring_buffer_.ringbufferGetFilledLocked());
}

}  // namespace convsdk
