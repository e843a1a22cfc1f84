/*
 * Joins the MQTT client, the status board, the outbox and remote control into one uplink that
 * speaks plain topics or Sparkplug B, as the settings' profile says. Client events enter through
 * the callbacks made in Handlers() and go on to the part concerned; what the outbox's thread has
 * prepared comes back through OnWorkerReady(). In the Sparkplug profile the will, the births and
 * the closing NDEATH share the bdSeq taken for the connection attempt. Stop() ends remote control
 * first, then the client, then the outbox.
 */
#include "uplink.h"

#include <algorithm>

#include "log.h"
#include "sparkplug_bdseq.h"
#include "sparkplug_node.h"

namespace {

constexpr std::uint64_t kNodeCommandRefusalsLogged = 10;  // a minute

std::string BdSeqPath(const std::string& history_path) { return history_path + ".sparkplug"; }

}  // namespace

struct Uplink::SparkplugWill {
  SparkplugWill(sparkplug::NodeIdentity node_id, std::string path)
      : node(std::move(node_id)), store(std::move(path)) {}
  const sparkplug::NodeIdentity node;
  sparkplug::FileBdSeqStore store;
  /// The bdSeq of the last attempt, written by the helper thread before it signals the loop.
  std::atomic<std::uint64_t> bd_seq{0};

  // Takes a fresh bdSeq for one connection attempt and builds the NDEATH that the broker is to
  // hold as the will. When no number can be taken it returns false and leaves `will` and `bd_seq`
  // as they were.
  bool Make(MqttWill& will, std::string& error) {
    std::uint64_t taken = 0;
    if (!sparkplug::TakeBdSeq(store, taken, error)) return false;
    bd_seq.store(taken);
    const sparkplug::Message death = sparkplug::NodeDeath(node, taken, SparkplugNow());
    will = MqttWill{death.topic, EncodedPayload(death.payload), 1, false};
    return true;
  }
};

// The members are built in the order the header declares them, and this relies on it: Handlers()
// reads will_, and will_ reads history_path before outbox_ moves it away.
Uplink::Uplink(MqttSettings settings, std::string password, std::string history_path,
               std::vector<Device> devices, Reporter report)
    : settings_(std::move(settings)),
      report_(std::move(report)),
      will_(
          settings_.profile == MqttProfile::kSparkplug
              ? std::make_shared<SparkplugWill>(SparkplugNodeOf(settings_), BdSeqPath(history_path))
              : nullptr),
      client_(settings_, std::move(password), Handlers()),
      statuses_(settings_.topic_prefix, client_, devices),
      outbox_(settings_, std::move(history_path), devices, client_, report_),
      remote_(settings_.topic_prefix, client_, devices, report_,
              [this](AuditJob job) { outbox_.Audit(std::move(job)); }),
      node_command_refusals_(kNodeCommandRefusalsLogged) {
  if (Sparkplug()) {
    // SparkplugDevices() numbers the devices here as it does for the outbox's session, so an alias
    // in a DCMD means the same metric on both sides.
    command_reader_ = std::make_unique<const sparkplug::Session>(SparkplugNodeOf(settings_),
                                                                 SparkplugDevices(devices));
    remote_.UseSparkplugCommands(command_reader_->Topic("DCMD") + "/");
  }
}

Uplink::~Uplink() { Stop(); }

// The client's callbacks come on the loop thread, from its On* and Tick calls.
MqttClient::Handlers Uplink::Handlers() {
  MqttClient::Handlers handlers;
  handlers.connected = [this] { OnConnected(); };
  handlers.lost = [this](const std::string& why) { OnLost(why); };
  handlers.acknowledged = [this](int mid) { outbox_.OnAcknowledged(mid); };
  handlers.message = [this](const std::string& topic, const char* payload, std::size_t len) {
    if (Sparkplug()) return OnSparkplugMessage(topic, payload, len);
    remote_.OnMessage(topic, payload, len);
  };
  if (will_) {
    // The lambda holds its own reference to the will, so a helper thread still at work keeps it
    // alive even when the Uplink is gone.
    handlers.will = [will = will_](MqttWill& w, std::string& error) {
      return will->Make(w, error);
    };
    handlers.halted = [this](const std::string& why) {
      report_("MQTT uplink stopped: " + why +
              "; the bdSeq is never guessed (mend or remove the file, then restart); polling "
              "and history carry on");
    };
  }
  return handlers;
}

bool Uplink::Start(std::string& error) {
  // Checked before the outbox starts, so a failure here leaves no thread behind.
  if (outbox_.WakeFd() < 0 || client_.StarterFd() < 0) {
    error = "MQTT: cannot make an event descriptor";
    return false;
  }
  std::uint64_t lost_so_far = 0;
  if (!outbox_.Start(lost_so_far, error)) return false;
  statuses_.NoteUnforwardedDeleted(lost_so_far);
  return true;
}

