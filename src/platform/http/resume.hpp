#pragma once
// Reads that survive a lost connection: retried after a back-off, resuming
// from where they stopped.
#include <cstdint>
#include <functional>

#include "platform/http/http.hpp"

namespace tarrow::platform::http {

// Lost connections in a row, without a byte gained, that a read survives.
inline constexpr int kResumeTries = 3;
// The first back-off after a lost connection (seconds); it doubles after each.
inline constexpr double kResumePause = 0.5;

// Runs `attempt` until it returns. An attempt that fails with a lost
// connection (isLostConnection) is retried with exponential back-off, up to
// kResumeTries times in a row; an attempt that gained bytes before it failed
// resets the count and the back-off. `held` counts the bytes kept so far:
// the attempt asks for what follows them and adds what arrives, also when it
// then fails. Any other failure, or the last lost connection, passes on.
// Only for idempotent requests: reads, and queries that change nothing.
void resumeAfterLostConnection(const std::function<void(std::uint64_t& held)>& attempt);

// A read of a stretch of `length` bytes into the caller's buffer
// (Request::into) that goes on after a lost connection from where it stopped.
struct ResumedRead {
    Response answer;            // the last answer, to the bytes from `before` on
    std::uint64_t before = 0;   // bytes of the stretch that came before it
    bool complete = false;      // every byte came before a connection was lost: no answer
};
// `ask(offset)` sends the request for the stretch's bytes from `offset` on.
ResumedRead readResuming(std::uint64_t length, const std::function<Response(std::uint64_t offset)>& ask);

// A download into `file` that goes on after a lost connection from where it
// stopped: `attempt` sends its requests with Client::download(request, file)
// and returns once the body is whole.
void downloadResuming(PartialDownload& file, const std::function<void()>& attempt);

}  // namespace tarrow::platform::http
