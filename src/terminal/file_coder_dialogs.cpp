/*
 * Holds the dialogs for the 7PLUS and UU file coders. ask collects names and options in a box of
 * edit fields. A PleaseWait window shows the coder's messages while it runs, and the progress
 * classes feed those messages in and yield to the scheduler between lines. Relative names are
 * taken in the coder directory set by set_coder_directory, which is also passed to the coders for
 * their output. Each dialog returns the coder's status as an int, or -1 when it is cancelled.
 */
#include "terminal/file_coder_dialogs.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/sevenplus.h"
#include "codecs/uu.h"
#include "console/light_bar.h"
#include "console/screen.h"
#include "console/text_window.h"
#include "runtime/scheduler.h"

namespace korvax::terminal {

namespace {

std::string& coder_directory() {
    static std::string directory = ".";
    return directory;
}

// A name as the sysop typed it, taken in the coder directory.
std::string in_directory(const std::string& name) {
    // Empty and absolute names come back unchanged; "a.7pl" with directory "dl" becomes
    // "dl/a.7pl".
    if (name.empty() || name.front() == '/') return name;
    std::string path = coder_directory();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

constexpr int kBoxWidth = 70;
constexpr int kFieldWidth = 40;
constexpr int kMessageRows = 12;

struct Question {
    std::string prompt;  // as shown, with its " > "
    std::string answer;  // the default
};

// A box of questions; the answers, or nullopt when the sysop pressed Escape. Enter on the last
// question accepts them all. The questions before `first` show their answers and are not asked.
std::optional<std::vector<std::string>> ask(const std::string& title,
                                            std::vector<Question> questions,
                                            std::size_t first = 0) {
    // The box has four rows beyond the questions: the title sits on row 1 and the questions start
    // on row 3, so three questions make a box 7 rows high.
    const int height = static_cast<int>(questions.size()) + 4;
    const std::uint8_t text = colour(kColourMenuText);
    TextWindowPtr box = create_menu_box(height, kBoxWidth);
    write_centred(*box, title, 1, colour(kColourMenuHeader));
    int prompt_width = 0;
    for (const Question& q : questions)
        prompt_width = std::max(prompt_width, static_cast<int>(q.prompt.size()));
    for (std::size_t i = 0; i < questions.size(); ++i) {
        // Prompts are right-aligned so every answer field starts at column 3 + prompt_width; with
        // prompt widths 18 and 10, the shorter prompt starts at column 11.
        const int row = static_cast<int>(i) + 3;
        write_string(*box, questions[i].prompt, row,
                     3 + prompt_width - static_cast<int>(questions[i].prompt.size()), text);
    }
    // Centred vertically, but never above row 1 when the screen is shorter than the box.
    show_window(*box, std::max(1, (screen().rows() - height) / 2),
                (kScreenColumns - kBoxWidth) / 2 + 1);
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        std::string answer = questions[i].answer;
        if (i < first) {
            write_string(*box, answer, static_cast<int>(i) + 3, 3 + prompt_width, text);
            answers.push_back(answer);
            continue;
        }
        // edit returns the key that ended the field. Only 13 (Return) moves on; any other key
        // closes the box and discards every answer, earlier ones included.
        if (edit(*box, answer, static_cast<int>(i) + 3, 3 + prompt_width, kFieldWidth, false) !=
            13) {
            destroy_window(box);
            return std::nullopt;
        }
        answers.push_back(answer);
    }
    destroy_window(box);
    return answers;
}

// The "Please Wait" window: the notice on top, the coder's messages scrolling below, and at the
// end a key to close it.
class PleaseWait {
  public:
    // The message window is created while the current attribute is the menu text colour, and the
    // attribute is put back to 7 straight after.
    explicit PleaseWait(const std::string& notice) {
        window_ = create_menu_box(kMessageRows + 3, kBoxWidth);
        screen().current_attribute = colour(kColourMenuText);
        messages_ = create_window(kMessageRows, kBoxWidth - 4);
        screen().current_attribute = 7;
        write_centred(*window_, notice, 1, colour(kColourMenuHeader));
        const int row = std::max(1, (screen().rows() - kMessageRows - 3) / 2);
        show_window(*window_, row, (kScreenColumns - kBoxWidth) / 2 + 1);
        show_window(*messages_, row + 1, (kScreenColumns - kBoxWidth) / 2 + 3);
    }
    // Destroying both windows here ties their life to the PleaseWait object, so a dialog's windows
    // close when it returns.
    ~PleaseWait() {
        destroy_window(messages_);
        destroy_window(window_);
    }
    void say(std::string_view text) {
        // A newline goes only between messages, so the first message starts on the top row of the
        // message area.
        if (started_) output_character(*messages_, '\n', colour(kColourMenuText), false);
        started_ = true;
        for (char c : text)
            output_character(*messages_, static_cast<std::uint8_t>(c), colour(kColourMenuText),
                             false);
    }
    // Finished: the result stays up until a key.
    void done() {
        write_centred(*window_, " Press Any Key ", kMessageRows + 3, colour(kColourMenuFooter));
        // The result stays on screen until this key; the windows close later, in the destructor.
        getkey(0);
    }

