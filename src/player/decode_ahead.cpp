#include "player/decode_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/worker_threads.h"

namespace kl {

namespace {

struct SeekRequest {
    double seconds;
    // Guarded by the channel's mutex.
    bool taken = false;
    bool withdrawn = false;
    std::optional<Result<double>> answer;
};

constexpr const char* kClosedText = "Failed to receive seek acknowledgment: receiving on a closed channel";

// The Monkey's Audio thread tells its seeks on standard output, one whole line per write.
void print_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

struct DecodeAhead::Channel {
    std::mutex mutex;
    std::condition_variable wake;     // the thread: a command arrived
    std::condition_variable replies;  // commands: the thread answered or was primed
    std::deque<std::shared_ptr<SeekRequest>> seeks;
    bool stop = false;
    bool closed = false;  // the thread has left
    bool primed = false;
};

namespace {

class Worker {
public:
    Worker(std::unique_ptr<AudioSource> source, std::shared_ptr<DecodeAhead::Channel> channel,
           std::shared_ptr<PlaybackFeed> feed, bool exact_seek)
        : source_(std::move(source)), channel_(std::move(channel)), feed_(std::move(feed)), exact_seek_(exact_seek) {
        const size_t ch = feed_->channels;
        const size_t cap = feed_->ring.capacity();
        steady_fill_ = std::max(cap / 2 / ch * ch, ch);
        // A quarter of a second, and never more than the free half of the ring.
        const size_t quarter = static_cast<size_t>(feed_->sample_rate) * ch / 4 / ch * ch;
        prefill_ = std::clamp(quarter, ch, steady_fill_);
    }

    ~Worker() {
        {
            std::lock_guard lock(channel_->mutex);
            channel_->closed = true;
            for (auto& s : channel_->seeks) s->answer = make_error(kClosedText);
            channel_->seeks.clear();
        }
        channel_->replies.notify_all();
        feed_->thread_gone.store(true, std::memory_order_release);
    }

    void run() {
        fill_new(0, prefill_, steady_fill_);
        {
            std::lock_guard lock(channel_->mutex);
            channel_->primed = true;
        }
        channel_->replies.notify_all();

        for (;;) {
            std::shared_ptr<SeekRequest> seek;
            {
                std::unique_lock lock(channel_->mutex);
                auto commanded = [&] { return channel_->stop || !channel_->seeks.empty(); };
                if (!commanded()) {
                    if (drained()) channel_->wake.wait(lock, commanded);
                    else if (ring_at_steady_fill()) channel_->wake.wait_for(lock, std::chrono::milliseconds(10), commanded);
                }
                if (channel_->stop) return;
                if (!channel_->seeks.empty()) {
                    seek = channel_->seeks.front();
                    channel_->seeks.pop_front();
                    if (seek->withdrawn) continue;
                    seek->taken = true;
                }
            }
            if (seek) {
                handle_seek(*seek);
                continue;
            }
            step(steady_fill_);
        }
    }

private:
    bool drained() const { return at_end_ && used_ == block_.size(); }
    bool ring_at_steady_fill() const { return feed_->ring.fill() + feed_->channels > steady_fill_; }

    // One step of work: hands over more of the current block, or decodes the next one.
    // Answers false when nothing could be done.
    bool step(size_t fill_limit) {
        if (used_ < block_.size()) {
            const size_t n = feed_->ring.push(std::span<const float>(block_).subspan(used_), fill_limit);
            used_ += n;
            return n > 0;
        }
        if (at_end_) return false;
        block_.clear();
        used_ = 0;
        if (!next_block()) {
            at_end_ = true;
            feed_->end_of_stream.store(true, std::memory_order_release);
        }
        return true;
    }

    // The next block of the stream's shape, or nothing at its end; a read error ends the
    // stream as its end does.
    std::optional<AudioBlock> next_block() {
        for (;;) {
            auto block = source_->read();
            if (!block || !*block) return std::nullopt;
            // A block in another channel layout cannot join this sound; it is left out.
            if ((*block)->channels != feed_->channels) continue;
            block_.assign((*block)->samples.begin(), (*block)->samples.end());
            block_.resize(block_.size() - block_.size() % feed_->channels);  // whole frames only
            return *block;
        }
    }

    // Decodes until `amount` samples have been written since the write index `start`, the
    // file has ended, or the ring holds `fill_limit`.
    void fill_new(uint64_t start, size_t amount, size_t fill_limit) {
        while (feed_->ring.write_index() - start < amount && !drained()) {
            if (!step(fill_limit)) break;
        }
    }

