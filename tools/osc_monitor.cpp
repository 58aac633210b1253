// Stands in for VRChat's OSC input: shows the latest value of every avatar parameter that
// arrives, live in a terminal, or as one plain snapshot for scripts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>
#include <ip/TimerListener.h>
#include <ip/UdpSocket.h>

#include "platform/shutdown_signal.h"
#include "platform/terminal.h"
#include "tools/osc_monitor_order.h"
#include "tools/parameter_board.h"
#include "tools/tool_options.h"

namespace bridge::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: osc_monitor [options]\n"
    "Listens for OSC on 127.0.0.1, as VRChat does, and shows the latest value of every\n"
    "parameter. In a terminal the view refreshes live; otherwise, or with --once, it waits for\n"
    "the first bundle, prints one plain snapshot and exits.\n"
    "  --port P        UDP port to listen on (default 9000, VRChat's)\n"
    "  --once          print one snapshot after the first bundle and exit\n"
    "  --timeout S     longest wait for that bundle (default 10); exit code 1 when it passes\n"
    "  --seconds S     end the live view after S seconds (default: at Ctrl-C)\n"
    "  --only PREFIX   show only parameters whose name starts with PREFIX, such as v2/ for the\n"
    "                  Unified Expressions or /tracking/ for VRChat's native inputs\n"
    "  --help          this text\n"
    "Exit codes: 0 done, 1 no bundle in time, 2 bad option or port in use.\n";

constexpr int kRefreshMilliseconds = 100;

struct Options {
    int port = 9000;
    bool once = false;
    double timeoutSeconds = 10;
    std::optional<double> seconds;
    std::string only;
};

std::optional<Options> ParseOptions(int argc, char** argv, int& exitCode) {
    Options options;
    OptionWalker walker(argc, argv);
    exitCode = 2;
    while (walker.Next()) {
        const std::string_view name = walker.Name();
        bool valid = true;
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return std::nullopt;
        } else if (name == "--once") {
            options.once = true;
        } else if (name == "--port") {
            const auto port = ParseNumber(walker.Value(), 1, 65535);
            options.port = port.value_or(0);
            valid = port.has_value();
        } else if (name == "--timeout") {
            const auto timeout = ParseNumber(walker.Value(), 0.0, 1e6);
            options.timeoutSeconds = timeout.value_or(0);
            valid = timeout.has_value();
        } else if (name == "--only") {
            options.only = walker.Value();
            valid = !options.only.empty();
        } else if (name == "--seconds") {
            options.seconds = ParseNumber(walker.Value(), 0.0, 1e9);
            valid = options.seconds.has_value();
        } else {
            std::fprintf(stderr, "osc_monitor: unknown option %.*s\n%s",
                         static_cast<int>(name.size()), name.data(), kUsage);
            return std::nullopt;
        }
        if (!valid) {
            std::fprintf(stderr, "osc_monitor: %.*s needs a valid value (see --help)\n",
                         static_cast<int>(name.size()), name.data());
            return std::nullopt;
        }
    }
    return options;
}

void PrintSnapshot(const ParameterBoard& board) {
    std::printf("bundles %llu, last bundle %d bytes, parameters %zu, malformed %llu\n",
                static_cast<unsigned long long>(board.Bundles()), board.LastBundleSize(),
                board.Parameters().size(), static_cast<unsigned long long>(board.Malformed()));
    for (const Parameter* parameter : InDisplayOrder(board.Parameters())) {
        std::printf("%s %s\n", parameter->name.c_str(), parameter->Exact().c_str());
    }
}

// Draws the board as a grid of name, value and bar cells, column by column, as wide and tall as
// the terminal; bars shrink and long names are cut before rows are left out.
class LiveView {
public:
    explicit LiveView(int port) : port_(port) {
        std::fputs("\x1b[?25l\x1b[2J", stdout);  // hide the cursor, clear the screen
        std::fflush(stdout);
    }
    ~LiveView() {
        std::fputs("\x1b[?25h\n", stdout);
        std::fflush(stdout);
    }
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    void Draw(const ParameterBoard& board, Clock::time_point now) {
        UpdateRate(board, now);
        const platform::TerminalSize terminal = platform::StandardOutputSize();
        std::string screen = "\x1b[H";
        char line[256];
        std::snprintf(line, sizeof line,
                      "127.0.0.1:%d  %.1f bundles/s  last %d bytes  malformed %llu  "
                      "%zu parameters",
                      port_, bundlesPerSecond_, board.LastBundleSize(),
                      static_cast<unsigned long long>(board.Malformed()),
                      board.Parameters().size());
        AddLine(screen, line, terminal.columns);
        AddLine(screen,
                board.Bundles() == 0
                    ? "waiting for OSC bundles (is the bridge running?)  Ctrl-C ends"
                    : "Ctrl-C ends",
                terminal.columns);
        AddLine(screen, "", terminal.columns);
        DrawGrid(screen, InDisplayOrder(board.Parameters()), terminal);
        screen += "\x1b[J";  // clear whatever an earlier, longer screen left below
        std::fwrite(screen.data(), 1, screen.size(), stdout);
        std::fflush(stdout);
    }

private:
    static constexpr int kHeaderRows = 3;
    static constexpr int kGap = 2;

