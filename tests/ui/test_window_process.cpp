// The application started with a display (Xvfb): the window shows the start page, and SIGTERM
// closes it through the close handler.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_client.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Standard deviation of the screen's pixels: a blank screen is 0.
double screen_variation(const fs::path& png) {
    // The && keeps a failed capture from measuring a picture left by an earlier attempt: convert
    // does not run, nothing is printed and fgets returns null.
    const std::string command = "import -window root " + png.string() + " 2>/dev/null && convert " + png.string() +
                                " -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // A failure to start or read the command gives 0, the same as a blank screen, so the caller
    // simply tries again.
    if (pipe == nullptr) return 0;
    char buffer[64] = {0};
    const bool read = fgets(buffer, sizeof buffer, pipe) != nullptr;
    pclose(pipe);
    return read ? std::atof(buffer) : 0;
}

TEST(WindowProcess, WindowShowsTheStartPageAndClosesOnSigterm) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    corvane::testing::TempDir home;
    const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
    corvane::testing::ChildProcess app(
        {binary.string()}, {{"HOME", home.path().string()}, {"LOCALAPPDATA", (home.path() / "local").string()}});
    auto line = app.wait_for_line("Backend arrancando en http://127.0.0.1:", 60s);
    ASSERT_TRUE(line.has_value()) << app.output();

    const fs::path shot = fs::path(CORVANE_TEST_BINARY_DIR) / "window_start_page.png";
    double variation = 0;
    // The backend's line can appear before the page is drawn, so the screen is sampled up to 60
    // times, half a second apart. That allows at least 30 seconds, and the loop ends as soon as
    // the variation reaches 0.02.
    for (int attempt = 0; attempt < 60 && variation < 0.02; ++attempt) {
        std::this_thread::sleep_for(500ms);
        variation = screen_variation(shot);
    }
    EXPECT_GT(variation, 0.02) << "the window never showed the page";
    EXPECT_TRUE(fs::exists(home.path() / "local" / "CorvaneBacktester" / "webview")) << "persistent web-view profile";

    // The signal must lead to an orderly end: exit code 0 within 30 seconds.
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
    EXPECT_EQ(app.output().find("icono de la app no encontrado"), std::string::npos);
}

}  // namespace
