// UU texts arrive by mail and over the air, cut, mangled or made up: the decoder must keep its
// output inside the output directory and hold whatever the lines say.
// Input: the first byte picks a single file ("in", low bit clear) or a series ("in.u01" ...);
// the rest is the files' text, one file after another, separated by NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/uu.h"

namespace {

using namespace korvax::codecs;

class Text : public UuByteSource {
  public:
    explicit Text(std::string_view text) : text_(text) {}
    std::size_t read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, text_.size());
        std::copy_n(text_.data(), n, buffer);
        text_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view text_;
};

class Files : public UuDecodeFiles {
  public:
    std::map<std::string, std::string_view> inputs;
    std::size_t written = 0;

    std::unique_ptr<UuByteSource> open(const std::string& name) override {
        const auto found = inputs.find(name);
        if (found == inputs.end()) return nullptr;
        return std::make_unique<Text>(found->second);
    }
    bool create(const std::string& name) override {
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of("/\\:") != std::string::npos)
            __builtin_trap();
        for (char c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
        }
        return true;
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) __builtin_trap();
        written += bytes.size();
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool series = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Files files;
    std::size_t index = 1;
    for (std::size_t at = 0; at <= text.size(); ++index) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        files.inputs[series ? uu_section_file_name("in", index) : "in"] = text.substr(at, end - at);
        at = end + 1;
        if (!series) break;
    }
    UuListener quiet;
    const UuDecodeResult result = uu_decode(series ? "in.u01" : "in", files, quiet);
    if (result.sections > files.inputs.size()) __builtin_trap();
    // Nothing comes out of thin air: a line of at most 1024 characters gives at most 63 bytes.
    if (files.written > text.size() * 63) __builtin_trap();

    // And every line we write reads back.
    const auto bytes = std::span(data, size).first(std::min<std::size_t>(size, kUuLineBytes));
    std::vector<std::uint8_t> back;
    if (uu_decode_line(uu_encode_line(bytes), back) != bytes.size() ||
        !std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()))
        __builtin_trap();
    return 0;
}