Uplink::Clock::time_point Uplink::Tick(Clock::time_point now) {
  remote_.SummariseEndedRefusals(now);
  Clock::time_point next = client_.Tick(now);
  // The loop has to wake for whichever comes first: with the client due in 30 s and a refusal
  // summary in 12 s, this returns the 12 s one.
  if (const auto end = remote_.NextRefusalSummary()) next = std::min(next, *end);
  if (!Sparkplug()) statuses_.PublishDue(now);
  return next;
}

void Uplink::NoteRound(const std::string& device, bool completed, std::int64_t when,
                       bool interrupted) {
  if (!Sparkplug()) return statuses_.NoteRound(device, completed, when);
  // A device that stops answering dies; its next record is its birth.
  if (!completed && !interrupted) outbox_.NoteSilent(device, SparkplugNow());
}

void Uplink::OnWorkerReady() {
  Outbox::Delivery delivery = outbox_.TakeDelivery();
  if (delivery.lost_total) statuses_.NoteUnforwardedDeleted(*delivery.lost_total);
  outbox_.PublishRecords(delivery.records);
}

void Uplink::OnConnected() {
  if (Sparkplug()) {
    const std::uint64_t bd_seq = will_->bd_seq.load();
    report_("MQTT: connected to " + settings_.BrokerKey() + " as \"" + settings_.client_id +
            "\", Sparkplug B node " + command_reader_->Topic("NBIRTH") + ", bdSeq " +
            std::to_string(bd_seq));
    // Forgetting the old troubles lets the same one be reported again after a connection that
    // worked.
    problems_reported_.clear();
    client_.Subscribe(command_reader_->Topic("NCMD"), 1);
    client_.Subscribe(command_reader_->Topic("DCMD") + "/+", 1);
    outbox_.OnConnected(bd_seq);  // the births come from the outbox's thread
    return;
  }
  report_("MQTT: connected to " + settings_.BrokerKey() + " as \"" + settings_.client_id +
          "\", topics under " + settings_.topic_prefix + "/");
  problems_reported_.clear();
  client_.Publish(topics::HostStatus(settings_.topic_prefix), kOnline, 1, true, nullptr);
  client_.Subscribe(topics::ControlRequests(settings_.topic_prefix), 1);
  statuses_.PublishAll(Clock::now());
  remote_.PublishWaitingResults();
  outbox_.OnConnected();
}

void Uplink::OnLost(const std::string& why) {
  // The outbox hears of every loss, while the report below is held back for a text already given,
  // and once 32 different texts are stored, which also bounds the set.
  outbox_.OnLost();
  // One message per kind of trouble, not one per attempt.
  if (problems_reported_.size() >= 32 || !problems_reported_.insert(why).second) return;
  report_("MQTT broker " + settings_.BrokerKey() + ": " + why +
          "; polling and history carry on, retrying with back-off");
}

void Uplink::OnSparkplugMessage(const std::string& topic, const char* payload, std::size_t len) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(payload);
  if (payload == nullptr) len = 0;
  if (topic == command_reader_->Topic("NCMD")) {
    bool rebirth = false;
    std::string error;
    if (sparkplug::Session::ReadRebirthRequest(data, len, rebirth, error)) {
      if (rebirth) outbox_.RequestRebirth();
      return;
    }
    if (node_command_refusals_.Note("NCMD", Clock::now()).log) {
      report_("MQTT: an NCMD on " + EscapeText(topic) + " cannot be read: " + EscapeText(error));
    }
    return;
  }
  const std::string dcmd = command_reader_->Topic("DCMD") + "/";
  // At least one character must follow the prefix: a topic ending in "/DCMD/" is dropped, and one
  // ending in "/DCMD/pump1" hands "pump1" on as the device.
  if (topic.size() <= dcmd.size() || topic.compare(0, dcmd.size(), dcmd) != 0) return;
  remote_.OnDeviceCommand(topic, topic.substr(dcmd.size()), data, len, *command_reader_);
}

// The destructor calls this too, so the state check skips the farewell when the client has already
// stopped.
void Uplink::Stop() {
  remote_.Stop();
  if (Sparkplug()) {
    // A clean end says the node's death itself: the broker sends no will for it.
    if (client_.GetState() != MqttClient::State::kStopped) {
      // Carries the number of the last attempt, so a host can match this death to the birth sent
      // under it.
      const sparkplug::Message death =
          sparkplug::NodeDeath(SparkplugNodeOf(settings_), will_->bd_seq.load(), SparkplugNow());
      client_.Stop(death.topic, EncodedPayload(death.payload), std::chrono::milliseconds(1000),
                   false);
    }
    outbox_.Stop();
    return;
  }
  // Has to come before client_.Stop(), which ends the connection these changes go out on.
  statuses_.PublishChanged(Clock::now());
  if (client_.GetState() != MqttClient::State::kStopped) {
    client_.Stop(topics::HostStatus(settings_.topic_prefix), kOffline,
                 std::chrono::milliseconds(1000));
  }
  outbox_.Stop();
}
