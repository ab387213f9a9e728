#include "conn/prefix.h"

#include <arpa/inet.h>

#include "output/sink.h"

namespace dbtrawl {

void print_client(const ClientAddr& client) {
    Sink& o = out();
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

void print_prefix(const ClientAddr& client, uint8_t origin) {
    Sink& o = out();
    if (origin == ORIGIN_SERVER) {
        o.put("server > ");
        print_client(client);
        o.put(": ");
    } else {
        print_client(client);
        o.put(" > server: ");
    }
}

} // namespace dbtrawl
