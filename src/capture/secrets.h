// Secrets a capture file carries itself: a pcapng file's Decryption
// Secrets Blocks (editcap --inject-secrets writes them), which libpcap
// reads past without handing them over.
#pragma once

namespace dbtrawl {

// Reads the Decryption Secrets Blocks of the file at path into the key
// logs, when it is a regular pcapng file: those in front of its first
// packet, where a writer puts the secrets of the packets after them.
void read_capture_secrets(const char* path);

} // namespace dbtrawl
