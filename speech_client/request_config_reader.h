#ifndef SPEECH_CLIENT_REQUEST_CONFIG_READER_H_
#define SPEECH_CLIENT_REQUEST_CONFIG_READER_H_

class IQspRequestParam;

// Reads a configuration file of the client: one "key:value" per line, split at the first
// colon (no colon: the whole line is the key and the value is empty), nothing trimmed;
// empty lines and lines starting with "#" are skipped. Each pair goes to the new parameter
// object's setParam (unknown keys end in its custom parameters).
// Returns a new object of request mode `mode` (3 CorvaneRequestParam with `user`, 2
// DuplexRequestParamV2, 1 DuplexRequestParam) owned by the caller, or null when the file
// cannot be read (" file: %s is not exist." is logged). Throws util::ExceptionWithString
// "not support mode" (310) for any other mode of a readable file.
IQspRequestParam* generateRequestFromConfig(const char* path, int mode, void* user);

#endif  // SPEECH_CLIENT_REQUEST_CONFIG_READER_H_