    struct Layout {
        int nameWidth, barWidth, columns, rows;
    };

    static void AddLine(std::string& screen, std::string_view text, int columns) {
        screen.append(text.substr(0, static_cast<std::size_t>(std::max(columns, 1))));
        screen += "\x1b[K\n";  // clear the rest of the line
    }

    static int ValueWidth(const std::vector<const Parameter*>& parameters) {
        std::size_t width = 6;
        for (const Parameter* p : parameters) width = std::max(width, p->Short().size());
        return static_cast<int>(std::min<std::size_t>(width, 16));
    }

    static Layout ChooseLayout(const std::vector<const Parameter*>& parameters, int valueWidth,
                               platform::TerminalSize terminal) {
        std::size_t longest = 4;
        for (const Parameter* p : parameters) longest = std::max(longest, p->name.size());
        const int fullName = static_cast<int>(std::min<std::size_t>(longest, 32));
        const int count = static_cast<int>(parameters.size());
        const int rowsAvailable = std::max(terminal.rows - kHeaderRows - 1, 1);
        auto layoutFor = [&](int nameWidth, int barWidth) {
            const int cell = nameWidth + 1 + valueWidth + (barWidth > 0 ? 1 + barWidth : 0);
            const int columns = std::max((terminal.columns + kGap) / (cell + kGap), 1);
            return Layout{nameWidth, barWidth, columns, (count + columns - 1) / columns};
        };
        for (int bar : {20, 16, 12, 8, 4, 0}) {
            if (Layout layout = layoutFor(fullName, bar); layout.rows <= rowsAvailable) {
                return layout;
            }
        }
        for (int name = fullName - 1; name >= 10; --name) {
            if (Layout layout = layoutFor(name, 0); layout.rows <= rowsAvailable) return layout;
        }
        Layout layout = layoutFor(std::min(fullName, 10), 0);
        layout.rows = rowsAvailable;  // the rest does not fit; a last line says so
        return layout;
    }

    // `name` cut to `width` characters in the middle, so that the ends that tell names apart
    // (MouthShrugUpper and MouthShrugLower, EyeBlink_L and EyeBlink_R) stay.
    // Bytes a terminal would act on, or draw wider than one column, show as '?'.
    static std::string Fitted(std::string name, int width) {
        for (char& c : name) {
            if (c < 0x20 || c > 0x7E) c = '?';
        }
        const auto room = static_cast<std::size_t>(width);
        if (name.size() <= room) return name;
        constexpr std::size_t kKeptEnd = 3;
        return name.substr(0, room - kKeptEnd - 1) + "~" + name.substr(name.size() - kKeptEnd);
    }

    static std::string Cell(const Parameter& parameter, const Layout& layout, int valueWidth) {
        char text[128];
        std::snprintf(text, sizeof text, "%-*s %*s", layout.nameWidth,
                      Fitted(parameter.name, layout.nameWidth).c_str(), valueWidth,
                      parameter.Short().c_str());
        std::string cell = text;
        if (layout.barWidth > 0) {
            const std::optional<double> level = parameter.Level();
            const int filled = level ? static_cast<int>(std::lround(*level * layout.barWidth)) : 0;
            cell += ' ';
            cell.append(static_cast<std::size_t>(filled), '#');
            cell.append(static_cast<std::size_t>(layout.barWidth - filled), level ? '.' : ' ');
        }
        return cell;
    }

    static void DrawGrid(std::string& screen, const std::vector<const Parameter*>& parameters,
                         platform::TerminalSize terminal) {
        const int valueWidth = ValueWidth(parameters);
        const Layout layout = ChooseLayout(parameters, valueWidth, terminal);
        const int count = static_cast<int>(parameters.size());
        for (int row = 0; row < layout.rows; ++row) {
            std::string line;
            for (int column = 0; column < layout.columns; ++column) {
                const int index = column * layout.rows + row;
                if (index >= count) break;
                if (column > 0) line.append(kGap, ' ');
                line += Cell(*parameters[static_cast<std::size_t>(index)], layout, valueWidth);
            }
            AddLine(screen, line, terminal.columns);
        }
        if (const int shown = layout.rows * layout.columns; shown < count) {
            AddLine(screen,
                    std::to_string(count - shown) + " more parameters; enlarge the terminal",
                    terminal.columns);
        }
    }

    // Bundles per second, measured over the last second or so.
    void UpdateRate(const ParameterBoard& board, Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - rateMark_).count();
        if (elapsed < 1.0) return;
        bundlesPerSecond_ = static_cast<double>(board.Bundles() - bundlesAtMark_) / elapsed;
        bundlesAtMark_ = board.Bundles();
        rateMark_ = now;
    }

    int port_;
    Clock::time_point rateMark_ = Clock::now();
    std::uint64_t bundlesAtMark_ = 0;
    double bundlesPerSecond_ = 0;
};

