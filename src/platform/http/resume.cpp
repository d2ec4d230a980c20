#include "platform/http/resume.hpp"

#include "platform/http/http.hpp"
#include "platform/tasks.hpp"

namespace tarrow::platform::http {

void resumeAfterLostConnection(const std::function<void(std::uint64_t& held)>& attempt) {
    std::uint64_t held = 0;
    int lost = 0;
    double pause = kResumePause;
    for (;;) {
        const std::uint64_t before = held;
        try {
            attempt(held);
            return;
        } catch (const TransportError& e) {
            if (!isLostConnection(e.code)) throw;
            if (held > before) {
                lost = 0;
                pause = kResumePause;
            }
            if (++lost > kResumeTries) throw;
        }
        sleepFor(pause);
        pause *= 2;
    }
}

ResumedRead readResuming(std::uint64_t length, const std::function<Response(std::uint64_t offset)>& ask) {
    ResumedRead out;
    resumeAfterLostConnection([&](std::uint64_t& held) {
        out.before = held;
        if (held >= length) {
            out.complete = true;
            return;
        }
        try {
            out.answer = ask(held);
        } catch (const TransportError& e) {
            held += e.received;
            throw;
        }
    });
    return out;
}

void downloadResuming(PartialDownload& file, const std::function<void()>& attempt) {
    resumeAfterLostConnection([&](std::uint64_t& held) {
        try {
            attempt();
        } catch (const TransportError&) {
            held = file.size();
            throw;
        }
    });
}

}  // namespace tarrow::platform::http
