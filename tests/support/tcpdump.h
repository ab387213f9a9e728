// What the tests that record with tcpdump share: the options that keep a
// loaded machine from losing frames, and the stop that waits for the last
// frames instead of a fixed time.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/builders.h"

namespace dbtrawl::test {

// Immediate mode hands each frame over at once, so the kernel's ring may
// hold one frame per block: tcpdump's default 2 MiB ring (8 blocks) then
// overflows as soon as a burst of handshakes meets a tcpdump waiting for a
// core, and the capture misses segments. 64 MiB holds every frame a test
// sends even when tcpdump runs late.
inline const std::vector<std::string> kTcpdumpRecording = {
    "-s", "262144", "-B", "65536", "--immediate-mode", "-U", "-Z", "root"};

inline std::string tcpdump_recording_options() {
    std::string s;
    for (const std::string& o : kTcpdumpRecording)
        s += (s.empty() ? "" : " ") + o;
    return s;
}

// The frames of a capture tcpdump is still writing that match filter (a
// record being written may be cut short: tcpdump then reads the others).
inline int frames_matching(const std::string& pcap, const std::string& filter) {
    const RunResult r =
        run_command("tcpdump -nr '" + pcap + "' '" + filter + "' 2>/dev/null | wc -l");
    return r.out.empty() ? 0 : std::stoi(r.out);
}

// Waits until the capture holds n frames that match filter.
inline bool wait_for_frames(const std::string& pcap, const std::string& filter, int n,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames_matching(pcap, filter) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A connection's last frames are its FINs (or the RST a side that had
// closed answers with); the ring hands frames over in order, so once every
// connection's two ends are in the file so is every earlier frame tcpdump
// was given. Signalled before that, tcpdump leaves what is still in its
// ring unwritten.
inline bool wait_for_connection_ends(const std::string& pcap, int port, int connections,
                                     std::chrono::milliseconds timeout) {
    const std::string ends =
        "tcp port " + std::to_string(port) + " and tcp[tcpflags] & (tcp-fin|tcp-rst) != 0";
    return wait_for_frames(pcap, ends, 2 * connections, timeout);
}

// The frames tcpdump says the kernel dropped, from what it printed as it
// ended ("N packets dropped by kernel", "1 packet ..."); -1 if it printed
// no count.
inline int tcpdump_dropped(const std::string& err) {
    const size_t end = err.find(" dropped by kernel");
    if (end == std::string::npos) return -1;
    const size_t line = err.rfind('\n', end);
    return std::stoi(err.substr(line == std::string::npos ? 0 : line + 1));
}

} // namespace dbtrawl::test
