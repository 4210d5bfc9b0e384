// What the message store costs on the station's own disk: one message created with all its
// syncs next to a single bare fsync (the syncs are the price, the rest is noise), an import of
// 1,000 messages from mail.in, and a listing and a search by number in a base of 10,000
// messages (goal: a full list in 20 ms or less), from the store's index in memory and, for
// comparison, from a scan of pms.idx on the disk; and opening that base.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "laid_down_base.h"
#include "platform/clock.h"
#include "pms/message_store.h"
#include "temp_dir.h"

namespace {

using namespace korvax::pms;

constexpr std::time_t kDecember7 = 1796652300;

StoreConfig config_for(const korvax::test_support::TempDir& dir) {
    StoreConfig config;
    config.home = dir.home();
    config.sysop = "N0CALL";
    return config;
}

BodySource three_lines() {
    return [n = 0](std::string& line) mutable {
        if (++n > 3) return BodyStatus::End;
        line = "A line of an ordinary message, about sixty characters long.";
        return BodyStatus::Line;
    };
}

void BM_CreateMessage(benchmark::State& state) {
    korvax::test_support::TempDir dir;
    korvax::platform::ManualClock clock(0, kDecember7);
    MessageStore store(config_for(dir), clock);
    if (!store.open()) state.SkipWithError("open failed");
    NewMessage message;
    message.to = "G4ABC";
    message.from = "M0XYZ";
    message.subject = "Benchmark";
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.create_message(message, three_lines()));
    }
}
BENCHMARK(BM_CreateMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareFsync(benchmark::State& state) {
    korvax::test_support::TempDir dir;
    int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT, 0644);
    char byte = 'x';
    off_t at = 0;
    for (auto _ : state) {
        if (::pwrite(fd, &byte, 1, at++) != 1) state.SkipWithError("write failed");
        ::fsync(fd);
    }
    ::close(fd);
}
BENCHMARK(BM_BareFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import1000(benchmark::State& state) {
    std::string mail_in;
    for (int i = 0; i < 1000; ++i) {
        mail_in += "#\r\nSP N0CALL < G4ABC\r\nAnswer " + std::to_string(i) +
                   "\r\nline one\r\nline two\r\nline three\r\n/EX\r\n";
    }
    for (auto _ : state) {
        state.PauseTiming();
        korvax::test_support::TempDir dir;
        korvax::platform::ManualClock clock(0, kDecember7);
        MessageStore store(config_for(dir), clock);
        store.open();
        dir.write("pms/mail.in", mail_in);
        state.ResumeTiming();
        if (store.import_mail([] {}) != 1000) state.SkipWithError("import incomplete");
        state.PauseTiming();
        store.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Import1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A base of 10,000 messages laid down directly (creating them one by one would take minutes of
// syncs).
class TenThousand {
  public:
    TenThousand() : clock_(0, kDecember7) {
        bench::lay_down_messages(
            dir_, 10000,
            [](std::uint32_t n) { return n % 4 == 0 ? "ALL @ GBR" : "G4ABC @ GB7XYZ.#45.GBR.EU"; },
            [](std::uint32_t) { return "Body\r\n\x1A"; });
        bench::lay_down_counters(dir_, 0, 10000);
        dir_.write("pms/pms.usr", "");
        store_ = std::make_unique<MessageStore>(config_for(dir_), clock_);
        store_->open();
    }
    MessageStore& store() { return *store_; }
    std::unique_ptr<MessageStore> another() {
        return std::make_unique<MessageStore>(config_for(dir_), clock_);
    }
    std::string idx_path() const { return dir_.file("pms/pms.idx"); }

  private:
    korvax::test_support::TempDir dir_;
    korvax::platform::ManualClock clock_;
    std::unique_ptr<MessageStore> store_;
};

TenThousand& base() {
    static TenThousand instance;
    return instance;
}

// One listing line as the L command sends it.
void list_line(std::string& out, const IndexRecord& record) {
    std::string to = addressee_call(record.to);
    std::string bbs;
    if (auto at = record.to.find('@'); at != std::string::npos) {
        bbs = record.to.substr(at + 1);
        bbs.erase(0, bbs.find_first_not_of(' '));
        bbs = bbs.substr(0, bbs.find('.'));
    }
    std::string from = record.from.substr(0, record.from.find(' '));
    char line[256];
    std::snprintf(line, sizeof line, "%5u %c%c%c %5u %7s %7s %7s %9s %s\r", record.number,
                  record.read() ? 'R' : ' ', record.forwarded() ? 'F' : ' ',
                  record.is_private() ? 'P' : ' ', record.size, to.c_str(), bbs.c_str(),
                  from.c_str(), record.date.c_str(), record.subject.c_str());
    out += line;
}

void BM_ListAllFromMemory(benchmark::State& state) {
    MessageStore& store = base().store();
    for (auto _ : state) {
        std::string out;
        out.reserve(1 << 20);
        const auto& records = store.records();
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (!it->killed()) list_line(out, *it);
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ListAllFromMemory)->Unit(benchmark::kMillisecond);

// The same listing read from pms.idx, record by record from the end, as the file-based search
// does it.
void BM_ListAllFromFile(benchmark::State& state) {
    base();
    for (auto _ : state) {
        std::string out;
        out.reserve(1 << 20);
        int fd = ::open(base().idx_path().c_str(), O_RDONLY);
        off_t size = ::lseek(fd, 0, SEEK_END);
        IndexBytes bytes;
        for (off_t at = size - static_cast<off_t>(kIndexRecordSize); at >= 0;
             at -= static_cast<off_t>(kIndexRecordSize)) {
            if (::pread(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
                break;
            IndexRecord record = decode_index(bytes);
            if (!record.killed()) list_line(out, record);
        }
        ::close(fd);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ListAllFromFile)->Unit(benchmark::kMillisecond);

// Start-up of a base of 10,000 messages: the index read and checked against the mail folder.
void BM_Open10000(benchmark::State& state) {
    auto store = base().another();
    for (auto _ : state) {
        if (!store->open()) state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_Open10000)->Unit(benchmark::kMillisecond);

void BM_FindByNumber(benchmark::State& state) {
    MessageStore& store = base().store();
    std::uint32_t number = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.find(number));
        number = number % 10000 + 1;
    }
}
BENCHMARK(BM_FindByNumber);

}  // namespace
