#include "console/console.h"

namespace korvax {

namespace {

// For a station run without a terminal: nothing is shown and nothing is typed.
class HeadlessConsole final : public Console {
  public:
    void draw(const Screen&, const ConsoleChrome&) override {}
    int columns() const override { return 0; }
    int rows() const override { return 0; }
    bool resized() override { return false; }
    void invalidate() override {}
    ConsoleHit hit(int, int) const override { return {}; }
    int input_descriptor() const override { return -1; }
    std::string read_input() override { return {}; }
    void suspend() override {}
    void shutdown() override {}
};

}  // namespace

std::unique_ptr<Console> make_headless_console() {
    return std::make_unique<HeadlessConsole>();
}

}  // namespace korvax
