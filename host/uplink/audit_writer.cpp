/*
 * Moves audit writes off the calling thread: Audit() puts jobs in a bounded queue, and a worker
 * takes them out in batches and writes them to the store. A finishing job is matched to its row
 * through the id remembered when the request was received. Start() opens the store before the
 * thread exists; from then until the join the worker alone uses the store and the id map.
 */
#include "audit_writer.h"

#include "uplink_store.h"

namespace {

constexpr std::size_t kQueueLimit = 1000;
// The store keeps the broker's cursor by name; the local trail reads none.
constexpr const char* kLocalBroker = "local";

}  // namespace

AuditWriter::AuditWriter(std::string history_path, Reporter report)
    : path_(std::move(history_path)), report_(std::move(report)) {}

AuditWriter::~AuditWriter() { Stop(); }

bool AuditWriter::Start(std::string& error) {
  store_ = UplinkStore::Open(path_, kLocalBroker, error);
  if (!store_) return false;
  std::string problem;
  // Done before the thread starts, so that no request of this run can be marked as interrupted. A
  // failure is reported but does not prevent the start.
  if (!store_->AuditEndQueued(
          AuditTimeNow(), "interrupted: the host ended before the outcome was known", problem)) {
    report_(problem);
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void AuditWriter::Audit(AuditJob job) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (queue_.size() >= kQueueLimit) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void AuditWriter::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void AuditWriter::Run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty() || dropped_ > 0; });
    std::deque<AuditJob> jobs;
    jobs.swap(queue_);
    const std::uint64_t dropped = dropped_;
    dropped_ = 0;
    // Read under the same lock as the batch. Entries can still arrive while the batch is written
    // unlocked, so the queue is looked at again before the thread ends.
    const bool stopping = stop_;
    lock.unlock();
    if (dropped > 0) {
      report_("audit: " + std::to_string(dropped) + " control requests came too fast to audit");
    }
    for (const AuditJob& job : jobs) Write(job);
    lock.lock();
    if (stopping && queue_.empty()) return;
  }
}

void AuditWriter::Write(const AuditJob& job) {
  std::string error;
  if (!job.finish) {
    std::int64_t id = 0;
    if (!store_->AuditReceived(job.time, job.topic, job.text, job.device, job.outcome, job.reason,
                               job.result, id, error)) {
      return report_(error);
    }
    // A job that already has a result, such as a refusal, is complete and gets no finishing job,
    // so remembering its key would leave an entry that nothing erases.
    if (!job.result) ids_[job.key] = id;  // its outcome comes later
    return;
  }
  const auto found = ids_.find(job.key);
  if (found == ids_.end()) return;
  if (!store_->AuditFinished(found->second, job.time, job.outcome, job.result.value_or(-1),
                             job.reason, error)) {
    report_(error);
  }
  ids_.erase(found);
}
