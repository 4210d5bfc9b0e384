/*
 * Runs a mailbox DY or UY job over the session's own link. It fills a Transfer from the job's
 * descriptor, name and size, limits a received file to the job's room through free_space, and
 * returns the engine's result with the byte count.
 */
#include "yapp/mailbox_transfers.h"

#include <algorithm>

#include "yapp/links.h"
#include "yapp/yapp.h"

namespace korvax::yapp {

pms::YappOutcome run_mailbox_transfer(pms::Session& session, const pms::YappJob& job) {
    SessionLinkAdapter link(session.io().link());
    Transfer transfer;
    transfer.fd = job.fd;
    transfer.name = job.name;
    transfer.directory_size = static_cast<long>(job.size);
    Controls controls;
    const std::uint64_t room = job.room;
    if (!job.send) controls.free_space = [room] { return room; };
    const int result =
        job.send ? send_file(link, transfer, controls) : receive_file(link, transfer, controls);
    // A negative byte count is reported as 0.
    return pms::YappOutcome{result, static_cast<std::uint64_t>(std::max(transfer.bytes, 0L))};
}

}  // namespace korvax::yapp