  private:
    TextWindowPtr window_;
    TextWindowPtr messages_;
    bool started_ = false;
};

// Shows each 7PLUS message in the wait window and yields to the scheduler after every message and
// every coded line, so other tasks keep running during a long job.
class SevenPlusProgress : public codecs::SevenPlusReporter {
  public:
    explicit SevenPlusProgress(PleaseWait& wait) : wait_(wait) {}
    void message(std::string_view text) override {
        wait_.say(text);
        yieldtask();
    }
    void code_line_done() override { yieldtask(); }

  private:
    PleaseWait& wait_;
};

// The UU counterpart: only failure messages are shown, and a yield follows each line.
class UuProgress : public codecs::UuListener {
  public:
    explicit UuProgress(PleaseWait& wait) : wait_(wait) {}
    void failed(std::string_view message) override { wait_.say(message); }
    void line_done() override { yieldtask(); }

  private:
    PleaseWait& wait_;
};

// The job runs synchronously inside the wait window; its status enum becomes the dialog's int
// result after the sysop's key.
int seven_plus_job(const std::function<codecs::SevenPlusStatus(codecs::SevenPlusReporter&)>& job) {
    PleaseWait wait("Please Wait");
    SevenPlusProgress progress(wait);
    const int status = static_cast<int>(job(progress));
    wait.done();
    return status;
}

}  // namespace

void set_coder_directory(std::string directory) {
    coder_directory() = directory.empty() ? std::string(".") : std::move(directory);
}

// The section size is read with strtoul, so a non-numeric answer gives 0. The source name must not
// be empty; the end string may be.
int seven_plus_encode_dialog() {
    const auto answers =
        ask(" 7PEncoding File ",
            {{"Source Filename > ", ""}, {"Section Size > ", "4092"}, {"File End String > ", ""}});
    if (!answers || (*answers)[0].empty()) return -1;
    codecs::SevenPlusEncodeOptions options;
    options.section_size =
        static_cast<std::size_t>(std::strtoul((*answers)[1].c_str(), nullptr, 10));
    options.end_string = (*answers)[2];
    // The lambda captures answers and options by reference, which holds because seven_plus_job
    // calls it before returning.
    return seven_plus_job([&](codecs::SevenPlusReporter& reporter) {
        return codecs::encode_7plus(in_directory((*answers)[0]), coder_directory(), options,
                                    reporter);
    });
}

int seven_plus_decode_dialog() {
    const auto answers = ask(" 7PDecoding File ", {{"Filename > ", ""}});
    if (!answers || (*answers)[0].empty()) return -1;
    const std::string name = in_directory((*answers)[0]);
    // A name of more than 4 characters ending in ".cor" or ".COR" is applied as a correction file;
    // "x.Cor" and every other name is decoded.
    const bool correction = name.size() > 4 && (name.ends_with(".cor") || name.ends_with(".COR"));
    return seven_plus_job([&](codecs::SevenPlusReporter& reporter) {
        return correction ? codecs::apply_7plus_correction(name, reporter)
                          : codecs::decode_7plus(name, coder_directory(), reporter);
    });
}

int seven_plus_correction_dialog() {
    const auto answers =
        ask(" 7PLUS Correction File ", {{"Original Filename > ", ""}, {"Error Report > ", ""}});
    // Only the original name is required; an empty error report passes through in_directory
    // unchanged.
    if (!answers || (*answers)[0].empty()) return -1;
    return seven_plus_job([&](codecs::SevenPlusReporter& reporter) {
        return codecs::make_7plus_correction_file(
            in_directory((*answers)[0]), in_directory((*answers)[1]), coder_directory(), reporter);
    });
}

int seven_plus_join_dialog() {
    const auto answers = ask(" 7PLUS Join Error Reports ",
                             {{"First Error Report > ", ""}, {"Second Error Report > ", ""}});
    // Only Escape cancels here: empty answers are passed on, unchanged by in_directory.
    if (!answers) return -1;
    return seven_plus_job([&](codecs::SevenPlusReporter& reporter) {
        return codecs::join_7plus_error_reports(in_directory((*answers)[0]),
                                                in_directory((*answers)[1]), reporter);
    });
}

int seven_plus_extract_dialog() {
    const auto answers =
        ask(" 7PLUS Extract File ", {{"Captured Filename > ", ""}, {"Search For > ", ""}});
    if (!answers || (*answers)[0].empty()) return -1;
    return seven_plus_job([&](codecs::SevenPlusReporter& reporter) {
        // The search string is passed as typed; only the captured file's name is taken in the
        // coder directory.
        return codecs::extract_7plus(in_directory((*answers)[0]), (*answers)[1], coder_directory(),
                                     reporter);
    });
}

int seven_plus_menu() {
    // pick's index selects the dialog in list order; any other result returns -1 without opening
    // one.
    switch (pick(" 7PLUS ", {"Encode File", "Decode File", "Generate Correction File",
                             "Join Error Reports", "Extract File"})) {
        case 0:
            return seven_plus_encode_dialog();
        case 1:
            return seven_plus_decode_dialog();
        case 2:
            return seven_plus_correction_dialog();
        case 3:
            return seven_plus_join_dialog();
        case 4:
            return seven_plus_extract_dialog();
        default:
            return -1;
    }
}

int uu_encode_dialog() {
    std::vector<Question> questions = {{"     Source Filename > ", ""},
                                       {"Destination Filename > ", ""},
                                       {"   File Section Size > ", "4096"}};
    std::size_t first = 0;
    // Loops only to ask again after a destination with an extension; every other path returns.
    for (;;) {
        const auto answers = ask(" UUEncoding File ", questions, first);
        if (!answers) return -1;
        if ((*answers)[0].empty() || (*answers)[1].empty()) {
            message_box("UUEncode", "Cancelled");
            return -1;
        }
        // "out.uue" is rejected. The destination field starts blank again, since questions[1]
        // keeps its empty default, while the section size answer is kept.
        if ((*answers)[1].find('.') != std::string::npos) {
            message_box("UUEncode", "Do not use an extension");
            // The source stays as given; only the destination is asked again.
            questions[0].answer = (*answers)[0];
            questions[2].answer = (*answers)[2];
            first = 1;
            continue;
        }
        // An empty size means one section holding the whole file.
        const std::size_t section =
            (*answers)[2].empty() ? 0 : std::strtoul((*answers)[2].c_str(), nullptr, 10);
        PleaseWait wait{std::string(codecs::kUuEncodingNotice)};
        UuProgress progress(wait);
        const codecs::UuStatus status = codecs::uu_encode_file(
            in_directory((*answers)[0]), in_directory((*answers)[1]), section, progress);
        // Failures were already shown through UuProgress::failed; only success adds a line here.
        if (status == codecs::UuStatus::ok) wait.say("Encoding finished");
        wait.done();
        return static_cast<int>(status);
    }
}

int uu_decode_dialog() {
    const auto answers = ask(" UUDecoding File ", {{"Source Filename > ", ""}});
    if (!answers || (*answers)[0].empty()) return -1;
    PleaseWait wait{std::string(codecs::kUuDecodingNotice)};
    UuProgress progress(wait);
    const codecs::UuDecodeResult result =
        codecs::uu_decode_file(in_directory((*answers)[0]), coder_directory(), progress);
    if (result.status == codecs::UuStatus::ok)
        wait.say("'" + result.output_name + "' decoded from " + std::to_string(result.sections) +
                 " section(s)");
    wait.done();
    return static_cast<int>(result.status);
}

// The dialogs' statuses are dropped; this menu only dispatches.
void file_coder_menu() {
    switch (pick(" Select Option ", {"7PLUS", "UUEncode File", "UUDecode File"})) {
        case 0:
            seven_plus_menu();
            break;
        case 1:
            uu_encode_dialog();
            break;
        case 2:
            uu_decode_dialog();
            break;
        default:
            break;
    }
}

}  // namespace korvax::terminal
