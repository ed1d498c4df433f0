// -Z: the URLs at once, in one thread, over the library's multi interface.

#ifndef QZGET_PARALLEL_H
#define QZGET_PARALLEL_H

#include <memory>
#include <string>
#include <vector>

#include "qzget/meter.h"
#include "qzget/options.h"
#include "qzget/output.h"

namespace qzget {

// Fetches the URLs of the options at once, at most --parallel-max of them running. Each
// runs in a lane: settings of its own (the URL's credentials and proxy, and the head
// trace that -v, -i and -D read, which tells only one transfer's heads) and a KvMulti on
// them, which keeps its connection for the next URL the lane takes. URLs start in the
// order given, each as a lane comes free; one thread drives every lane, waiting for all
// of them at once. Each transfer has its own output, message, -w text and --retry waits;
// the combined meter counts them all.
class ParallelFetcher {
public:
    // data and dump as for Transfer.
    ParallelFetcher(Options const& o, std::string const& data, DumpFile& dump);
    ~ParallelFetcher();
    ParallelFetcher(ParallelFetcher const&) = delete;
    ParallelFetcher& operator=(ParallelFetcher const&) = delete;

    // Fetches every URL; returns the exit code of the last transfer to fail, in the order
    // the transfers ended (curl's rule for -Z), 0 when none failed.
    int run();

private:
    struct Lane;

    void startNext(Lane& lane);
    void startAttempt(Lane& lane);
    void attemptEnded(Lane& lane);
    void finish(Lane& lane);
    // The longest wait before a lane needs attention (-1: none), in milliseconds.
    int waitMs() const;
    void wait();
    void showCounts();

    Options const& m_o;
    std::string const& m_data;
    DumpFile& m_dump;
    Meter m_meter;  // before the lanes: their transfers' meters count into it
    std::vector<std::unique_ptr<Lane>> m_lanes;
    size_t m_next = 0;  // the next URL to start
    int m_ended = 0;
    int m_running = 0;
    int m_exitCode = 0;
};

}  // namespace qzget

#endif
