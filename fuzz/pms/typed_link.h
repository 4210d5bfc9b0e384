// The caller of the mailbox fuzz targets: everything he types is there from the start.
#pragma once

#include <cstddef>
#include <string_view>

#include "pms/session_io.h"

namespace korvax::pms::fuzz {

// A caller who has typed everything already; when the input runs out the link goes down.
class TypedLink : public SessionLink {
  public:
    explicit TypedLink(std::string_view input) : input_(input) {}
    bool connected() const override { return at_ < input_.size(); }
    bool down() const override { return !connected(); }
    int read() override {
        return at_ < input_.size() ? static_cast<unsigned char>(input_[at_++]) : -1;
    }
    int peek() const override {
        return at_ < input_.size() ? static_cast<unsigned char>(input_[at_]) : -1;
    }
    void write(std::string_view) override {}
    bool output_drained() const override { return true; }
    void request_disconnect() override { at_ = input_.size(); }
    void discard_input() override { at_ = input_.size(); }

  private:
    std::string_view input_;
    std::size_t at_ = 0;
};

}  // namespace korvax::pms::fuzz