    void handle_seek(SeekRequest& request) {
        Result<double> reached = reposition(request.seconds);
        if (reached) {
            // The new position goes behind what is still queued, then the queued samples are
            // dropped: the output thread never finds the ring empty in between.
            const uint64_t start = feed_->ring.write_index();
            fill_new(start, prefill_, feed_->ring.capacity());
            feed_->end_of_stream.store(drained(), std::memory_order_release);
            feed_->ring.drop_before(start);
        }
        {
            std::lock_guard lock(channel_->mutex);
            request.answer = std::move(reached);
        }
        channel_->replies.notify_all();
    }

    // Moves the source and decodes the first block of the new position into block_;
    // answers the time of its first sample.
    Result<double> reposition(double seconds) {
        const uint32_t rate = feed_->sample_rate;
        const uint16_t ch = feed_->channels;
        const StreamInfo& info = source_->info();
        if (!(seconds > 0.0)) seconds = 0.0;  // negative or not a number
        // The target sample, held to the last one of the file when the file states its length.
        const double product = seconds * rate;
        uint64_t target = product >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                            : static_cast<uint64_t>(product);
        if (exact_seek_) print_line("Background thread: received Seek to sample_index " + std::to_string(target));
        if (exact_seek_ && info.frames) target = std::min(target, *info.frames > 0 ? *info.frames - 1 : 0);
        if (auto s = source_->seek(exact_seek_ ? static_cast<double>(target) / rate : seconds); !s)
            return make_error("Failed to seek: " + s.error());
        block_.clear();
        used_ = 0;
        at_end_ = false;
        for (;;) {
            std::optional<AudioBlock> b = next_block();
            if (!b) {
                // Nothing after the landing: playback stands at the end of the file.
                at_end_ = true;
                if (exact_seek_ && info.frames) return static_cast<double>(*info.frames) / rate;
                return info.duration_secs > 0.0 ? std::min(seconds, info.duration_secs) : seconds;
            }
            if (!b->start) return exact_seek_ ? static_cast<double>(target) / rate : seconds;
            if (!exact_seek_) return b->start->seconds();
            // The source landed at the start of the block that holds the target (or before
            // it): the samples before the target are dropped, in 64-bit counts.
            const uint64_t first = b->start->frame_at(rate);
            const uint64_t frames = block_.size() / ch;
            if (first + frames <= target) continue;  // the whole block lies before the target
            const uint64_t skip = first < target ? target - first : 0;
            block_.erase(block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(skip * ch));
            print_line("Background thread: Seek succeeded, positioned at actual_sample " + std::to_string(first + skip));
            return static_cast<double>(first + skip) / rate;
        }
    }

    std::unique_ptr<AudioSource> source_;
    std::shared_ptr<DecodeAhead::Channel> channel_;
    std::shared_ptr<PlaybackFeed> feed_;
    bool exact_seek_;
    size_t steady_fill_ = 0;
    size_t prefill_ = 0;
    std::vector<float> block_;
    size_t used_ = 0;
    bool at_end_ = false;
};

}  // namespace

Result<std::unique_ptr<DecodeAhead>> DecodeAhead::start(std::unique_ptr<AudioSource> source,
                                                        std::shared_ptr<PlaybackFeed> feed, bool exact_seek) {
    auto channel = std::make_shared<Channel>();
    auto worker = std::make_shared<Worker>(std::move(source), channel, std::move(feed), exact_seek);
    auto started = spawn_detached([worker]() mutable {
        try {
            worker->run();
        } catch (...) {
            // A decoder that throws (out of memory, a library's own exception) ends this
            // thread only; the sound ends once what was handed over has been played.
        }
        worker.reset();  // releases the source and raises the feed's flag before the thread ends
    });
    if (!started) return make_error("Failed to start the decode-ahead thread: " + started.error());
    return std::unique_ptr<DecodeAhead>(new DecodeAhead(std::move(channel)));
}

DecodeAhead::~DecodeAhead() {
    {
        std::lock_guard lock(channel_->mutex);
        channel_->stop = true;
    }
    channel_->wake.notify_all();
}

bool DecodeAhead::wait_until_primed(std::chrono::milliseconds limit) {
    std::unique_lock lock(channel_->mutex);
    return channel_->replies.wait_for(lock, limit, [&] { return channel_->primed || channel_->closed; });
}

Result<double> DecodeAhead::seek(double seconds, std::chrono::milliseconds limit) {
    auto request = std::make_shared<SeekRequest>();
    request->seconds = seconds;
    std::unique_lock lock(channel_->mutex);
    if (channel_->closed) return make_error("Failed to send seek command to background thread: sending on a closed channel");
    channel_->seeks.push_back(request);
    channel_->wake.notify_all();
    if (!channel_->replies.wait_for(lock, limit, [&] { return request->answer.has_value(); })) {
        if (!request->taken) request->withdrawn = true;
        return make_error("Failed to receive seek acknowledgment: no answer within " +
                          std::to_string(limit.count()) + " ms");
    }
    return std::move(*request->answer);
}

}  // namespace kl
