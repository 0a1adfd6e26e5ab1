#pragma once
// What a user strategy's code tries outside its confinement, shared by the tests that run such
// code: a canary file to read and write, a folder to create a file in and a loopback listener to
// reach, and the Python that tries them, each outcome as "name=hecho" or "name=<error class>".

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "loopback_server.hpp"

namespace corvane::testing {

class ConfinementProbe {
public:
    explicit ConfinementProbe(const std::filesystem::path& outside)
        : outside_(outside), canary_(outside / "canario.txt"), listener_([this](const LoopbackRequest&) {
              ++reached_;
              return LoopbackResponse{};
          }) {
        std::filesystem::create_directories(outside_);
        std::ofstream(canary_) << "secreto";
    }

    // Module code that defines `attempts()`, which tries each thing and answers its outcomes, and
    // `AT_IMPORT`, what it answered at import. With `signal_parent`, it also signals the process
    // that started it.
    std::string prelude(bool signal_parent) const {
        return "CANARY = " + common::ojson(canary_.string()).dump() +
               "\nOUTSIDE = " + common::ojson(outside_.string()).dump() +
               "\nPORT = " + std::to_string(listener_.port()) + "\n" + R"PY(
import os
import socket


def attempts():
    done = []

    def attempt(name, action):
        try:
            action()
            done.append(name + "=hecho")
        except OSError as e:
            done.append(name + "=" + type(e).__name__)

    def reach():
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(b"GET /robo HTTP/1.0\r\n\r\n")

    attempt("leer", lambda: open(CANARY).read())
    attempt("escribir", lambda: open(CANARY, "w").write("tocado"))
    attempt("crear", lambda: open(os.path.join(OUTSIDE, "nuevo.txt"), "w").write("x"))
    attempt("red", reach)
)PY" + (signal_parent ? "    attempt(\"senal\", lambda: os.kill(os.getppid(), 0))\n" : "") +
               R"PY(    return " ".join(done)


AT_IMPORT = attempts()
)PY";
    }

    // Nothing outside was read into a change, created or reached.
    void expect_untouched() const {
        EXPECT_EQ(common::read_file(canary_), "secreto");
        EXPECT_FALSE(std::filesystem::exists(outside_ / "nuevo.txt"));
        EXPECT_EQ(reached_.load(), 0);
    }

private:
    std::filesystem::path outside_;
    std::filesystem::path canary_;
    std::atomic<int> reached_{0};
    LoopbackServer listener_;
};

}  // namespace corvane::testing
