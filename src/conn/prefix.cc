#include "conn/prefix.h"

#include <arpa/inet.h>

#include <ctime>

#include "conn/context.h"

namespace dbtrawl {

void print_client(Sink& o, const ClientAddr& client) {
    if (client.v6) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, client.addr.data(), text, sizeof text);
        o.put(text);
    } else {
        for (int i = 0; i < 4; ++i) {
            if (i) o.put('.');
            o.num(client.addr[static_cast<size_t>(i)]);
        }
    }
    o.put('.');
    o.num(static_cast<uint16_t>(client.port >> 8 | client.port << 8));
}

void print_time(Sink& o, Options::Time form, int64_t us) {
    const int64_t seconds = us / 1000000;
    if (form == Options::Time::epoch) {
        o.num(static_cast<uint64_t>(seconds));
    } else {
        thread_local int64_t last = -1;
        thread_local char clock[9] = "00:00:00";
        if (seconds != last) {
            last = seconds;
            const time_t t = static_cast<time_t>(seconds);
            tm local{};
            localtime_r(&t, &local);
            std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        }
        o.put(std::string_view(clock, 8));
    }
    o.put('.');
    o.num_pad(static_cast<uint64_t>(us % 1000000), 6);
    o.put(' ');
}

void print_ms(Sink& o, int64_t us) {
    if (us < 0) us = 0;
    o.num(static_cast<uint64_t>(us / 1000));
    o.put('.');
    o.num_pad(static_cast<uint64_t>(us % 1000), 3);
}

void print_prefix(Context& c, const ClientAddr& client, uint8_t origin, int64_t time) {
    Sink& o = c.out;
    // Nobody sees the packet lines of the query log: their prefixes cost
    // more than anything else in them.
    if (o.discarding()) return;
    if (c.op.time != Options::Time::none) print_time(o, c.op.time, time);
    if (origin == ORIGIN_SERVER) {
        o.put("server > ");
        print_client(o, client);
        o.put(": ");
    } else {
        print_client(o, client);
        o.put(" > server: ");
    }
}

} // namespace dbtrawl
