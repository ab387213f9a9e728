// -w FILE: every frame of the port also goes there; --write-decrypted FILE:
// the connections again as plain MySQL.
#pragma once

#include <pcap/pcap.h>
#include <string>

#include "conn/context.h"

namespace dbtrawl {

// The saved file; null without -w.
extern pcap_dumper_t* saver;

// Opens path (none when empty) for the frames of h; false (said on
// standard error) when it is refused.
bool open_saver(Context& ctx, pcap_t* h, const std::string& path);
// Writes out what the saved file holds; false (said on standard error) when
// that fails: a full disk, say.
bool flush_saver(Context& ctx);
void close_saver();

// --write-decrypted FILE: opened as -w opens its file (and refused as it
// refuses one), for the frames of every connection made anew as plain
// MySQL (decrypted/decrypted.h). None when path is empty; false (said on
// standard error) when refused.
bool open_decrypted_file(Context& ctx, const std::string& path);
// Writes out what it holds; false (said) when that fails, and the file is
// closed.
bool flush_decrypted_file(Context& ctx);
void close_decrypted_file();

} // namespace dbtrawl
