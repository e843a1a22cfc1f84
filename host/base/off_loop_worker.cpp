#include "off_loop_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

OffLoopWorker::OffLoopWorker(EventLoop& loop, std::string name, std::size_t max_queued)
    : loop_(loop), name_(std::move(name)), max_queued_(max_queued) {}

OffLoopWorker::~OffLoopWorker() { Stop(); }

bool OffLoopWorker::Start(std::string& error) {
  if (thread_.joinable()) return true;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = name_ + ": cannot make an eventfd: " + std::strerror(errno);
    return false;
  }
  watch_ = loop_.Watch(wake_fd_, {.read = true}, [this](std::uint32_t) { RunCompletions(); });
  if (watch_ == 0) {
    error = name_ + ": " + loop_.Error();
    close(wake_fd_);
    wake_fd_ = -1;
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool OffLoopWorker::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!thread_.joinable() || stop_ || jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::size_t OffLoopWorker::Busy() const {
  std::lock_guard<std::mutex> lock(m_);
  return jobs_.size() + running_;
}

void OffLoopWorker::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
    jobs_.clear();
  }
  cv_.notify_one();
  thread_.join();
  completions_.clear();
  loop_.Unwatch(watch_);
  watch_ = 0;
  close(wake_fd_);
  wake_fd_ = -1;
}

void OffLoopWorker::Run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    Completion done = job();
    lock.lock();
    --running_;
    if (done) completions_.push_back(std::move(done));
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable: the loop wakes either way.
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }
}

void OffLoopWorker::RunCompletions() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
  std::deque<Completion> ready;
  {
    std::lock_guard<std::mutex> lock(m_);
    ready.swap(completions_);
  }
  for (Completion& done : ready) done();
}
