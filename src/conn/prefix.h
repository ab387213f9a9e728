// The prefix of every line about a segment: the connection, by its client
// end, and the direction, "10.0.0.7.40112 > server: " or
// "server > 2001:db8::7.40112: ".
#pragma once

#include <cstdint>

#include "conn/record.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

// The client end as tcpdump prints it: the address (IPv6 in the RFC 5952
// text form) and the port after a dot.
void print_client(Sink& o, const ClientAddr& client);
// "HH:MM:SS.uuuuuu " in local time, as tcpdump prints it, or with
// --time=epoch the seconds since the epoch; the clock text is made once per
// second (by each thread: a cache of text, no state of the capture).
void print_time(Sink& o, Options::Time form, int64_t us);
// A duration in milliseconds with three decimals, "1.234" (a negative one
// as 0).
void print_ms(Sink& o, int64_t us);
// The prefix of a line about a segment captured at time (shown with --time).
struct Context;
void print_prefix(Context& c, const ClientAddr& client, uint8_t origin, int64_t time);

} // namespace dbtrawl
