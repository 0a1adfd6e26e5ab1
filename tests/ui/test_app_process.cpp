// The application binary started for real, as the installed application in a temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "http_client.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::TempDir;

namespace {

// The tests look for the application's folders under `local` in the temporary home, which is what
// LOCALAPPDATA names here. `home` has to outlive the process started with this environment.
std::map<std::string, std::string> isolated_env(const TempDir& home) {
    return {{"HOME", home.path().string()},
            {"LOCALAPPDATA", (home.path() / "local").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent would then pass by itself, so pair it with one for text that must be there.
std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Holds 127.0.0.1:port for the test's lifetime. Another program holding it when the test starts
// is no stand-in: it may let go before the application looks (another test's application, which
// takes the same preferred port), so the blocker waits, bounded, until it holds the port itself.
class PortBlocker {
public:
    // Failure to take the port does not throw: the constructor returns after two minutes at the
    // latest, and the caller has to ask held() before relying on it.
    explicit PortBlocker(unsigned short port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!held_ && std::chrono::steady_clock::now() < deadline) {
            // listen() runs only when bind() succeeded, and both must succeed for the port to
            // count as held. With 50 ms between attempts, the deadline allows roughly 2400 of
            // them.
            held_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
            if (!held_) std::this_thread::sleep_for(50ms);
        }
    }
    ~PortBlocker() { close(fd_); }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

TEST(AppProcess, HeadlessStartServesHealthAndStopsCleanlyOnSigterm) {
    TempDir home;
    // Declared before the application's process, so it is destroyed after it: the port stays taken
    // for as long as the application runs.
    PortBlocker preferred_port_taken(48123);
    ASSERT_TRUE(preferred_port_taken.held()) << "another program kept 127.0.0.1:48123 for two minutes";
    const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
    ChildProcess app({binary.string(), "--headless"}, isolated_env(home));

    auto line = app.wait_for_line("Backend arrancando en http://127.0.0.1:", 60s);
    ASSERT_TRUE(line.has_value()) << app.output();
    // The port is known only from the startup line, since the application has to pick another than
    // the preferred one.
    const int port = corvane::testing::port_from_startup_line(*line);
    EXPECT_NE(port, 48123) << "the preferred port is taken, another one must be used";
    EXPECT_GT(port, 0);

    auto health = corvane::testing::http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos);

    // The application's own pipes (the one its signal handlers wake it through among them) are
    // close-on-exec: nothing it starts can write into them.
    // What it inherited from this test is not its own.
    std::set<std::string> inherited;
    // A pipe's link target, such as "pipe:[81234]", is the same in every process that holds it,
    // while descriptor numbers differ. The targets are therefore what can be compared between this
    // process and the application.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        inherited.insert(fs::read_symlink(entry.path(), ec).string());
    }
    const fs::path fds = "/proc/" + std::to_string(app.pid()) + "/fd";
    int pipes = 0;
    for (const auto& entry : fs::directory_iterator(fds)) {
        const std::string fd = entry.path().filename().string();
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // Descriptors 0 to 2 are the standard streams. An unreadable link leaves `target` empty,
        // so it is skipped here too.
        if (std::stoi(fd) <= 2 || !target.starts_with("pipe:") || inherited.contains(target)) continue;
        ++pipes;
        std::ifstream info("/proc/" + std::to_string(app.pid()) + "/fdinfo/" + fd);
        std::string key, flags;
        // Each fdinfo line is a key and a value. After "pos: 0" the loop goes on; at "flags:
        // 02004000" it stops, with the value still in `flags`.
        while (info >> key >> flags && key != "flags:") {
        }
        // The kernel prints the flags in octal, hence base 8. With O_CLOEXEC as octal 02000000, a
        // value of 02004000 has the bit and 04000 does not.
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "pipe on fd " << fd;
    }
    // Descriptors are counted, not distinct pipes, so the two ends of one pipe make 2. Without
    // this minimum, a loop that found no pipe would pass unnoticed.
    EXPECT_GE(pipes, 2);

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(30s), 0) << app.output();

    const fs::path log_file = home.path() / "local" / "CorvaneBacktester" / "logs" / "corvane.log";
    // Read only after the process has ended, so that what it logs while stopping is included.
    const std::string log = read_all(log_file);
    EXPECT_NE(log.find("Log de esta ejecución: " + log_file.string()), std::string::npos) << log;
    EXPECT_NE(log.find("Backend arrancando en http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);
    EXPECT_EQ(log.find("Sesiones guardadas al cerrar"), std::string::npos) << "no live session, nothing saved";
    // The web-view profile is only for the window; a headless run makes no data folders.
    EXPECT_FALSE(fs::exists(home.path() / "local" / "CorvaneBacktester" / "data"));
}

TEST(AppProcess, LegacyFolderIsMovedOnceAndTheMoveIsLogged) {
    TempDir home;
    const fs::path legacy = home.path() / "local" / "PellamBacktester";
    fs::create_directories(legacy / "sessions");
    // A file inside a subfolder shows that the contents came along, not just the top folder's
    // name.
    std::ofstream(legacy / "sessions" / "keep.json") << "{}";
    const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
    ChildProcess app({binary.string(), "--headless"}, isolated_env(home));
    // The signal is sent only once startup has got this far, and the checks on the folders wait
    // for the exit.
    ASSERT_TRUE(app.wait_for_line("Backend arrancando en", 60s).has_value()) << app.output();
    app.send_signal(SIGINT);
    EXPECT_EQ(app.wait_exit(30s), 0);

    const fs::path moved = home.path() / "local" / "CorvaneBacktester";
    EXPECT_TRUE(fs::exists(moved / "sessions" / "keep.json"));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_NE(app.output().find("Carpeta de datos migrada del nombre anterior del producto (PellamBacktester) a " +
                                moved.string()),
              std::string::npos)
        << app.output();
}

// The help and a refused argument end the program before the shell starts: no server, no log.
TEST(AppProcess, TheHelpAndUnknownArgumentsEndBeforeTheShellStarts) {
    TempDir home;
    const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string refusal;  // the first line on standard error; empty for the help
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--ayuda"}, 2, "Argumento desconocido: --ayuda"},
        {{"--headless", "extra", "--port=1"}, 2, "Argumentos desconocidos: extra --port=1"},
    };
    const fs::path out_file = home.path() / "stdout.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // The shell takes the binary as $0 and the case's arguments as "$@", so they need no
        // quoting of their own. Standard output goes to the file, which each case truncates,
        // leaving standard error apart in app.output(). Because of exec, the exit code is the
        // program's own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"" + out_file.string() + "\"",
                                         binary.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess app(argv, isolated_env(home));
        EXPECT_EQ(app.wait_exit(30s), c.rc) << app.output();
        const std::string out = read_all(out_file);
        // The same usage text is expected on standard output when help was asked for, and on
        // standard error after a refusal.
        const std::string& usage = c.refusal.empty() ? out : app.output();
        EXPECT_TRUE(usage.find("Uso: corvane_backtester [OPCIONES]") != std::string::npos) << usage;
        EXPECT_NE(usage.find("--headless"), std::string::npos) << usage;
        EXPECT_NE(usage.find("Muestra esta ayuda y termina"), std::string::npos) << usage;
        if (c.refusal.empty()) {
            EXPECT_EQ(app.output(), "");
        } else {
            // The refusal must be the very first line, with the usage after it. In the last case
            // it lists `extra` and `--port=1` but not `--headless`, which is a known option.
            EXPECT_TRUE(app.output().starts_with(c.refusal + "\n")) << app.output();
            EXPECT_EQ(out, "");
        }
    }
    // All the cases share one home, so this single check at the end covers every run.
    EXPECT_FALSE(fs::exists(home.path() / "local" / "CorvaneBacktester")) << "the shell never started";
}

TEST(AppProcess, UnknownWorkerTaskIsRefused) {
    TempDir home;
    const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
    ChildProcess worker({binary.string(), "--worker", "nothing"}, isolated_env(home));
    // The exit code is the same 2 that refused arguments give.
    EXPECT_EQ(worker.wait_exit(30s), 2);
    EXPECT_FALSE(fs::exists(home.path() / "local" / "CorvaneBacktester")) << "a worker never reaches the shell";
}

}  // namespace