std::atomic<SocketReceiveMultiplexer*> runningLoop{nullptr};
std::atomic<bool> stopRequested{false};

void OnShutdownRequest() {
    stopRequested.store(true);
    if (SocketReceiveMultiplexer* loop = runningLoop.load()) loop->AsynchronousBreak();
}

// Runs on the receive loop's thread every refresh period: draws the live view and ends the loop
// when its time is up, or when a stop request came before the loop could be told directly.
class Ticker : public TimerListener {
public:
    Ticker(SocketReceiveMultiplexer& loop, const ParameterBoard& board, LiveView* view,
           Clock::time_point deadline)
        : loop_(loop), board_(board), view_(view), deadline_(deadline) {}

    void TimerExpired() override {
        const Clock::time_point now = Clock::now();
        if (view_) view_->Draw(board_, now);
        if (now >= deadline_ || stopRequested.load()) loop_.Break();
    }

private:
    SocketReceiveMultiplexer& loop_;
    const ParameterBoard& board_;
    LiveView* view_;
    Clock::time_point deadline_;
};

// Hands every datagram to the board; in a snapshot run, ends the receive loop once the first
// bundle is in.
class BoardFeed : public PacketListener {
public:
    BoardFeed(SocketReceiveMultiplexer& loop, ParameterBoard& board, bool stopAtFirstBundle)
        : loop_(loop), board_(board), stopAtFirstBundle_(stopAtFirstBundle) {}

    void ProcessPacket(const char* data, int size, const IpEndpointName&) override {
        board_.Take(data, size);
        if (stopAtFirstBundle_ && board_.Bundles() > 0) loop_.Break();
    }

private:
    SocketReceiveMultiplexer& loop_;
    ParameterBoard& board_;
    bool stopAtFirstBundle_;
};

// oscpack's exception texts end in a line feed.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

Clock::time_point DeadlineAfter(std::optional<double> seconds) {
    if (!seconds) return Clock::time_point::max();
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// Receives until the deadline, a stop request or, in a snapshot run, the first bundle. False
// when the port cannot be opened or the receive loop fails, after saying why.
bool Receive(const Options& options, bool live, ParameterBoard& board) {
    std::optional<UdpReceiveSocket> socket;
    std::optional<SocketReceiveMultiplexer> loop;
    try {
        socket.emplace(IpEndpointName(127, 0, 0, 1, options.port));
        loop.emplace();
    } catch (const std::exception& error) {
        const std::string_view why = Trimmed(error.what());
        std::fprintf(stderr,
                     "osc_monitor: cannot listen on 127.0.0.1:%d (%.*s); is VRChat or another "
                     "monitor using the port? Try --port.\n",
                     options.port, static_cast<int>(why.size()), why.data());
        return false;
    }
    std::optional<LiveView> view;
    if (live) view.emplace(options.port);
    BoardFeed feed(*loop, board, /*stopAtFirstBundle=*/!live);
    Ticker ticker(*loop, board, view ? &*view : nullptr,
                  DeadlineAfter(live ? options.seconds : options.timeoutSeconds));
    loop->AttachSocketListener(&*socket, &feed);
    loop->AttachPeriodicTimerListener(kRefreshMilliseconds, &ticker);
    runningLoop.store(&*loop);
    bool ok = true;
    try {
        loop->Run();
    } catch (const std::exception& error) {
        const std::string_view why = Trimmed(error.what());
        std::fprintf(stderr, "osc_monitor: receiving failed: %.*s\n", static_cast<int>(why.size()),
                     why.data());
        ok = false;
    }
    runningLoop.store(nullptr);
    loop->DetachPeriodicTimerListener(&ticker);
    loop->DetachSocketListener(&*socket, &feed);
    return ok;
}

int Run(const Options& options) {
    platform::InstallShutdownHandler(OnShutdownRequest);
    const bool live = !options.once && platform::PrepareTerminalOutput();
    ParameterBoard board;
    board.SetFilter(options.only);
    if (!Receive(options, live, board)) return 2;
    if (live) return 0;
    if (board.Bundles() == 0 && stopRequested.load()) {
        std::fputs("osc_monitor: stopped before an OSC bundle arrived\n", stderr);
        return 1;
    }
    if (board.Bundles() == 0) {
        std::fprintf(stderr, "osc_monitor: no OSC bundle arrived at 127.0.0.1:%d within %g s\n",
                     options.port, options.timeoutSeconds);
        return 1;
    }
    PrintSnapshot(board);
    return 0;
}

}  // namespace
}  // namespace bridge::tools

int main(int argc, char** argv) {
    int exitCode = 0;
    const auto options = bridge::tools::ParseOptions(argc, argv, exitCode);
    return options ? bridge::tools::Run(*options) : exitCode;
}
