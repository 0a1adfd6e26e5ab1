// The real window on a virtual display: a page served from loopback drives every bridge
// operation, a page of another origin tries to, and the window closes through the bridge.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/shell/error_dialog.hpp"
#include "corvane_backtester/ui/shell/native_window.hpp"
#include "loopback_http_server.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::test::LoopbackHttpServer;
using namespace corvane::ui::shell;
using namespace std::chrono_literals;

namespace {

// Limit for each single wait. The driver thread makes up to four in a row, so a run where they all
// expire takes about 6 minutes.
constexpr auto kGenerous = std::chrono::seconds(90);

// What the page saves; the page embeds it as a JSON string literal.
const std::string kExportText = "fecha;símbolo;resultado\r\n2024-01-02;EURUSD;+12,5 €\nñ—€ \"comillas\"\n";

// Builds the app page by splicing two values into raw HTML: the frame's address and the export
// text, whose JSON dump is also a valid JavaScript string. On load the script awaits the bridge
// calls one by one and posts its findings last, so the arrival of /results means they have all
// been answered. finish() is not called by the page; the test runs it later to close the window.
std::string app_page(const std::string& foreign_frame_url) {
    return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvane prueba</title></head>
<body style="margin:0;background:#1f6feb;color:#fff;font:32px sans-serif">
<h1>Corvane Backtester</h1>
<a id="outside" href="https://outside.example/docs">documentación</a>
<iframe id="foreign" src=")HTML" +
           foreign_frame_url + R"HTML("></iframe>
<script>
async function report(path, data) {
  await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(data)});
}
async function runAll() {
  const bridge = window.corvaneBridge;
  const r = {has_bridge: typeof bridge === 'object' && bridge !== null};
  r.saved = await bridge.save_text_file()HTML" +
           ojson(kExportText).dump() + R"HTML(, 'operaciones.csv');
  r.opened = await bridge.open_external_url('https://corvane.example/ayuda?tema=datos');
  r.refused = await bridge.open_external_url('javascript:alert(1)');
  r.update = await bridge.apply_update_and_restart('/etc/passwd');
  r.replaced = (function () { try { window.corvaneBridge = null; } catch (e) {} return window.corvaneBridge === bridge; })();
  localStorage.setItem('corvane-preferencias', JSON.stringify({tema: 'oscuro'}));
  document.cookie = 'corvane_prueba=1; max-age=3600; path=/';
  document.getElementById('outside').click();
  r.origin = window.location.origin;
  await report('/results', r);
}
window.addEventListener('load', function () {
  runAll().catch(function (e) { report('/results', {error: String(e && e.message || e)}); });
});
function finish() { return window.corvaneBridge.close_app(); }
</script></body></html>)HTML";
}

// Served from another origin inside the app's page: it must not reach the host.
const std::string kForeignFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
const r = {has_bridge: typeof window.corvaneBridge !== 'undefined', has_channel: false, posted: false};
try {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  r.has_channel = !!channel;
  if (channel) {
    channel.postMessage(JSON.stringify({token: '', id: 1, op: 'open_external_url', args: ['https://intruso.example/canal']}));
    channel.postMessage(JSON.stringify({id: 2, op: 'close_app', args: []}));
    r.posted = true;
  }
} catch (e) { r.channel_error = String(e); }
try {
  window.parent.corvaneBridge.open_external_url('https://intruso.example/padre');
  r.parent_reachable = true;
} catch (e) { r.parent_reachable = false; }
fetch('/frame-results', {method: 'POST', body: JSON.stringify(r)});
</script></body></html>)HTML";

class ScratchDir {
public:
    ScratchDir() : path_(fs::temp_directory_path() / ("corvane-window-" + corvane::common::random_hex12())) {
        // The random name keeps parallel or repeated runs apart, so each starts with an empty
        // profile.
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Looks for a non-empty regular file at any depth. The web view may be changing the tree during
// the walk, so opening and advancing report through ec instead of throwing; such an error ends the
// walk with false, and the caller asks again.
bool holds_a_file(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && it->file_size(ec) > 0) return true;
    }
    return false;
}

