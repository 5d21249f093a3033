#ifndef CONVSDK_UTILS_INPUT_LIMITS_H_
#define CONVSDK_UTILS_INPUT_LIMITS_H_

#include <cstddef>
#include <cstdint>

// The bounds on everything that comes from outside the SDK: files in the workspace, JSON and
// texts from the host, JSON from the service. Input beyond a bound is refused with an error
// code and a text that names what was refused; nothing larger is ever read or copied.
namespace convsdk {
namespace limits {

// Option and configuration files: "--name=value" option files, the JSON configurations of
// the audio, voice and keyword engines, the service client's request configuration. Regular
// files only (a device, FIFO or directory is refused before it is read).
constexpr uint64_t kMaxConfigFileBytes = 1u << 20;
constexpr size_t kMaxConfigLineBytes = 64u << 10;

// Model files, per kind, checked against the file's size before anything is read; regular
// files only, opened without blocking. Layer models ("mindaes.bin", the voice detector's
// "ol_vad.bin", noise masks) are small networks the front end runs per 10 ms frame; packs and
// network files carry the keyword and acoustic models.
constexpr uint64_t kMaxLayerModelBytes = 32u << 20;
constexpr uint64_t kMaxModelPackBytes = 256u << 20;
// The speech engine's loose model files, outside a pack. Networks (nets, transition models and
// decision trees, feature archives) are held whole in memory like a pack's members; lexicons
// and phone tables, and compiled keyword graphs, hold at most a few hundred thousand entries;
// small tables (priors, feature transforms, thresholds, filler and classifier lists) a few
// thousand values. Grammar texts are option-file sized.
constexpr uint64_t kMaxNetworkFileBytes = kMaxModelPackBytes;
constexpr uint64_t kMaxLexiconBytes = 64u << 20;
constexpr uint64_t kMaxGraphBytes = 64u << 20;
constexpr uint64_t kMaxModelTableBytes = 16u << 20;

// JSON from the host or the service: nesting of objects and arrays, everywhere it is read,
// checked or written.
constexpr int kMaxJsonDepth = 64;
// One JSON message from the service: its values (members and elements), so that no single
// message holds the receive thread for long. Its size is bounded by the WebSocket layer.
constexpr size_t kMaxServiceJsonValues = 100000;
// The whole connect configuration the engine API is given.
constexpr size_t kMaxConnectJsonBytes = 4u << 20;

// Texts from the host.
constexpr size_t kMaxIdentifierBytes = 4u << 10;  // workspace, app, dialog and task ids, model
constexpr size_t kMaxUrlBytes = 8u << 10;
constexpr size_t kMaxApiKeyBytes = 4u << 10;
// A request-to-respond's text (what the service is asked to answer or say).
constexpr size_t kMaxRequestTextBytes = 64u << 10;
// The request parameters as JSON text (pass-through values, business parameters, images).
constexpr size_t kMaxPassThroughBytes = 1u << 20;
// A host's keyword list: the spotter's tables and its work per frame grow with the keywords
// and their length, and a phrase of more words than this is far longer than it can hear.
constexpr size_t kMaxKeywords = 1000;
constexpr size_t kMaxKeywordWords = 32;

}  // namespace limits
}  // namespace convsdk

#endif  // CONVSDK_UTILS_INPUT_LIMITS_H_
