/*
 * Runs the station's companion programs at three points: on each new message (the mailward filter,
 * then a server named by the subject when the message is to the sysop), at logon (the gateward
 * filter, which may hold a dialogue with the caller), and on a caller's "/name" command. Each
 * program runs through a CompanionRun that is started with an argument list, waited on for a reply
 * code and then finished. Text passes through work files: the program writes lines that are shown
 * to the caller, and the caller's answer is written back before the next run or turn. Programs
 * named "<name>.pif" instead mark their end by removing a semaphore file.
 */
#include "pms/companion_hooks.h"

#include "pms/durable_file.h"
#include "pms/message_store.h"
#include "pms/text.h"

namespace korvax::pms {

namespace {

// The programs read the base while they run and other tasks change it meanwhile: the record is
// found again by its number before it is rewritten.
bool set_flags(MessageStore& store, std::uint32_t number, std::uint32_t flags) {
    // The index found may no longer hold that number by the time it is read, so the number is
    // checked again; flags are ORed in, keeping those already set.
    const std::optional<std::size_t> index = store.find(number);
    if (!index) return false;
    IndexRecord current = store.records()[*index];
    if (current.number != number) return false;
    current.flags |= flags;
    return store.update(current);
}

// The whole addressee callsign, not a prefix of it: a message to N0CALLX is not to N0CALL.
bool addressed_to(const IndexRecord& record, std::string_view sysop) {
    std::string call = addressee_call(record.to);
    // Only the part before the first blank counts. An empty sysop never matches, so no server runs
    // then.
    call = call.substr(0, call.find(' '));
    return !sysop.empty() && upper(call) == sysop;
}

// Runs one program to its first reply and lets it end.
CompanionReply run_once(CompanionRunner& runner, std::vector<std::string> words,
                        std::size_t handle_position,
                        const std::function<bool()>& link_dropped = {}) {
    CompanionRun run(runner);
    // The handle exists only once the run is made, so the slot at handle_position is filled here;
    // a position past the end changes nothing.
    if (handle_position < words.size()) words[handle_position] = std::to_string(run.handle());
    // A program that cannot be started gives a default reply.
    if (!run.start(std::move(words))) return {};
    CompanionReply reply = run.wait_for_reply(link_dropped);
    run.finish();
    return reply;
}

const char* failure_text(const CompanionReply& reply) {
    switch (reply.end) {
        case CompanionReply::End::Crashed:
            return "crashed";
        case CompanionReply::End::TimedOut:
            return "gave no reply in time";
        case CompanionReply::End::LinkDropped:
            return "was ended: the link dropped";
        case CompanionReply::End::Quit:
            return "was ended: the station is closing";
        case CompanionReply::End::NotStarted:
            return "could not be started";
        // Any other end, such as a reply whose code no caller expects, gets this text.
        default:
            return "answered with an unknown code";
    }
}

bool link_dropped(Session& session) {
    return !session.io().link().connected();
}

// Each line followed by a carriage return. kGone when the caller is gone; an abort stops the
// showing.
int show_lines(Session& session, const std::optional<std::vector<std::string>>& lines) {
    // No lines counts as sent; an abort drops the remaining lines but still returns kSent, so the
    // session goes on.
    if (!lines) return SessionIo::kSent;
    for (const std::string& line : *lines) {
        const int sent = session.send(line + "\r");
        if (sent == SessionIo::kGone) return SessionIo::kGone;
        if (sent == SessionIo::kAborted) break;
    }
    return SessionIo::kSent;
}

// Runs of blanks make no empty words: "a  b" gives "a" and "b".
std::vector<std::string> blank_separated(std::string_view text) {
    std::vector<std::string> words;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::size_t end = text.find(' ');
        words.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end);
    }
    return words;
}

ProgramOutcome run_semaphore_program(CompanionRunner& runner, Session& session,
                                     const std::string& path, const std::string& name,
                                     const std::string& arguments) {
    // The program gets its path, the output file, the semaphore file, then the caller's arguments.
    const std::string folder = runner.pms_path("progs/");
    WorkFile output(folder, "out");
    WorkFile semaphore(folder, "sem");
    if (!output.made() || !semaphore.made()) return ProgramOutcome::NotFound;
    session.log(
        format("Running server %s with parameters '%s'\r\n", name.c_str(), arguments.c_str()));
    CompanionReply reply;
    {
        CompanionRun run(runner);
        std::vector<std::string> words{path, output.path(), semaphore.path()};
        for (std::string& word : blank_separated(arguments)) words.push_back(std::move(word));
        if (!run.start(std::move(words))) return ProgramOutcome::NotFound;
        const std::string semaphore_path = semaphore.path();
        // The run ends when the program removes the semaphore file, checked every
        // kSemaphorePollMs, or when the link drops.
        reply = run.wait_until([&semaphore_path] { return !file_exists(semaphore_path); },
                               kSemaphorePollMs, [&session] { return link_dropped(session); });
        // The run is finished inside the block, before its output is read.
        run.finish();
    }
    if (reply.end == CompanionReply::End::LinkDropped || reply.end == CompanionReply::End::Quit)
        return ProgramOutcome::CallerGone;
    // A timeout or crash is only logged; whatever output exists is still shown and the outcome is
    // Ran.
    if (reply.end == CompanionReply::End::TimedOut || reply.end == CompanionReply::End::Crashed)
        session.log(format("Server %s %s\r\n", name.c_str(), failure_text(reply)));
    if (show_lines(session, output.read_lines()) == SessionIo::kGone)
        return ProgramOutcome::CallerGone;
    return ProgramOutcome::Ran;
}

}  // namespace

