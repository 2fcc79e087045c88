#include "tests/support/fake_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace corvus::test {

struct FakePlatform::State {
    platform_ops ops;
    int64_t now_us = 1'000'000'000LL * 1'000'000LL; // an arbitrary fixed start
    long allocations = 0;
    long fail_at = 0;   // absolute request number that fails, 0 = none
    long fail_from = 0; // absolute request number from which all fail, 0 = none
    uint16_t last_size = 0;
    std::set<void *> live;
    std::string err, out;
    std::map<std::string, std::string> env;
    std::map<std::string, uint16_t> segments;
};

namespace {
FakePlatform::State *current = nullptr;

std::string format_text(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

int16_t fake_gettimeofday(timeval *now, void *) {
    now->tv_sec = static_cast<time_t>(current->now_us / 1'000'000);
    now->tv_usec = static_cast<suseconds_t>(current->now_us % 1'000'000);
    return 0;
}

void *fake_allocate(uint16_t size) {
    long n = ++current->allocations;
    current->last_size = size;
    if (n == current->fail_at || (current->fail_from && n >= current->fail_from)) {
        if (n == current->fail_at)
            current->fail_at = 0;
        return nullptr;
    }
    void *block = std::malloc(size ? size : 1);
    current->live.insert(block);
    return block;
}

void fake_release(void *block) {
    if (!block)
        return;
    current->live.erase(block);
    std::free(block);
}

void fake_vprint_error(const char *format, va_list args) {
    current->err += format_text(format, args);
}

void fake_vprint_output(const char *format, va_list args) {
    current->out += format_text(format, args);
}

void fake_perror(const char *text) {
    current->err += text;
    current->err += ": ";
    current->err += std::strerror(errno);
    current->err += "\n";
}

const char *fake_getenv(const char *name) {
    auto it = current->env.find(name);
    return it == current->env.end() ? nullptr : it->second.c_str();
}

int16_t fake_shared_segment_word(const char *name, uint16_t *word) {
    auto it = current->segments.find(name);
    if (it == current->segments.end())
        return 2; // no such segment
    *word = it->second;
    return 0;
}

} // namespace

FakePlatform::FakePlatform() : state_(new State) {
    state_->ops = posix_platform();
    state_->ops.gettimeofday = fake_gettimeofday;
    state_->ops.allocate = fake_allocate;
    state_->ops.release = fake_release;
    state_->ops.vprint_error = fake_vprint_error;
    state_->ops.vprint_output = fake_vprint_output;
    state_->ops.socket_perror = fake_perror;
    state_->ops.getenv = fake_getenv;
    state_->ops.shared_segment_word = fake_shared_segment_word;
    current = state_;
    previous_ = install_platform(&state_->ops);
}

FakePlatform::~FakePlatform() {
    install_platform(previous_);
    current = nullptr;
    delete state_;
}

void FakePlatform::set_time(int64_t seconds, int32_t microseconds) {
    state_->now_us = seconds * 1'000'000 + microseconds;
}
void FakePlatform::advance_ms(int64_t milliseconds) {
    state_->now_us += milliseconds * 1000;
}
int64_t FakePlatform::now_ms() const {
    return state_->now_us / 1000;
}

void FakePlatform::fail_allocation(int nth) {
    state_->fail_at = state_->allocations + nth;
}
void FakePlatform::fail_allocations_from(int nth) {
    state_->fail_from = state_->allocations + nth;
}
void FakePlatform::allow_allocations() {
    state_->fail_at = state_->fail_from = 0;
}
long FakePlatform::allocation_count() const {
    return state_->allocations;
}
long FakePlatform::live_allocations() const {
    return static_cast<long>(state_->live.size());
}
uint16_t FakePlatform::last_allocation_size() const {
    return state_->last_size;
}

std::string FakePlatform::stderr_text() const {
    return state_->err;
}
std::string FakePlatform::stdout_text() const {
    return state_->out;
}
void FakePlatform::clear_output() {
    state_->err.clear(), state_->out.clear();
}

void FakePlatform::set_env(const std::string &name, const std::string &value) {
    state_->env[name] = value;
}
void FakePlatform::unset_env(const std::string &name) {
    state_->env.erase(name);
}
void FakePlatform::set_shared_segment(const std::string &name, uint16_t first_word) {
    state_->segments[name] = first_word;
}
void FakePlatform::remove_shared_segment(const std::string &name) {
    state_->segments.erase(name);
}

const platform_ops &FakePlatform::ops() const {
    return state_->ops;
}

} // namespace corvus::test
