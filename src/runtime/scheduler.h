// src/runtime: cooperative tasks and their data, the log, fatal errors, memory guards and INI
// keys. It builds on src/platform only; everything above runs as its tasks.
//
// The cooperative task scheduler. Every service of the station (each mailbox port, terminal
// channel, node channel, the monitor, the engine) is a task with a stack of its own that runs
// until it yields; tasks take turns in creation order. Nothing is locked: between two yields a
// task owns all program data. The thread's message queue is pumped inside every yield.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/runtime.h"
#include "platform/task_stack.h"
#include "runtime/task_data.h"

namespace korvax {

inline constexpr std::size_t kTaskStackSize = 1048576;
inline constexpr std::size_t kKeyQueueSize = 1024;
inline constexpr std::size_t kTaskNameMax = 31;

struct Task {
    platform::ExecutionContext context;
    std::unique_ptr<platform::TaskStack> stack;
    Task* next = nullptr;
    std::unique_ptr<GData> data;
    bool foreground = false;
    bool asked_for_key = false;  // looked for a key since its last yield
    std::array<char, kTaskNameMax + 1> name{};
    std::uint32_t stack_size = kTaskStackSize;
    std::function<void()> entry;

    std::string_view name_view() const { return std::string_view(name.data()); }
    bool named() const { return name[0] != '\0'; }
};

// What the scheduler needs from the parts of the program built on it.
struct SchedulerHooks {
    // The channel a task of this kind and number works on (the current-channel shortcut).
    std::function<Channel*(const GData&)> channel_of;
    // The callsign connected on a task's channel, empty when none.
    std::function<std::string(const GData&)> connected_callsign;
    // Brings a task's screen to the front.
    std::function<void(GData* previously_shown, Task& task)> bring_to_front;
    // The tab bar and status panels must be repainted.
    std::function<void()> tasks_changed;
    // Runs the Select Task light bar over `lines` starting at `selected`; the chosen index, or
    // -1 for Escape.
    std::function<int(const std::string& title, const std::vector<std::string>& lines,
                      int selected)>
        choose_task;
    // A key that the task in front did not read: that task reads no keys at all, or not now.
    // Null: such keys are dropped.
    std::function<void(std::int32_t code)> unread_key;
};

class Scheduler {
  public:
    explicit Scheduler(platform::Runtime& runtime, SchedulerHooks hooks = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The scheduler that the free functions below act on.
    static Scheduler* active() { return active_; }

    platform::Runtime& runtime() { return runtime_; }
    SchedulerHooks& hooks() { return hooks_; }

    // Appends a task; it first runs when the round robin reaches it. Every task gets a stack of
    // kTaskStackSize whatever is asked. Returns 1, or 0 when no memory is left.
    int createthread(std::function<void()> entry, std::unique_ptr<GData> data,
                     std::string_view name, std::size_t requested_stack_size = 6144);

    // Runs the tasks from the start-up context until every task has ended.
    void run();

    // Gives the other tasks their turn with work still pending here (a long job between two
    // steps): the round counts as busy, so the runtime does not sleep before this task's next
    // turn.
    void yieldtask();
    // Gives the other tasks their turn while this task waits for something outside it (a byte,
    // a key, a timer, another task's work). If nobody did anything in the whole round, the
    // runtime sleeps until a descriptor is ready or the next timer or wake-up is due.
    void wait_for_event();
    // Waits, yielding, until the clock has advanced by at least ms + 1.
    void delayms(std::uint32_t ms);
    // Mode 0 waits for a key and removes it: through the task's key source when it has one (a
    // terminal's source takes queued keys only while its task is in front), else from the
    // queue. Mode 1 peeks (0 when none). A wait cut short by the quit flag gives 0, so that a
    // task blocked on the keyboard can still end.
    std::int32_t getkey(int mode);
    // The next queued key if this task is in front, else 0; never yields.
    std::int32_t take_key();
    void putkey(std::int32_t code);
    std::int32_t pollkey();
    // Who reads the keyboard: the task in front, or, while it holds the keyboard, a task whose
    // box is open over the screen of the task in front (Select Task, the console's menus).
    // That task goes on running, it only reads no keys meanwhile. Null gives them back.
    void hold_keyboard(Task* task) {
        key_holder_ = task;
        platform::note_activity();
    }
    Task* keyboard_holder() const { return key_holder_; }
    bool reads_keys(const Task& task) const {
        return key_holder_ != nullptr ? &task == key_holder_ : task.foreground;
    }
    void showtask(GData* previously_shown, Task* task);
    void selecttask();

    bool quit() const { return quit_ || runtime_.quit_seen(); }
    void set_quit() {
        quit_ = true;
        platform::note_activity();
    }
    bool switching_enabled() const { return switching_enabled_; }
    void set_switching(bool enabled) { switching_enabled_ = enabled; }
    void request_select_task() {
        select_task_requested_ = true;
        platform::note_activity();
    }
    bool select_task_requested() const { return select_task_requested_; }
    void clear_select_task_request() { select_task_requested_ = false; }

    Task* current() const { return current_; }
    Task* head() const { return head_; }
    std::size_t task_count() const;
    bool only_task_left() const { return head_ != nullptr && head_->next == nullptr; }
    std::vector<Task*> named_tasks() const;
    Channel* displayed_channel() const { return displayed_channel_; }
    std::size_t keys_waiting() const { return key_count_; }

  private:
    static void task_main(void* task);
    [[noreturn]] void endthread();
    void switchtask();
    void take_turn();
    void load_shortcuts(Task* task);
    void release_ended_tasks();
    void pass_on_unread_keys();

    static Scheduler* active_;

    platform::Runtime& runtime_;
    SchedulerHooks hooks_;
    platform::ExecutionContext startup_context_;
    Task* head_ = nullptr;
    Task* current_ = nullptr;
    std::vector<std::unique_ptr<Task>> ended_;
    bool switching_enabled_ = true;
    bool quit_ = false;
    bool select_task_requested_ = false;
    Task* key_holder_ = nullptr;
    Channel* displayed_channel_ = nullptr;
    std::array<std::int32_t, kKeyQueueSize> keys_{};
    std::size_t key_read_ = 0;
    std::size_t key_write_ = 0;
    std::size_t key_count_ = 0;
    Scheduler* previous_active_ = nullptr;
};

// Data shortcuts of the running task, reloaded at every switch.
inline GData* GDATA = nullptr;
inline TData* TDATA = nullptr;
inline PData* PDATA = nullptr;
inline YData* YDATA = nullptr;
inline Channel* current_channel = nullptr;

// The scheduler's operations for code that runs inside a task.
int createthread(std::function<void()> entry, std::unique_ptr<GData> data, std::string_view name,
                 std::size_t requested_stack_size);
void yieldtask();
void wait_for_event();
void delayms(std::uint32_t ms);
std::int32_t getkey(int mode);
void putkey(std::int32_t code);
std::int32_t pollkey();
void showtask(GData* previously_shown, Task* task);
void selecttask();
bool quit_requested();

}  // namespace korvax
