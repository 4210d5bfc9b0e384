#include "pms/mailbox_commands.h"
#include "pms/text.h"

#include <string_view>

#include "pms/file_areas.h"
#include "pms/mail_commands.h"
#include "pms/message_store.h"
#include "pms/user_commands.h"
#include "pms/white_pages.h"

namespace korvax::pms {

namespace {

constexpr std::string_view kNoInfo = "\r\rSorry - Info File Unavailable\r";
constexpr std::string_view kNoWhitePages = "\r\rSorry - White Pages Unavailable\r";

CommandOutcome information(Session& session, const std::string& line, WhitePages* white_pages) {
    session.set_state(SessionState::ReadingInfo);
    // substr(1) drops the I, so a bare "I" or "I" followed by blanks sends the information file,
    // with kNoInfo given for when that file cannot be sent.
    if (trimmed(std::string_view(line).substr(1)).empty())
        return send_text_file(session, session.store().pms_path("pms.inf"), kNoInfo);
    if (white_pages == nullptr) {
        session.send(kNoWhitePages);
        return CommandOutcome::Continue;
    }
    session.send(white_pages_command(*white_pages, line, session.sysop_mode()));
    return CommandOutcome::Continue;
}

}  // namespace

CommandOutcome run_mailbox_command(Session& session, const std::string& line,
                                   WhitePages* white_pages) {
    if (std::optional<CommandOutcome> outcome = run_mail_command(session, line)) return *outcome;
    if (std::optional<CommandOutcome> outcome = run_user_command(session, line)) return *outcome;
    if (!line.empty() && line.front() == 'I') return information(session, line, white_pages);
    if (std::optional<CommandOutcome> outcome = run_file_area_command(session, line))
        return *outcome;
    return session.default_command(line);
}

}  // namespace korvax::pms
