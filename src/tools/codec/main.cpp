// korvax-codec: the station's file coders from a shell. Output files go to the current
// directory; the exit code is the coder's own result code (0 for success).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/lzhuf.h"
#include "codecs/sevenplus.h"
#include "codecs/uu.h"
#include "pms/md2.h"
#include "runtime/version.h"
#include "tools/locator.h"

namespace {

using namespace korvax;

// The cap handed to lzhuf_decompress as its limit on output size: 1 << 30 is 1,073,741,824 bytes.
constexpr std::size_t kLzhufLimit = std::size_t{1} << 30;

// Printed to standard output for --help and to standard error after every usage error, so its
// option descriptions must match what parse and the command functions below accept.
const char* const kUsage =
    "usage: korvax-codec COMMAND ...\n"
    "       korvax-codec --version | --help\n"
    "\n"
    "  7plus encode FILE [--section N] [--end TEXT]\n"
    "        cut FILE into 7PLUS parts NAME.p01 ... (NAME.7pl for one part) of N bytes each,\n"
    "        rounded down to whole lines of 62 bytes. A part holds at most 31,744 bytes\n"
    "        (512 lines): a larger N, 0 or none give parts of that size, and one part for\n"
    "        a file no larger. TEXT is written after each part's stop line\n"
    "  7plus decode FILE\n"
    "        join and decode the parts beginning with FILE (NAME.p01 or NAME.7pl); a missing\n"
    "        line gives the error report NAME.err to send to the file's originator. Given a\n"
    "        correction file NAME.cor, puts its lines into the parts (decode again after)\n"
    "  7plus correct FILE ERRFILE\n"
    "        from the original FILE and an error report, write the correction file NAME.cor\n"
    "  7plus join ERR1 [ERR2]\n"
    "        merge ERR2 (or ERR1's NAME.e01, NAME.e02 ...) into the error report ERR1\n"
    "  7plus extract LOGFILE [TEXT]\n"
    "        copy the 7PLUS parts, error reports and correction files out of a captured\n"
    "        text, only those whose name contains TEXT when given\n"
    "  uu encode FILE DEST [--section N]\n"
    "        encode FILE into DEST.u01, DEST.u02 ... of N bytes each (default 4096;\n"
    "        0: one section); DEST has no extension\n"
    "  uu decode FILE\n"
    "        decode FILE, or the sections that begin with FILE (NAME.u01)\n"
    "  lzhuf compress IN OUT | lzhuf decompress IN OUT\n"
    "        the compression of mailbox forwarding batches\n"
    "  md2 [--string TEXT | FILE]\n"
    "        the MD2 digest of TEXT, FILE, or standard input\n"
    "  locator LOC1 [LOC2]\n"
    "        the south-west corner of a six-character locator, or the distance and\n"
    "        bearing from LOC1 to LOC2\n";

// Messages of the coders, one to a line.
class PrintedMessages : public codecs::SevenPlusReporter {
  public:
    // Every 7PLUS coder message goes to standard output. The precision argument bounds the print,
    // because a string_view need not end in a null byte.
    void message(std::string_view text) override {
        std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    }
};

// Unlike 7PLUS messages, uuencode failures go to standard error.
class PrintedUuMessages : public codecs::UuListener {
  public:
    void failed(std::string_view text) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
};

// Ends the process with exit code 2 and never returns, so callers can pass c_str() of a temporary
// and need no return statement after the call.
[[noreturn]] void usage_error(const char* what) {
    std::fprintf(stderr, "korvax-codec: %s\n\n%s", what, kUsage);
    std::exit(2);
}

// Yields nullopt only when the file cannot be opened. An existing empty file gives an empty
// vector, and the whole file is held in memory.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncates any existing file, and reports false if the open or the write left the stream failed.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Reads "--name VALUE" options after the positional arguments.
struct Arguments {
    // Non-option arguments in the order given.
    std::vector<std::string> positional;
    // Each option keeps only its last value if repeated, as the raw text; section_size converts it
    // later.
    std::optional<std::string> section;
    std::optional<std::string> end;
    std::optional<std::string> string;
};

// Options may appear anywhere from argv[first] on, between positionals as well as after them. For
// example, "7plus encode --section 620 a.bin" gives positional [a.bin] and section "620".
Arguments parse(int argc, char** argv, int first) {
    Arguments args;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the following argument even if it starts with "--", and advances i so the loop
        // does not see it again.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--section") {
            args.section = value();
        } else if (arg == "--end") {
            args.end = value();
        } else if (arg == "--string") {
            args.string = value();
        } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
            usage_error(("unknown option " + arg).c_str());
        } else {
            args.positional.push_back(arg);
        }
    }
    return args;
}