bool run_new_message_programs(CompanionRunner& runner, MessageStore& store,
                              const IndexRecord& record, std::uint64_t position,
                              std::string_view sysop,
                              const std::function<void(std::string_view text)>& log) {
    const std::string message_file = store.message_path(record.number);
    const std::string sysop_call = sysop_callsign(sysop);
    auto say = [&log](const std::string& text) {
        if (log) log(text);
    };

    // mailward sees every new message first, with the arguments program, position, message file,
    // sysop call and the handle in slot 4.
    const std::string filter = runner.pms_path("mailward");
    if (is_runnable_program(filter)) {
        const CompanionReply reply =
            run_once(runner, {filter, std::to_string(position), message_file, sysop_call, ""}, 4);
        // Code 1 kills the message and ends its handling: no server runs for it.
        if (reply.has_code() && reply.code == 1) {
            if (set_flags(store, record.number, kFlagKilled))
                say(format("Message %u killed by MAILWARD\r\n", record.number));
            return false;
        }
        // A failure with no code is logged, except a program that never started.
        if (!reply.has_code() && reply.end != CompanionReply::End::NotStarted)
            say(format("MAILWARD %s on message %u\r\n", failure_text(reply), record.number));
    }

    // A server runs only for a message to the sysop whose subject names a program found under
    // servers/.
    if (!addressed_to(record, sysop_call)) return false;
    const std::optional<std::string> name = server_name_from_subject(record.subject);
    if (!name) return false;
    const std::string server = runner.pms_path("servers/" + *name);
    if (!is_runnable_program(server)) return false;
    const CompanionReply reply =
        run_once(runner, {server, std::to_string(position), message_file, sysop_call, ""}, 4);
    if (reply.end == CompanionReply::End::NotStarted) return false;
    if (!reply.has_code())
        say(format("Server %s %s on message %u\r\n", name->c_str(), failure_text(reply),
                   record.number));
    const bool kill = reply.has_code() && reply.code == 1;
    // The message is marked read whatever the server answered; code 1 also kills it, and the kill
    // is logged only when the flags were stored.
    if (set_flags(store, record.number, kFlagRead | (kill ? kFlagKilled : 0)) && kill)
        say(format("Message %u killed by %s\r\n", record.number, name->c_str()));
    return true;
}

FilterVerdict run_connect_filter(CompanionRunner& runner, Session& session) {
    const std::string filter = runner.pms_path("gateward");
    if (!is_runnable_program(filter)) return FilterVerdict::Continue;
    const std::optional<std::uint64_t> position = session.user_position();
    // Without a user position the filter is skipped and the logon goes on.
    if (!position) return FilterVerdict::Continue;
    auto refuse = [&session](const std::string& why) {
        session.log(format("GATEWARD %s: logon refused\r\n", why.c_str()));
        return FilterVerdict::Disconnect;
    };
    WorkFile work(runner.pms_path(""), "gw");
    if (!work.made()) return refuse("has no work file");

    // Each run is told its attempt number in slot 4, and the handle goes into slot 3; after
    // kConnectFilterMaxRuns runs the logon is refused.
    for (int attempt = 0;; ++attempt) {
        if (attempt >= kConnectFilterMaxRuns) return refuse("kept asking");
        const CompanionReply reply = run_once(
            runner, {filter, std::to_string(*position), work.path(), "", std::to_string(attempt)},
            3, [&session] { return link_dropped(session); });
        // A filter that cannot be started on the first run lets the logon go on; on a later run it
        // has no code and the logon is refused.
        if (reply.end == CompanionReply::End::NotStarted && attempt == 0)
            return FilterVerdict::Continue;
        if (reply.end == CompanionReply::End::LinkDropped || link_dropped(session))
            return FilterVerdict::Disconnect;
        // Codes 0 to 3 are accepted: 0 lets the logon go on, 1 asks the caller for a line and runs
        // again, 2 disconnects and 3 passes the caller to the sysop.
        if (!reply.has_code() || reply.code < 0 || reply.code > 3)
            return refuse(reply.has_code() ? format("answered with code %d", reply.code)
                                           : std::string(failure_text(reply)));
        if (show_lines(session, work.read_lines()) == SessionIo::kGone)
            return FilterVerdict::Disconnect;
        // Nothing the filter wrote is left for the next run to read as the caller's answer.
        work.write_lines({});
        switch (reply.code) {
            case 0:
                return FilterVerdict::Continue;
            case 2:
                return FilterVerdict::Disconnect;
            case 3:
                return FilterVerdict::Sysop;
            default:
                break;
        }
        std::string answer;
        if (session.read_line(answer) != SessionIo::kLine) return FilterVerdict::Disconnect;
        // The caller's line becomes the only line of the work file, read by the next run.
        if (!work.write_lines({answer})) return refuse("has no work file");
    }
}

