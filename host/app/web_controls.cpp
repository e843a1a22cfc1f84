/*
 * Takes controls asked for in the web console, refuses or queues them, and leaves an audit trail.
 * Run checks a request and either passes it to Refuse or enters it in waiting_ under a fresh audit
 * key and hands it to the poll loop. That key ties everything later together: Ended,
 * OutcomeOverdue and Stop find the request by it, and the outcome's audit job carries the same key
 * as the "queued" one. Refusals are limited per user; what the limiter holds back is told later in
 * summaries, driven by a single timer.
 */
#include "web_controls.h"

#include <algorithm>

#include "log.h"
#include "numbers.h"

namespace {

constexpr std::uint64_t kRefusalsAuditedPerMinute = 10;  // per user, one by one
// The console's audit keys are apart from the broker's (from 1) and the local socket's
// (from 2^63).
constexpr std::uint64_t kFirstAuditKey = std::uint64_t{3} << 62;
// Controls from the console queued per device and not ended yet, as for the other paths.
constexpr int kPendingControlsLimit = 8;

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + EscapeText(n);
  return out;
}

}  // namespace

// Turns a name and a value into the request for the module. `control` and `byte` are to be used
// only on true; on false `reason` holds the text for the user. The finished JSON goes through
// CheckControlRequestText too, so a name that resolves can still be refused.
bool ResolveNamedFor(const NamedControlTargets& targets, const std::string& device,
                     const std::string& name, const std::string& value_text,
                     ControlRequest& control, int& byte, std::string& reason) {
  const auto target = targets.find(device);
  if (target == targets.end()) {
    reason =
        "the device has no register map with writable entries, or its module's controls "
        "are not known: give a code and request";
    return false;
  }
  std::string error;
  if (!regmap::ResolveNamedControl(*target->second.map, target->second.controls, name, value_text,
                                   control, byte, error)) {
    reason = EscapeText(error);
    return false;
  }
  return CheckControlRequestText(control.json, reason);
}

// Both parts are escaped because the result goes into log lines and audit rows.
std::string WebOrigin(const std::string& user, const std::string& address) {
  return "web: user " + EscapeText(user) + " from " + EscapeText(address);
}

WebControls::WebControls(PollLoop& loop, std::vector<Device> devices, NamedControlTargets targets,
                         Reporter report, AuditSink audit)
    : loop_(loop),
      devices_(std::move(devices)),
      targets_(std::move(targets)),
      report_(std::move(report)),
      audit_(std::move(audit)),
      next_audit_key_(kFirstAuditKey),
      refusals_(kRefusalsAuditedPerMinute) {}

WebControls::~WebControls() { Stop(); }

void WebControls::Run(const WebControlRequest& request, WebControlDone done) {
  if (request.device >= devices_.size()) {
    return Refuse(request, {}, 404, "no device of that name", done);
  }
  const Device& device = devices_[request.device];
  const std::string& name = request.name;
  // The allowed list is checked before the name is resolved, so a name outside it gets 403 whether
  // or not the map knows it.
  if (std::find(device.allowed.begin(), device.allowed.end(), name) == device.allowed.end()) {
    const std::string allowed = device.allowed.empty()
                                    ? "its \"remote_control\" allows no names"
                                    : "its \"remote_control\" allows " + Joined(device.allowed);
    return Refuse(request, device.name, 403,
                  EscapeText(name) + " is not allowed for this device; " + allowed, done);
  }
  // Every name the site allows is one of its map's (the site check says so): a name the
  // map does not know is refused above, as any other name the site does not allow.
  char value_text[32];
  const std::string value(value_text, regmap::FormatValue(request.value, false, value_text));
  ControlRequest control{0, ""};
  int byte = 0;
  std::string reason;
  if (!ResolveNamedFor(targets_, device.name, name, value, control, byte, reason)) {
    return Refuse(request, device.name, 400, reason, done);
  }
  // Counts the controls queued and not yet ended: with 8 waiting the ninth gets 429. Each
  // increment below is paired with the decrement in Ended, which also runs when the line does not
  // take the control.
  int& pending = pending_[device.name];
  if (pending >= kPendingControlsLimit) {
    return Refuse(request, device.name, 429,
                  "too many controls from the console are waiting for this device", done);
  }
  ++pending;
  const std::uint64_t key = next_audit_key_++;
  // Written before the control is queued, so the trail has the request ahead of its outcome. The
  // false marks the request; the job with true under the same key is its outcome.
  audit_(AuditJob{key,
                  false,
                  AuditTimeNow(),
                  WebOrigin(request.user, request.address),
                  request.text,
                  device.name,
                  "queued",
                  {},
                  std::nullopt});
  // A line that cannot run it for long (its port gone) does not hold the request open.
  const EventLoop::TimerId timer = loop_.Events().AddTimer(EventLoop::Clock::now() + kOutcomeWait,
                                                           [this, key] { OutcomeOverdue(key); });
  // Must be in place before QueueControlFor is called: Ended finds the request here and does
  // nothing for a key it cannot find.
  waiting_[key] = Waiting{device.name, byte, std::move(done), timer};
  // The line may end the control after this is gone (a stop): then it is not told.
  const std::weak_ptr<int> alive = alive_;
  auto ended = [this, alive, key](int result, const std::string& outcome, const std::string& text) {
    if (!alive.expired()) Ended(key, result, outcome, text);
  };
  if (!loop_.QueueControlFor(device.name, std::move(control), std::move(ended))) {
    // Going through Ended gives the refusal the whole ending: timer cancelled, pending count
    // lowered, outcome audited and the web request answered.
    Ended(key, 3, "refused", "the device's line cannot take it");
  }
}