// A missing option gives the fallback. The whole text must be decimal digits that strtoull
// accepts: "4096" gives 4096, while "", "4k" or "12 " stop with a usage error.
std::size_t section_size(const std::optional<std::string>& text, std::size_t fallback) {
    if (!text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0') usage_error("the section size is a number of bytes");
    return static_cast<std::size_t>(value);
}

// Chooses the coder by action and positional count, writes output into the current directory
// ("."), and returns the coder's status as the exit code. Any other combination exits through
// usage_error.
int seven_plus(const std::string& action, const Arguments& args) {
    PrintedMessages messages;
    const std::vector<std::string>& p = args.positional;
    codecs::SevenPlusStatus status;
    if (action == "encode" && p.size() == 1) {
        codecs::SevenPlusEncodeOptions options;
        // The fallback 0 asks the coder for its largest part size, as the usage text describes.
        options.section_size = section_size(args.section, 0);
        options.end_string = args.end.value_or("");
        status = codecs::encode_7plus(p[0], ".", options, messages);
    } else if (action == "decode" && p.size() == 1) {
        // A case-insensitive ".cor" suffix on a name longer than four characters switches decode
        // to applying a correction file. "DATA.COR" is applied, while ".cor" alone is decoded as
        // parts.
        const bool correction =
            p[0].size() > 4 && strcasecmp(p[0].c_str() + p[0].size() - 4, ".cor") == 0;
        status = correction ? codecs::apply_7plus_correction(p[0], messages)
                            : codecs::decode_7plus(p[0], ".", messages);
    } else if (action == "correct" && p.size() == 2) {
        status = codecs::make_7plus_correction_file(p[0], p[1], ".", messages);
    } else if (action == "join" && (p.size() == 1 || p.size() == 2)) {
        // An absent ERR2 is passed to the coder as an empty name.
        status = codecs::join_7plus_error_reports(p[0], p.size() == 2 ? p[1] : "", messages);
    } else if (action == "extract" && (p.size() == 1 || p.size() == 2)) {
        status = codecs::extract_7plus(p[0], p.size() == 2 ? p[1] : "", ".", messages);
    } else {
        usage_error(
            "7plus: encode FILE, decode FILE, correct FILE ERRFILE, join ERR1 [ERR2] or "
            "extract LOGFILE [TEXT]");
    }
    return static_cast<int>(status);
}

int uu(const std::string& action, const Arguments& args) {
    PrintedUuMessages messages;
    const std::vector<std::string>& p = args.positional;
    // Without --section the coder's default size is used. The value 0 from the command line is
    // passed through unchanged.
    if (action == "encode" && p.size() == 2) {
        return static_cast<int>(codecs::uu_encode_file(
            p[0], p[1], section_size(args.section, codecs::kUuDefaultSectionSize), messages));
    }
    if (action == "decode" && p.size() == 1) {
        // On success the output name and the number of sections read are printed. On failure only
        // the listener's messages appear, and the status becomes the exit code.
        const codecs::UuDecodeResult result = codecs::uu_decode_file(p[0], ".", messages);
        if (result.status == codecs::UuStatus::ok)
            std::printf("%s decoded from %zu section(s)\n", result.output_name.c_str(),
                        result.sections);
        return static_cast<int>(result.status);
    }
    // No return is needed after this call because usage_error does not return.
    usage_error("uu: encode FILE DEST [--section N] or decode FILE");
}

// Exit codes are 2 when the input cannot be read, 1 when compression refuses the input or the
// output cannot be written, and the decompressor's own status value on a decoding failure.
int lzhuf(const std::string& action, const Arguments& args) {
    const std::vector<std::string>& p = args.positional;
    if (p.size() != 2 || (action != "compress" && action != "decompress"))
        usage_error("lzhuf: compress IN OUT or decompress IN OUT");
    const std::optional<std::vector<std::uint8_t>> input = read_file(p[0]);
    if (!input) {
        std::fprintf(stderr, "Cannot Find %s\n", p[0].c_str());
        return 2;
    }
    std::vector<std::uint8_t> output;
    if (action == "compress") {
        // An empty result means the input is too large for the compressor, so nothing is written.
        std::optional<std::vector<std::uint8_t>> packed = codecs::lzhuf_compress(*input);
        if (!packed) {
            std::fprintf(stderr, "%s is too large to compress\n", p[0].c_str());
            return 1;
        }
        output = std::move(*packed);
    } else {
        const codecs::LzhufStatus status = codecs::lzhuf_decompress(*input, output, kLzhufLimit);
        if (status != codecs::LzhufStatus::ok) {
            // Indexed by the status's integer value, so these strings must stay in the order of
            // LzhufStatus's values. Slot 0 is never printed because status is not ok here.
            static const char* const kWhy[] = {"", "no length", "length too large",
                                               "compressed data cut short", "corrupt data"};
            std::fprintf(stderr, "%s: %s\n", p[0].c_str(), kWhy[static_cast<int>(status)]);
            return static_cast<int>(status);
        }
    }
    // The output file is created only after coding succeeded, so a failed decompression leaves no
    // partial OUT file.
    if (!write_file(p[1], output)) {
        std::fprintf(stderr, "Cannot Create %s\n", p[1].c_str());
        return 1;
    }
    std::printf("%s: %zu bytes -> %s: %zu bytes\n", p[0].c_str(), input->size(), p[1].c_str(),
                output.size());
    return 0;
}

// --string hashes the text itself. Otherwise a file, or standard input when no file is named, is
// hashed in 64 KiB reads. A named file prints as "HEX  NAME"; standard input and --string print
// the hex alone.
int md2(const Arguments& args) {
    if (args.string) {
        if (!args.positional.empty()) usage_error("md2: --string TEXT or FILE, not both");
        std::printf("%s\n", pms::to_hex(pms::md2(*args.string)).c_str());
        return 0;
    }
    if (args.positional.size() > 1) usage_error("md2: one FILE at a time");
    pms::Md2 digest;
    // Only a failed fopen can give nullptr, since stdin is used only when no file is named. That
    // is why positional[0] exists in the error message.
    std::FILE* in = args.positional.empty() ? stdin : std::fopen(args.positional[0].c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "Cannot Find %s\n", args.positional[0].c_str());
        return 2;
    }
    std::vector<std::uint8_t> buffer(65536);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
        digest.update(std::span<const std::uint8_t>(buffer.data(), n));
    // Standard input is left open; only a file this function opened is closed.
    if (in != stdin) std::fclose(in);
    const std::string hex = pms::to_hex(digest.finish());
    if (args.positional.empty())
        std::printf("%s\n", hex.c_str());
    else
        std::printf("%s  %s\n", hex.c_str(), args.positional[0].c_str());
    return 0;
}

