// A service link in memory, for the services that talk to callers through one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "node/service_link.h"
#include "platform/activity.h"

namespace korvax::node::test {

// A caller's link as a service sees it, kept in memory. `space` is what room() reports while
// connected: 0 stands for a remote that acknowledges nothing.
class FakeServiceLink : public ServiceLink {
  public:
    bool connected() const override { return connected_; }
    bool down() const override { return !connected_; }
    int read() override {
        if (!connected_ || read_at_ >= input_.size()) return -1;
        platform::note_activity();
        return static_cast<unsigned char>(input_[read_at_++]);
    }
    int peek() const override {
        return connected_ && read_at_ < input_.size() ? static_cast<unsigned char>(input_[read_at_])
                                                      : -1;
    }
    void write(std::string_view text) override {
        output += text;
        platform::note_activity();
    }
    bool output_drained() const override { return drained; }
    void request_disconnect() override { drop(); }
    void discard_input() override { read_at_ = input_.size(); }
    std::size_t room() const override { return connected_ ? space : 0; }

    void type(std::string_view text) {
        input_ += text;
        platform::note_activity();
    }
    void drop() {
        connected_ = false;
        platform::note_activity();
    }
    void set_space(std::size_t bytes) {
        space = bytes;
        platform::note_activity();
    }

    std::string output;
    std::size_t space = 4096;
    bool drained = true;
    std::size_t seen = 0;  // output already matched by the test

  private:
    std::string input_;
    std::size_t read_at_ = 0;
    bool connected_ = true;
};

}  // namespace korvax::node::test