ProgramOutcome run_user_program(CompanionRunner& runner, Session& session,
                                const std::string& line) {
    std::string_view text = trimmed(line);
    // The command is "/" followed by a name up to the first blank, checked by program_name; the
    // rest, leading blanks removed, is the arguments: "/qth  AB C" gives the arguments "AB C".
    if (text.empty() || text.front() != '/') return ProgramOutcome::NotFound;
    text.remove_prefix(1);
    const std::size_t blank = text.find(' ');
    const std::optional<std::string> name = program_name(text.substr(0, blank));
    if (!name) return ProgramOutcome::NotFound;
    std::string arguments;
    if (blank != std::string_view::npos) {
        std::string_view rest = text.substr(blank);
        // When the rest is all blanks, find_first_not_of gives npos and min turns it into the
        // whole length, leaving the arguments empty.
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
        arguments = std::string(rest);
    }

    // A "<name>.pif" program is preferred over a plain one of the same name.
    const std::string semaphore_program = runner.pms_path("progs/" + *name + ".pif");
    if (is_runnable_program(semaphore_program))
        return run_semaphore_program(runner, session, semaphore_program, *name, arguments);
    const std::string program = runner.pms_path("progs/" + *name);
    if (!is_runnable_program(program)) return ProgramOutcome::NotFound;
    const std::optional<std::uint64_t> position = session.user_position();

    WorkFile work(runner.pms_path("progs/"), "up");
    // The arguments are the work file's first line before the program starts.
    if (!work.made() || !work.write_lines({arguments})) return ProgramOutcome::NotFound;
    CompanionRun run(runner);
    session.log(format("Running server %s\r\n", name->c_str()));
    // A caller without a user position is passed position 0.
    if (!run.start({program, std::to_string(position.value_or(0)), work.path(),
                    sysop_callsign(session.mailbox().config.sysop), std::to_string(run.handle())}))
        return ProgramOutcome::NotFound;
    auto dropped = [&session] { return link_dropped(session); };
    CompanionReply reply = run.wait_for_reply(dropped);
    // Code 1 in the first reply is returned as NotFound.
    if (reply.has_code() && reply.code == 1) {
        run.finish();
        return ProgramOutcome::NotFound;
    }
    // Every exit from the dialogue below that goes through finish posts 1 to the program before
    // ending the run.
    auto finish = [&run] {
        run.post_to_program(1);
        run.finish();
    };
    for (;;) {
        if (reply.end == CompanionReply::End::LinkDropped || reply.end == CompanionReply::End::Quit)
            return ProgramOutcome::CallerGone;
        if (!reply.has_code()) {
            session.log(format("Server %s %s\r\n", name->c_str(), failure_text(reply)));
            return ProgramOutcome::Ran;
        }
        if (show_lines(session, work.read_lines()) == SessionIo::kGone) {
            finish();
            return ProgramOutcome::CallerGone;
        }
        // A program that ended says nothing more.
        if (reply.code == 2 || reply.end == CompanionReply::End::Exited) {
            finish();
            return ProgramOutcome::Ran;
        }
        // Other programs may run while the caller types.
        run.release_turn();
        std::string answer;
        if (session.read_line(answer) != SessionIo::kLine) {
            finish();
            return ProgramOutcome::CallerGone;
        }
        // A line starting with Ctrl-Z (0x1A) ends the dialogue as Ran.
        if (!answer.empty() && answer.front() == '\x1A') {
            finish();
            return ProgramOutcome::Ran;
        }
        // The turn is taken back before the answer is written; posting 2 then tells the program to
        // read it, and the loop waits for its next reply.
        run.take_turn();
        if (!work.write_lines({answer})) {
            finish();
            return ProgramOutcome::Ran;
        }
        run.post_to_program(2);
        reply = run.wait_for_reply(dropped);
    }
}

}  // namespace korvax::pms