// A file that cannot be opened gives an empty string, which the size check on the screenshot then
// rejects.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NativeWindowTest, PageUsesEveryBridgeOperationAndClosesTheWindow) {
    ASSERT_TRUE(display_available());
    ScratchDir scratch;
    LoopbackHttpServer app_server("127.0.0.1");
    // A second loopback address gives the frame another host and so another origin, with no need
    // for name lookup.
    LoopbackHttpServer foreign_server("127.0.0.2");
    foreign_server.serve("/frame", "text/html; charset=utf-8", kForeignFrame);
    app_server.serve("/", "text/html; charset=utf-8", app_page(foreign_server.base_url() + "/frame"));

    // Not created here on purpose: the window must make the folder together with its missing
    // parents, which is checked at the end.
    const fs::path profile = scratch.path() / "CorvaneBacktester" / "webview";
    const fs::path export_target = scratch.path() / "exportes" / "operaciones.csv";
    fs::create_directories(export_target.parent_path());
    const fs::path screenshot = fs::path(CORVANE_TEST_BINARY_DIR) / "tests" / "shell" / "artifacts" / "window.png";
    fs::create_directories(screenshot.parent_path());
    // The artifacts folder outlives the run, so an old screenshot could otherwise pass for a new
    // one.
    fs::remove(screenshot);

    WindowOptions options;
    options.title = "Corvane Backtester";
    options.url = app_server.base_url() + "/";
    options.fullscreen = false;
    options.profile_dir = profile;
    const fs::path icon = fs::path(CORVANE_TEST_SOURCE_DIR) / "corvane_backtester/ui/frontend/assets/app_icon.ico";
    if (fs::exists(icon)) options.icon = icon;

    // Built without hooks because of a circle: the window needs the api, and the platform hooks
    // come from the window. set_hooks() closes it before run() starts the page.
    JsApi api;
    std::atomic<int> closing_calls{0};
    std::mutex closed_mutex;
    std::condition_variable closed_signal;
    bool closed = false;
    // Counts how often the closing callback runs and wakes the driver. The flag is set under the
    // mutex, so a close that comes before the driver starts waiting is not missed.
    NativeWindow window(options, api, [&] {
        ++closing_calls;
        std::lock_guard<std::mutex> lock(closed_mutex);
        closed = true;
        closed_signal.notify_all();
    });

    // Only the platform effects that would leave this machine or need a person are replaced.
    std::vector<std::string> default_names;
    std::vector<std::string> opened;
    std::vector<std::string> installer_texts;
    bool launched = false;
    // Starting from the window's own hooks keeps close_window real, so close_app is tested against
    // the actual window.
    JsApiHooks hooks = window.platform_hooks();
    ASSERT_TRUE(hooks.choose_save_path && hooks.open_uri && hooks.close_window);
    hooks.choose_save_path = [&](const std::string& name) -> std::optional<fs::path> {
        default_names.push_back(name);
        return export_target;
    };
    hooks.open_uri = [&](const std::string& url) {
        opened.push_back(url);
        return true;
    };
    // Refuses every installer path, so the page must get the error answer and launch_installer
    // must stay unused.
    hooks.resolve_installer_path = [&](const std::string& text) -> std::optional<fs::path> {
        installer_texts.push_back(text);
        return std::nullopt;
    };
    hooks.launch_installer = [&](const fs::path&) { launched = true; };
    api.set_hooks(hooks);

    std::optional<std::string> results;
    std::optional<std::string> frame_results;
    std::optional<bool> snapshot_ok;
    bool closed_by_page = false;
    // run() keeps this thread busy until the window closes, so the steps that wait for the page
    // need a thread of their own. They go in order: page results, frame results, snapshot, then
    // the close.
    std::thread driver([&] {
        results = app_server.wait_for_post("/results", kGenerous);
        frame_results = foreign_server.wait_for_post("/frame-results", kGenerous);
        if (results) {
            std::promise<bool> shot;
            auto shot_done = shot.get_future();
            window.save_snapshot_png(screenshot, [&shot](bool ok) { shot.set_value(ok); });
            // Left empty if the snapshot never reports, which differs from a reported false; the
            // check at the end accepts only true.
            if (shot_done.wait_for(kGenerous) == std::future_status::ready) snapshot_ok = shot_done.get();
            // The close is asked for from inside the page, so it takes the whole way through the
            // bridge. window.close() below is only the fallback.
            window.evaluate_script("finish();");
            std::unique_lock<std::mutex> lock(closed_mutex);
            closed_by_page = closed_signal.wait_for(lock, kGenerous, [&] { return closed; });
        }
        // Whatever went wrong above, never leave the loop running.
        if (!closed_by_page) window.close();
    });
    window.run();
    // Joined before the checks because the driver writes the results and flags without a lock.
    driver.join();

    ASSERT_TRUE(results.has_value()) << "the page never reported";
    const ojson r = ojson::parse(*results);
    // A rejected call in runAll() is posted as an object with an error field, so it is reported
    // here with its text and not as a list of missing values.
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["has_bridge"], true);
    EXPECT_EQ(r["origin"], app_server.base_url());
    EXPECT_EQ(r["saved"], true);
    EXPECT_EQ(r["opened"], true);
    EXPECT_EQ(r["refused"], false);
    EXPECT_EQ(r["update"], ojson::parse(R"({"ok": false, "error": "Ruta de instalador no válida."})"));
    // True means that the bridge object was still the same after the page assigned null to it, so
    // the assignment had no effect.
    EXPECT_EQ(r["replaced"], true);

    EXPECT_EQ(default_names, std::vector<std::string>{"operaciones.csv"});
    // Compares the saved bytes with the original text after its trip through the page, including
    // the CRLF, the quotes and the multi-byte characters.
    EXPECT_EQ(corvane::common::read_file(export_target), kExportText);
    EXPECT_EQ(installer_texts, std::vector<std::string>{"/etc/passwd"});
    EXPECT_FALSE(launched);

    // The page's own link went to the system browser and the window stayed on the app.
    EXPECT_EQ(opened,
              (std::vector<std::string>{"https://corvane.example/ayuda?tema=datos", "https://outside.example/docs"}));

    ASSERT_TRUE(frame_results.has_value()) << "the foreign frame never reported";
    const ojson f = ojson::parse(*frame_results);
    // The frame also tries to post messages to the host directly. Had they worked, its addresses
    // would show up in opened, which is compared as a whole above.
    EXPECT_EQ(f["has_bridge"], false);
    EXPECT_EQ(f["parent_reachable"], false);

    // Set only when the closing callback ran within the limit, before the fallback close() could
    // be called.
    EXPECT_TRUE(closed_by_page) << "close_app did not close the window";
    EXPECT_EQ(closing_calls.load(), 1);

    ASSERT_EQ(snapshot_ok, std::optional<bool>(true));
    const std::string png = read_bytes(screenshot);
    // The signature takes 8 bytes, then the first chunk's length and type 4 each, so width starts
    // at 16 and height at 20, ending at byte 24.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes, highest first: 00 00 04 00 gives 1024. The casts matter because a plain
    // char may be signed, and a byte above 127 would spread its sign over the higher bits.
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_GT(be32(16), 0u);  // IHDR width
    EXPECT_GT(be32(20), 0u);  // IHDR height

    // The persistent profile: created with its parents and filled by the web view.
    EXPECT_TRUE(fs::is_directory(profile));
    bool filled = holds_a_file(profile);
    // Up to 300 pauses of 100 ms, so about 30 seconds at most; the loop ends as soon as a file
    // with content appears.
    for (int i = 0; i < 300 && !filled; ++i) {
        std::this_thread::sleep_for(100ms);  // the web view's storage processes write on their own time
        filled = holds_a_file(profile);
    }
    EXPECT_TRUE(filled) << "no web-view data under " << profile;
}

}  // namespace
