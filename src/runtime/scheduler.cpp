/*
 * Runs cooperative tasks, each on its own stack, switched by platform contexts in list order.
 * run() sits on the start-up context and enters the head task; tasks give up their turn through
 * yieldtask, wait_for_event, delayms or the key calls, and switchtask moves to the next task,
 * ending a runtime round when it wraps to the head. An ending task unlinks itself and jumps back
 * to the start-up context, which frees its stack. Key codes arrive through the runtime's thread
 * messages into a fixed ring queue. The GDATA, TDATA, PDATA, YDATA and current_channel shortcuts
 * are reloaded on each switch and whenever a task is drawn.
 */
#include "runtime/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "runtime/running_task.h"

namespace korvax {

// The scheduler the free functions below reach; a destroyed scheduler restores the one active
// before it.
Scheduler* Scheduler::active_ = nullptr;

namespace {

// Registered as the source of the running task's name; empty between tasks and without an active
// scheduler.
std::string_view name_of_running_task() {
    Scheduler* scheduler = Scheduler::active();
    if (scheduler == nullptr || scheduler->current() == nullptr) return {};
    return scheduler->current()->name_view();
}

}  // namespace

Scheduler::Scheduler(platform::Runtime& runtime, SchedulerHooks hooks)
    : runtime_(runtime), hooks_(std::move(hooks)), previous_active_(active_) {
    active_ = this;
    set_running_task_name_source(&name_of_running_task);
    // Only key-code messages are taken; wparam goes through uint32 so that its low 32 bits become
    // the key code.
    runtime_.set_thread_message_handler([this](const platform::WindowMessage& message) {
        if (message.message == platform::kKeyCodeMessage)
            putkey(static_cast<std::int32_t>(static_cast<std::uint32_t>(message.wparam)));
    });
}

Scheduler::~Scheduler() {
    // Tasks still in the list are deleted here.
    while (head_ != nullptr) {
        Task* task = head_;
        head_ = task->next;
        delete task;
    }
    // The handler captures this, so it is removed before the scheduler goes.
    runtime_.set_thread_message_handler({});
    // The shortcuts point into task data that no longer exists.
    GDATA = nullptr;
    TDATA = nullptr;
    PDATA = nullptr;
    YDATA = nullptr;
    current_channel = nullptr;
    active_ = previous_active_;
}

int Scheduler::createthread(std::function<void()> entry, std::unique_ptr<GData> data,
                            std::string_view name, std::size_t /*requested_stack_size*/) {
    // nothrow, so that a failure returns 0 with a message instead of throwing.
    std::unique_ptr<Task> task(new (std::nothrow) Task);
    if (!task) {
        std::printf("Out of memory in createthread\n");
        return 0;
    }
    task->stack = platform::TaskStack::allocate(kTaskStackSize);
    // On this failure the unique_ptr frees the Task.
    if (!task->stack) {
        std::printf("Out of memory in createthread\n");
        return 0;
    }
    // The context starts in task_main with the Task as argument; entry and data are filled in
    // before anything can switch to it.
    platform::make_context(task->context, task->stack->base(), task->stack->size(), &task_main,
                           task.get());
    task->entry = std::move(entry);
    task->data = std::move(data);
    // A longer name is cut; the terminator goes at index length, at most kTaskNameMax.
    const std::size_t length = std::min(name.size(), kTaskNameMax);
    std::copy_n(name.data(), length, task->name.data());
    task->name[length] = '\0';

    // Appended at the tail, so the new task runs after every existing one in the round.
    Task** tail = &head_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = task.release();
    platform::note_activity();
    return 1;
}

void Scheduler::run() {
    while (head_ != nullptr) {
        current_ = nullptr;
        switchtask();  // comes back here whenever a task has ended
        // Each return from switchtask means a task ended; its stack can be freed only now that
        // nothing runs on it.
        release_ended_tasks();
    }
    current_ = nullptr;
    load_shortcuts(nullptr);
}

void Scheduler::task_main(void* argument) {
    Task* task = static_cast<Task*>(argument);
    // When entry returns the task ends; endthread leaves this context, so task_main never returns.
    task->entry();
    active_->endthread();
}

void Scheduler::endthread() {
    Task* ending = current_;
    Task** link = &head_;
    while (*link != nullptr && *link != ending) link = &(*link)->next;
    if (*link != nullptr) *link = ending->next;
    Task* follower = ending->next;
    ending->next = nullptr;
    // The data is released at once; the stack cannot be, as this code still runs on it.
    ending->data.reset();
    load_shortcuts(nullptr);

    // current_ briefly names the follower so the hooks and showtask see it, then goes back to null
    // so run's next switchtask starts again from the head.
    current_ = follower;
    if (follower != nullptr) follower->foreground = true;
    if (hooks_.tasks_changed) hooks_.tasks_changed();
    if (follower != nullptr) {
        if (follower->named()) showtask(nullptr, follower);
    } else if (head_ != nullptr && head_->named()) {
        showtask(nullptr, head_);
    }
    current_ = nullptr;
    load_shortcuts(nullptr);
    platform::note_activity();
    // The stack we are standing on is freed by the start-up context once we have left it.
    ended_.emplace_back(ending);
    // Resumes run just after its switchtask call.
    platform::exit_to_context(startup_context_);
}

void Scheduler::release_ended_tasks() {
    ended_.clear();
}

void Scheduler::switchtask() {
    if (head_ == nullptr) return;
    // A call with no task running comes from run: saving the start-up context here is what lets
    // endthread come back.
    if (current_ == nullptr) {
        current_ = head_;
        load_shortcuts(head_);
        platform::switch_context(startup_context_, head_->context);
        return;
    }
    // A lone task keeps running; there is nobody to switch to.
    if (head_->next == nullptr) return;
    Task* previous = current_;
    // After the last task the turn wraps to the head, and that wrap ends the runtime's round.
    Task* next = previous->next != nullptr ? previous->next : head_;
    if (next == head_) runtime_.end_round();
    current_ = next;
    load_shortcuts(next);
    platform::switch_context(previous->context, next->context);
}

void Scheduler::yieldtask() {
    platform::note_activity();
    take_turn();
}

void Scheduler::wait_for_event() {
    take_turn();
}

void Scheduler::take_turn() {
    // A false pump means the runtime is closing; tasks see it through quit().
    if (!runtime_.pump()) quit_ = true;
    pass_on_unread_keys();
    if (current_ == nullptr || !switching_enabled_ || head_->next == nullptr) {
        // Nobody else may run: this yield is a whole round on its own.
        runtime_.end_round();
        return;
    }
    switchtask();
}

// Keys typed while the task in front reads none (a mailbox channel busy with a caller) would
// otherwise wait in the queue and be taken by whichever screen next reads keys.
void Scheduler::pass_on_unread_keys() {
    if (current_ == nullptr) return;
    // A task that looks for keys at each of its turns takes them in their order.
    if (std::exchange(current_->asked_for_key, false)) return;
    // Keys are left alone while a holder has the keyboard, and are forwarded only from a task in
    // front.
    if (key_count_ == 0 || key_holder_ != nullptr || !current_->foreground) return;
    // The Select Task list is about to open and will read what is typed into it.
    if (select_task_requested_) return;
    if (current_->data != nullptr && current_->data->key_source) return;
    // Every queued key goes to unread_key in order, emptying the queue.
    while (key_count_ != 0) {
        const std::int32_t code = keys_[key_read_];
        // The read index wraps at kKeyQueueSize: with a size of 16, index 15 goes to 0.
        key_read_ = (key_read_ + 1) % kKeyQueueSize;
        --key_count_;
        if (hooks_.unread_key) hooks_.unread_key(code);
    }
    platform::note_activity();
}

void Scheduler::load_shortcuts(Task* task) {
    // A null task, or a task without data, clears every shortcut.
    GDATA = task != nullptr ? task->data.get() : nullptr;
    TDATA = GDATA != nullptr ? GDATA->tdata : nullptr;
    PDATA = GDATA != nullptr ? GDATA->pdata : nullptr;
    YDATA = GDATA != nullptr ? GDATA->ydata : nullptr;
    current_channel = GDATA != nullptr && hooks_.channel_of ? hooks_.channel_of(*GDATA) : nullptr;
}

void Scheduler::delayms(std::uint32_t ms) {
    // The +1 makes the wait at least ms whole milliseconds: a call for 10 ms at a clock reading of
    // 1000, which may be 1000.9, waits until 1011.
    const std::uint64_t until = runtime_.clock().now_ms() + ms + 1;
    while (runtime_.clock().now_ms() < until) {
        // Each pass asks to be woken at the deadline, then lets the others run; an early wake just
        // loops.
        runtime_.wake_at(until);
        wait_for_event();
    }
}

std::int32_t Scheduler::getkey(int mode) {
    // Mode 1 peeks without taking or waiting; 0 means no key.
    if (mode == 1) return key_count_ != 0 ? keys_[key_read_] : 0;
    Task* const self = current_;
    for (;;) {
        // Set on every try, so pass_on_unread_keys leaves the queue to this task.
        if (self != nullptr) self->asked_for_key = true;
        GData* data = self != nullptr ? self->data.get() : nullptr;
        // A task with its own key source never reads the shared queue; 0 from the source means no
        // key yet.
        if (data != nullptr && data->key_source) {
            if (const std::int32_t code = data->key_source()) return code;
        } else if (key_count_ != 0 && (key_holder_ == nullptr || self == key_holder_)) {
            const std::int32_t code = keys_[key_read_];
            key_read_ = (key_read_ + 1) % kKeyQueueSize;
            --key_count_;
            platform::note_activity();
            return code;
        }
        // Returns 0 once a quit is requested instead of waiting forever.
        if (quit()) return 0;
        wait_for_event();
    }
}

std::int32_t Scheduler::take_key() {
    if (current_ != nullptr) current_->asked_for_key = true;
    // 0 at once when no key is ready or this task reads no keys.
    if (current_ == nullptr || !reads_keys(*current_) || key_count_ == 0) return 0;
    const std::int32_t code = keys_[key_read_];
    key_read_ = (key_read_ + 1) % kKeyQueueSize;
    --key_count_;
    // Clearing the request lets pass_on_unread_keys forward keys again.
    select_task_requested_ = false;
    platform::note_activity();
    return code;
}

void Scheduler::putkey(std::int32_t code) {
    // A full queue means nobody has read the keyboard for a long time: the newest key is lost.
    if (key_count_ == kKeyQueueSize) return;
    keys_[key_write_] = code;
    key_write_ = (key_write_ + 1) % kKeyQueueSize;
    ++key_count_;
    platform::note_activity();
}

std::int32_t Scheduler::pollkey() {
    // The key is taken before the turn is given up, so it cannot be forwarded to another screen
    // meanwhile.
    const std::int32_t code = take_key();
    wait_for_event();
    return code;
}

void Scheduler::showtask(GData* previously_shown, Task* task) {
    if (task == nullptr) return;
    // Drawing the task's windows reads its data through the shortcuts; the next switch loads
    // those of whichever task resumes.
    load_shortcuts(task);
    if (hooks_.bring_to_front) hooks_.bring_to_front(previously_shown, *task);
    task->foreground = true;
    // The channel on display follows the shown task, null when the task has no data.
    displayed_channel_ = task->data && hooks_.channel_of ? hooks_.channel_of(*task->data) : nullptr;
    if (hooks_.tasks_changed) hooks_.tasks_changed();
    platform::note_activity();
}

void Scheduler::selecttask() {
    // The other tasks go on while the list is open: links must be served and acknowledged
    // however long the sysop takes to choose.
    Task* self = current_;
    // This task holds the keyboard while the list is open; the earlier holder is restored
    // afterwards.
    Task* const previous_holder = std::exchange(key_holder_, self);

    const std::vector<Task*> tasks = named_tasks();
    int selected = 0;
    // Preselects the first task in front other than this one, else the first line.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i]->foreground && tasks[i] != self) {
            selected = static_cast<int>(i);
            break;
        }
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        std::string status;
        // The last named task gets an empty status; the others show the callsign from the hook, or
        // "waiting".
        if (i + 1 < tasks.size()) {
            if (tasks[i]->data && hooks_.connected_callsign)
                status = hooks_.connected_callsign(*tasks[i]->data);
            if (status.empty()) status = "waiting";
        }
        char line[128];
        // Lines are lettered from 'A': the third task reads "C -name(status) ".
        std::snprintf(line, sizeof line, "%c -%s(%s) ", static_cast<char>('A' + i),
                      tasks[i]->name.data(), status.c_str());
        lines.emplace_back(line);
    }
    // Without a chooser the list counts as cancelled.
    const int choice =
        hooks_.choose_task ? hooks_.choose_task(" Select Task ", lines, selected) : -1;
    // A task may have ended while the list was open: only one still in the list is shown.
    Task* chosen = nullptr;
    GData* previously_shown = nullptr;
    // The choice is matched against the live list, so a task that ended while the list was open is
    // never shown.
    for (Task* task = head_; task != nullptr; task = task->next) {
        if (choice >= 0 && static_cast<std::size_t>(choice) < tasks.size() &&
            task == tasks[static_cast<std::size_t>(choice)])
            chosen = task;
        if (task->foreground && task != self && task->named() && previously_shown == nullptr)
            previously_shown = task->data.get();
    }
    if (chosen != nullptr) {
        // All flags are cleared; showtask then sets only the chosen task's.
        for (Task* task = head_; task != nullptr; task = task->next) task->foreground = false;
        showtask(previously_shown, chosen);
    }
    key_holder_ = previous_holder;
    if (hooks_.tasks_changed) hooks_.tasks_changed();
}

