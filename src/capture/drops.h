// Frames lost before decoding, and the reports of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>
#include <span>
#include <string>
#include <vector>

#include "capture/source.h"
#include "conn/context.h"
#include "decoding/decoding.h"
#include "metrics/metrics.h"

namespace dbtrawl {

// Frames the kernel dropped because the program did not empty its ring in
// time, and those the frame queue dropped because decoding did not empty it
// in time: their bytes show as gaps in the streams; standard error says so
// the first time it happens, and how many at a hang-up and at the end. The
// kernel's are counted over all the capture's rings.
class KernelDrops {
  public:
    // The capture thread's context, whose notes go the frames' way.
    KernelDrops(std::span<pcap_t* const> rings, const Decoding* queue, Context& ctx)
        : rings_(rings.begin(), rings.end()), queue_(queue), ctx_(ctx) {}
    void check() {
        const unsigned kernel = dropped();
        metrics_drops(ctx_.op, kernel, queue_->dropped());
        if (!noted_ && kernel != 0) {
            noted_ = true;
            note(ctx_, "the kernel is dropping frames: dbtrawl does not keep up with "
                       "the traffic (or its output is read too slowly); the lost "
                       "bytes show as gaps");
        }
        if (!queue_noted_ && queue_->dropped() != 0) {
            queue_noted_ = true;
            note(ctx_, "the frame queue is full: decoding does not keep up with the "
                       "traffic (or its output is read too slowly); the lost bytes "
                       "show as gaps");
        }
    }
    // The frames dropped since the last report.
    void report() {
        const unsigned n = dropped();
        if (n > reported_)
            note(ctx_, std::to_string(n - reported_) + " frames dropped by the kernel");
        reported_ = n;
        const uint64_t q = queue_->dropped();
        if (q > queue_reported_)
            note(ctx_, std::to_string(q - queue_reported_) + " frames dropped by the frame queue");
        queue_reported_ = q;
    }

  private:
    unsigned dropped() {
        unsigned n = 0;
        for (pcap_t* ring : rings_) {
            pcap_stat st{};
            if (pcap_stats(ring, &st) != 0) return reported_;
            n += st.ps_drop;
        }
        return n;
    }
    std::vector<pcap_t*> rings_;
    const Decoding* queue_;
    Context& ctx_;
    unsigned reported_ = 0;
    uint64_t queue_reported_ = 0;
    bool noted_ = false;
    bool queue_noted_ = false;
};

// Live capture waits for frames itself rather than inside libpcap, so that it

} // namespace dbtrawl
