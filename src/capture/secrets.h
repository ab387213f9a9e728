// Secrets a capture file carries itself: a pcapng file's Decryption
// Secrets Blocks (editcap --inject-secrets writes them), which libpcap
// reads past without handing them over.
#pragma once

namespace dbtrawl {

// Follows the blocks of the file at path alongside libpcap, when it is a
// regular pcapng file, and feeds the key logs the Decryption Secrets Blocks
// in front of its first packet: a writer puts the secrets of the packets
// after them.
void read_capture_secrets(const char* path);
// Before libpcap's next packet: the Decryption Secrets Blocks between the
// last packet and it, so that secrets written in the middle of the file
// apply to the connections after them.
void read_secrets_before_packet();
// Lets the file go.
void close_capture_secrets();

} // namespace dbtrawl