std::size_t Scheduler::task_count() const {
    std::size_t count = 0;
    for (Task* task = head_; task != nullptr; task = task->next) ++count;
    return count;
}

std::vector<Task*> Scheduler::named_tasks() const {
    std::vector<Task*> tasks;
    for (Task* task = head_; task != nullptr; task = task->next)
        if (task->named()) tasks.push_back(task);
    return tasks;
}

// --- operations for code running inside a task -------------------------------------------------

int createthread(std::function<void()> entry, std::unique_ptr<GData> data, std::string_view name,
                 std::size_t requested_stack_size) {
    // Without an active scheduler the free functions do nothing or return 0.
    Scheduler* scheduler = Scheduler::active();
    return scheduler != nullptr ? scheduler->createthread(std::move(entry), std::move(data), name,
                                                          requested_stack_size)
                                : 0;
}

void yieldtask() {
    if (Scheduler* scheduler = Scheduler::active()) scheduler->yieldtask();
}

void wait_for_event() {
    if (Scheduler* scheduler = Scheduler::active()) scheduler->wait_for_event();
}

void delayms(std::uint32_t ms) {
    if (Scheduler* scheduler = Scheduler::active()) scheduler->delayms(ms);
}

std::int32_t getkey(int mode) {
    Scheduler* scheduler = Scheduler::active();
    return scheduler != nullptr ? scheduler->getkey(mode) : 0;
}

void putkey(std::int32_t code) {
    if (Scheduler* scheduler = Scheduler::active()) scheduler->putkey(code);
}

std::int32_t pollkey() {
    Scheduler* scheduler = Scheduler::active();
    return scheduler != nullptr ? scheduler->pollkey() : 0;
}

void showtask(GData* previously_shown, Task* task) {
    if (Scheduler* scheduler = Scheduler::active()) scheduler->showtask(previously_shown, task);
}

void selecttask() {
    if (Scheduler* scheduler = Scheduler::active()) scheduler->selecttask();
}

bool quit_requested() {
    Scheduler* scheduler = Scheduler::active();
    // With no scheduler, quitting counts as requested.
    return scheduler == nullptr || scheduler->quit();
}

}  // namespace korvax
