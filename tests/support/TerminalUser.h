#pragma once

// A user at a pseudo-terminal for the terminal dialog backend: the backend reads and writes
// the terminal's own end (log lines go there too), and a thread of the test reads what it
// prints and types each answer once its text has appeared after the previous one.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "fxplug/Dialogs.h"

namespace Vek::Test {

class TerminalUser {
public:
    struct Answer {
        std::string after; // typed once this text has been printed
        std::string type;
    };

    explicit TerminalUser(std::initializer_list<Answer> answers) : answers_(answers) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const char *name = ptsname(master_);
        terminal_ = name ? open(name, O_RDWR | O_NOCTTY) : -1;
        if (terminal_ < 0)
            return;
        out_ = fdopen(dup(terminal_), "w");
        backend_ = std::make_shared<Fx::TerminalDialogBackend>(terminal_, out_, std::function<bool()>{}, out_);
        Fx::setDialogBackend(backend_);
        reader_ = std::thread([this] { read(); });
    }
    ~TerminalUser() {
        finish();
        if (out_)
            std::fclose(out_);
        if (terminal_ >= 0)
            close(terminal_);
        if (master_ >= 0)
            close(master_);
    }
    TerminalUser(const TerminalUser &) = delete;
    TerminalUser &operator=(const TerminalUser &) = delete;

    bool ok() const { return backend_ != nullptr; }

    // Takes the backend away (it writes what it held back), then reads what is left and
    // answers everything the terminal showed.
    std::string finish() {
        if (backend_) {
            Fx::setDialogBackend(nullptr);
            backend_.reset();
        }
        if (reader_.joinable()) {
            // Whatever is still on its way is read before the reader stops.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop_ = true;
            reader_.join();
        }
        return output();
    }
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    std::size_t answersLeft() const {
        std::lock_guard lock(mutex_);
        return answers_.size() - next_;
    }

private:
    void read() {
        std::size_t from = 0;
        // A dialog that never asks what the test expects is closed by the end of input, so
        // that the test fails instead of waiting for ever.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool gaveUp = false;
        while (!stop_) {
            if (!gaveUp && next_ < answers_.size() && std::chrono::steady_clock::now() > giveUp) {
                gaveUp = true;
                if (write(master_, "\n\x04", 2) != 2)
                    std::abort();
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            std::lock_guard lock(mutex_);
            output_.append(buffer, std::size_t(n));

            while (next_ < answers_.size()) {
                const std::size_t at = output_.find(answers_[next_].after, from);
                if (at == std::string::npos)
                    break;
                from = at + answers_[next_].after.size();
                const std::string &type = answers_[next_++].type;
                if (write(master_, type.data(), type.size()) != ssize_t(type.size()))
                    std::abort();
            }
        }
    }

    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    int master_ = -1, terminal_ = -1;
    std::FILE *out_ = nullptr;
    std::shared_ptr<Fx::TerminalDialogBackend> backend_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string output_;
};

// The bytes of a terminal's output that are neither printable ASCII nor a line break.
inline std::string unprintable(const std::string &output) {
    std::string found;
    for (char c : output) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\r' && byte != '\n' && (byte < 0x20 || byte > 0x7E))
            found += c;
    }
    return found;
}

} // namespace Vek::Test
