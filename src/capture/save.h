// -w FILE: every frame of the port also goes there.
#pragma once

#include <pcap/pcap.h>
#include <string>

namespace dbtrawl {

// The saved file; null without -w.
extern pcap_dumper_t* saver;

// Opens path (none when empty) for the frames of h; false (said on
// standard error, under the program's name) when it is refused.
bool open_saver(const char* program_name, pcap_t* h, const std::string& path);
// Writes out what the saved file holds; false (said on standard error) when
// that fails: a full disk, say.
bool flush_saver();
void close_saver();

} // namespace dbtrawl