void WebControls::Ended(std::uint64_t key, int result, const std::string& outcome,
                        const std::string& text) {
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return;  // ended already (a stop)
  // Taken out of the map before anything is called, so the entry is gone by the time `done` runs
  // and a second end for this key does nothing.
  Waiting w = std::move(found->second);
  waiting_.erase(found);
  if (w.timer != 0) loop_.Events().CancelTimer(w.timer);
  // Entries are erased at zero, so pending_ holds only devices with controls still open.
  if (--pending_[w.device] <= 0) pending_.erase(w.device);
  // Result 1 leaves the audit reason empty; the answer to the console carries the text in either
  // case.
  const std::string reason = result == 1 ? std::string() : EscapeText(text);
  audit_(AuditJob{key, true, AuditTimeNow(), {}, {}, w.device, outcome, reason, result});
  WebControlEnd end;
  end.outcome = outcome;
  end.result = result;
  end.byte = w.byte;
  end.text = text;
  if (w.done) w.done(end);
}

// Answers the web request with 504 but leaves the control in waiting_ and in the pending count.
// When the line ends it later, Ended still writes the outcome but finds no `done`, so the request
// is not answered twice.
void WebControls::OutcomeOverdue(std::uint64_t key) {
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return;
  // The timer has fired; 0 keeps Ended and Stop from cancelling it.
  found->second.timer = 0;
  WebControlDone done = std::move(found->second.done);
  found->second.done = nullptr;
  WebControlEnd end;
  end.status = 504;
  end.error = "no outcome within " + std::to_string(kOutcomeWait.count()) +
              " s; the control stays queued and its outcome goes to the audit trail";
  if (done) done(end);
}

// The limiter decides separately whether this refusal is logged and whether it gets its own audit
// row; the user is answered either way. `device` is empty when the request named none that exists.
void WebControls::Refuse(const WebControlRequest& request, const std::string& device,
                         unsigned status, const std::string& reason, const WebControlDone& done) {
  const std::string origin = WebOrigin(request.user, request.address);
  const RefusalLimiter::Decision decision = refusals_.Note(request.user, Clock::now());
  if (decision.log) report_("http: refused a control from " + origin + ": " + reason);
  if (decision.audit) {
    audit_(AuditJob{next_audit_key_++, false, AuditTimeNow(), origin, request.text, device,
                    "refused", reason, 3});
  }
  ArmSummaryTimer();
  WebControlEnd end;
  end.status = status;
  end.error = reason;
  if (done) done(end);
}

// At most one summary timer runs, set for the limiter's next end. When it fires it clears
// summary_timer_ first, since otherwise the call that arms the next one would return at once.
void WebControls::ArmSummaryTimer() {
  const auto next = refusals_.NextEnd();
  if (!next || summary_timer_ != 0) return;
  summary_timer_ = loop_.Events().AddTimer(*next, [this] {
    summary_timer_ = 0;
    Summarise(refusals_.TakeEnded(Clock::now()));
    ArmSummaryTimer();
  });
}

// One audit row stands for all of a user's refusals that got none of their own, and takes a key of
// its own. The limiter counts by user, so no address is given here.
void WebControls::Summarise(const std::vector<RefusalLimiter::Summary>& ended) {
  for (const RefusalLimiter::Summary& s : ended) {
    const std::string who = "web: user " + EscapeText(s.source);
    if (s.not_logged > 0) {
      report_("http: refused " + Counted(s.not_logged, "more control", "more controls") +
              " from user " + EscapeText(s.source) + " since the line before");
    }
    if (s.not_audited > 0) {
      audit_(AuditJob{
          next_audit_key_++,
          false,
          AuditTimeNow(),
          who,
          {},
          {},
          "refused",
          Counted(s.not_audited, "more refused request", "more refused requests") + " from " + who,
          3});
    }
  }
}

// Dropping alive_ first turns outcomes that the poll loop reports later into no-ops. Every timer
// is cancelled because its callback holds `this`. The destructor calls this again after an
// explicit stop, which works because the maps are then empty and the timer is 0.
void WebControls::Stop() {
  alive_.reset();
  // Ends all counting now, so refusals not yet summarised still reach the log and the trail.
  Summarise(refusals_.TakeAll());
  for (const auto& [key, w] : waiting_) {
    if (w.timer != 0) loop_.Events().CancelTimer(w.timer);
    audit_(AuditJob{key,
                    true,
                    AuditTimeNow(),
                    {},
                    {},
                    w.device,
                    "interrupted",
                    "interrupted: the host was stopped before the device had it",
                    -1});
  }
  waiting_.clear();
  pending_.clear();
  if (summary_timer_ != 0) loop_.Events().CancelTimer(summary_timer_);
  summary_timer_ = 0;
}
