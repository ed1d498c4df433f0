#include "qzget/parallel.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "download/KvDownloaderConfig.h"
#include "download/KvMulti.h"
#include "qzget/exitcode.h"
#include "qzget/fetch.h"

using QZ_HTTP::KvDownloaderConfig;
using QZ_HTTP::KvMulti;

namespace qzget {

namespace {

// What a lane may hold open at once: its multi's own two descriptors, its connection and
// its output file.
constexpr rlim_t kDescriptorsPerLane = 4;
// Those of the process besides the lanes (standard streams, -D, -T, files to send).
constexpr rlim_t kOtherDescriptors = 64;

// 300 lanes need more descriptors than the usual soft limit of 1024: the soft limit goes
// up as far as they need, within the hard limit. (Nothing here uses select, which could
// not take the descriptors past 1024.)
void raiseDescriptorLimit(size_t lanes) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t const need = static_cast<rlim_t>(lanes) * kDescriptorsPerLane + kOtherDescriptors;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct ParallelFetcher::Lane {
    enum State {
        Free,     // no transfer
        Running,  // an attempt in the multi
        Waiting   // for the next attempt of --retry, at retryAt
    };

    Lane() : multi(&config) {}

    KvDownloaderConfig config;
    KvMulti multi;  // on config
    std::unique_ptr<Transfer> transfer;
    State state = Free;
    bool done = false;  // the multi has ended the running attempt, with result
    int result = 0;
    double retryAt = 0;
};

ParallelFetcher::ParallelFetcher(Options const& o, std::string const& data, DumpFile& dump)
    : m_o(o), m_data(data), m_dump(dump), m_meter(!o.silent && isatty(STDERR_FILENO)) {}

ParallelFetcher::~ParallelFetcher() = default;

int ParallelFetcher::run() {
    size_t const lanes = std::min(m_o.urls.size(), static_cast<size_t>(m_o.parallelMax));
    raiseDescriptorLimit(lanes);
    for (size_t i = 0; i < lanes; ++i) m_lanes.push_back(std::make_unique<Lane>());
    showCounts();
    m_meter.start();
    for (;;) {
        bool active = false;
        for (auto const& lane : m_lanes) {
            while (lane->state == Lane::Free && m_next < m_o.urls.size()) startNext(*lane);
            active = active || lane->state != Lane::Free;
        }
        if (!active) break;
        wait();
        double const now = monotonicNow();
        for (auto const& lane : m_lanes) {
            if (lane->state == Lane::Running) {
                lane->multi.run(0);
                if (lane->done) attemptEnded(*lane);
            } else if (lane->state == Lane::Waiting && now >= lane->retryAt) {
                startAttempt(*lane);
            }
        }
    }
    m_meter.stop(m_exitCode == ExitOk);
    return m_exitCode;
}

void ParallelFetcher::startNext(Lane& lane) {
    lane.transfer = std::make_unique<Transfer>(m_o, m_data, m_dump, m_next++);
    ++m_running;
    showCounts();
    if (!lane.transfer->prepare(lane.config)) {
        finish(lane);
        return;
    }
    startAttempt(lane);
}

void ParallelFetcher::startAttempt(Lane& lane) {
    Transfer& t = *lane.transfer;
    if (!t.beginAttempt(lane.config, &m_meter)) {
        finish(lane);
        return;
    }
    lane.state = Lane::Running;
    lane.done = false;
    Lane* const l = &lane;
    lane.multi.add(t.request(), t.response(), t.sink(), t.waitTime(), [l](int result) {
        l->result = result;
        l->done = true;
    });
    // The first step (a literal address connects at once, a bad URL ends here).
    lane.multi.run(0);
    if (lane.done) attemptEnded(lane);
}

void ParallelFetcher::attemptEnded(Lane& lane) {
    Transfer& t = *lane.transfer;
    // The multi keeps no TLS reason per transfer: the message gives the result's text.
    t.endAttempt(lane.config, lane.result, "");
    double delay = 0;
    if (t.retryDelay(delay)) {
        lane.state = Lane::Waiting;
        lane.retryAt = monotonicNow() + delay;
        return;
    }
    finish(lane);
}

void ParallelFetcher::finish(Lane& lane) {
    int const code = lane.transfer->finish();
    if (code != ExitOk) m_exitCode = code;
    lane.transfer.reset();
    lane.state = Lane::Free;
    --m_running;
    ++m_ended;
    showCounts();
}

int ParallelFetcher::waitMs() const {
    int ms = -1;
    double const now = monotonicNow();
    for (auto const& lane : m_lanes) {
        int laneMs = -1;
        if (lane->state == Lane::Running) laneMs = lane->multi.getTimeoutMs();
        if (lane->state == Lane::Waiting)
            laneMs = std::max(0, static_cast<int>(std::ceil((lane->retryAt - now) * 1000)));
        if (laneMs >= 0 && (ms < 0 || laneMs < ms)) ms = laneMs;
    }
    return ms;
}

// Until a running lane's descriptor is readable or the first timer is due.
void ParallelFetcher::wait() {
    std::vector<pollfd> fds;
    for (auto const& lane : m_lanes) {
        if (lane->state != Lane::Running) continue;
        pollfd p = {};
        p.fd = lane->multi.getWaitDescriptor();
        p.events = POLLIN;
        fds.push_back(p);
    }
    ::poll(fds.data(), fds.size(), waitMs());
}

void ParallelFetcher::showCounts() {
    m_meter.setTransfers(m_ended, m_running, static_cast<int>(m_o.urls.size()));
}

}  // namespace qzget