// All given locators are checked before anything is printed, and the first bad one ends the
// command with exit code 1.
int locator(const Arguments& args) {
    const std::vector<std::string>& p = args.positional;
    if (p.empty() || p.size() > 2) usage_error("locator: LOC1 [LOC2]");
    for (const std::string& loc : p) {
        if (tools::validate_locator(loc) != 0) {
            std::fprintf(stderr,
                         "'%s' is not a locator: two letters A-R, two digits, two letters "
                         "A-X, in capitals\n",
                         loc.c_str());
            return 1;
        }
    }
    if (p.size() == 1) {
        // show_locator_position returns empty only for locators that fail validate_locator, and
        // the loop above has already returned on those, so the optional holds a value.
        const tools::ShownPosition shown = *tools::show_locator_position(p[0]);
        std::printf("Longitude %s deg %s min %s\nLatitude  %s deg %s min %s\n",
                    shown.longitude.degrees.c_str(), shown.longitude.minutes.c_str(),
                    shown.longitude.hemisphere.c_str(), shown.latitude.degrees.c_str(),
                    shown.latitude.minutes.c_str(), shown.latitude.hemisphere.c_str());
        return 0;
    }
    // The three lines printed are distance in kilometres, distance in miles and the bearing in
    // degrees, all measured from LOC1 towards LOC2.
    const tools::Distance d = tools::distance_between_locators(p[0], p[1]);
    std::printf("%s\n%s\n%s\n", tools::format_kilometres(d).c_str(), tools::format_miles(d).c_str(),
                tools::format_bearing(d).c_str());
    return 0;
}

}  // namespace

// With no arguments the usage goes to standard error with code 2, while --help or -h prints it to
// standard output with code 0.
int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvax-codec V %s\n", korvax::kVersionText);
        return 0;
    }
    const std::string command = argv[1];
    // md2 and locator take no action word, so their options are parsed from argv[2]. The other
    // commands take the action from argv[2] and options from argv[3].
    if (command == "md2") return md2(parse(argc, argv, 2));
    if (command == "locator") return locator(parse(argc, argv, 2));
    if (argc < 3) usage_error((command + " needs an action").c_str());
    const std::string action = argv[2];
    // "--help" in the action position prints the usage for any command word, even one that is not
    // recognized.
    if (action == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const Arguments args = parse(argc, argv, 3);
    if (command == "7plus") return seven_plus(action, args);
    if (command == "uu") return uu(action, args);
    if (command == "lzhuf") return lzhuf(action, args);
    // Parsing runs before this check, so a bad option is reported before an unknown command.
    usage_error(("unknown command " + command).c_str());
}
