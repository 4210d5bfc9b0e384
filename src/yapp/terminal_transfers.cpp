#include "yapp/terminal_transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "console/light_bar.h"
#include "node/service_link.h"
#include "platform/files.h"
#include "runtime/scheduler.h"
#include "terminal/filename_prompt.h"
#include "yapp/links.h"

namespace korvax::yapp {

namespace {

std::string placed(const std::string& name, const std::string& home) {
    return !name.empty() && name.front() == '/' ? name : home + name;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Esc at the task's keyboard; other keys mean nothing to a transfer.
bool escape_typed() {
    Scheduler* scheduler = Scheduler::active();
    if (scheduler == nullptr) return false;
    const auto next_key = [scheduler] {
        return GDATA != nullptr && GDATA->key_source ? GDATA->key_source() : scheduler->take_key();
    };
    for (std::int32_t key; (key = next_key()) != 0;)
        if (key == 27) return true;
    return false;
}

bool ready(ax25::Channel& channel) {
    if (node::link_up(channel)) return true;
    message_box(" YAPP ", "The channel is not connected");
    return false;
}

// One transfer at the sysop's terminal: the window shows its progress and Esc stops it. The
// channel is back in its own mode when this returns.
int run_at_terminal(ax25::Channel& channel, int fd, const std::string& typed,
                    const std::string& path, int (*run)(Link&, Transfer&, const Controls&)) {
    Transfer transfer;
    transfer.fd = fd;
    transfer.path = typed;
    transfer.name = base_name(path);
    WindowStatus status;
    Controls controls;
    controls.escape = escape_typed;
    controls.status = &status;
    TerminalChannelLink link(channel);
    return run(link, transfer, controls);
}

}  // namespace

void terminal_receive(ax25::Channel& channel, const std::string& home) {
    const std::optional<std::string> name = terminal::ask_filename(" Download Yapp File ");
    if (!name || !ready(channel)) return;
    const std::string path = placed(*name, home);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            message_box(" YAPP ", "Not a plain file: " + path);
            return;
        }
        if (ask_yes_no("File Exists - Overwrite ?", 1) != 0) return;
    }
    // The file arrives under a name of its own and takes its real name only when complete,
    // so a transfer that fails leaves the old file, or nothing.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        message_box(" YAPP ", "Cannot create " + path);
        return;
    }
    const int result = run_at_terminal(channel, fd, *name, path, receive_file);
    ::fchmod(fd, 0644);
    const bool closed = ::close(fd) == 0;
    if (result == kCompleted && closed && ::rename(temporary.c_str(), path.c_str()) == 0) return;
    ::unlink(temporary.c_str());
}

void terminal_send(ax25::Channel& channel, const std::string& home) {
    const std::optional<std::string> name = terminal::ask_filename(" Upload Yapp File ");
    if (!name || !ready(channel)) return;
    const std::string path = placed(*name, home);
    platform::FileDescriptor file(platform::open_regular_file(path, O_RDONLY | O_NOFOLLOW));
    if (!file.valid()) {
        message_box(" YAPP ", "Cannot open " + path);
        return;
    }
    run_at_terminal(channel, file.get(), *name, path, send_file);
}

}  // namespace korvax::yapp
