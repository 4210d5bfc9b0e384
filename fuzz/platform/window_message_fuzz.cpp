// Datagrams arriving on a reply window's socket come from any local process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/window_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    if (auto message = korvax::platform::decode_window_message(datagram, 1)) {
        const std::string again = korvax::platform::encode_window_message(
            message->message, message->wparam, message->lparam);
        if (again != datagram) __builtin_trap();
    }
    return 0;
}
