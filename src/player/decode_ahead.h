// The decode-ahead thread of one source: it reads the file block by block into the
// source's ring (playback_feed.h) and serves two commands, a seek and a stop. Only this
// thread touches the file; the output thread only takes samples out of the ring.
//
// - Filling: the thread keeps the ring about half full (two seconds of audio for a ring
//   of four) and polls every 10 ms while it is; at the end of the file it waits for a
//   command, so that a later seek can play again.
// - Seek: the thread moves its source, decodes the new position into the free half of the
//   ring behind the samples still queued, then drops those older samples in one step. The
//   output thread plays the old position until that step and the new one right after it,
//   with no gap between the two and no wait.
// - The command that asks for a seek waits for the answer (the time where playback goes
//   on) for a bounded time. A seek the thread has not taken when the wait gives up is
//   withdrawn; one it has already taken still lands, later.
// - Stop, or the source being released, ends the thread at its next check; a thread that
//   leaves for any reason raises the feed's flag, so the sound ends once it has played
//   what was handed over.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "media/audio_source.h"
#include "player/playback_feed.h"

namespace kl {

class DecodeAhead {
public:
    // Starts the thread (detached: it ends on its own) over the source and the feed. With
    // `exact_seek` a seek lands on the very sample asked for (the samples before it in the
    // block where the source landed are dropped); without, on the point the source landed
    // on, at or before it.
    static Result<std::unique_ptr<DecodeAhead>> start(std::unique_ptr<AudioSource> source,
                                                      std::shared_ptr<PlaybackFeed> feed, bool exact_seek);
    ~DecodeAhead();  // asks the thread to stop; does not wait for it
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Waits until the first quarter second (or the whole of a shorter file) is in the ring,
    // or the thread has gone, for at most `limit`; false when the time ran out.
    bool wait_until_primed(std::chrono::milliseconds limit);
    // The time where playback goes on, or why the seek did not happen.
    Result<double> seek(double seconds, std::chrono::milliseconds limit);

    struct Channel;

private:
    explicit DecodeAhead(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel> channel_;
};

}  // namespace kl
